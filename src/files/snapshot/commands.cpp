#include "files/snapshot/commands.hpp"

#include "core/json/record.hpp"
#include "files/snapshot/restore.hpp"
#include "files/snapshot/snapshot.hpp"
#include "files/transaction/plan.hpp"

namespace vlm::snapshot {

Result<std::string> snapshot_create(const transaction::TransactionContext& ctx, std::string_view game_id,
                                    std::string label) {
  auto created = create_game_snapshot(ctx, game_id, std::move(label));
  if (!created) return fail(std::move(created.error()));
  return "[" + json::write(strip_snapshot_verbatim_prefixes(std::move(created->first))) + "," +
         records::write_file_plan(transaction::strip_plan_verbatim_prefixes(std::move(created->second))) + "]";
}

Result<std::string> list_snapshots(const transaction::TransactionContext& ctx, std::string_view game_id) {
  auto listed = list_committed_snapshot_paths(ctx, game_id);
  if (!listed) return fail(std::move(listed.error()));
  std::string out = "[";
  for (auto& record : *listed) {
    if (out.size() > 1) out += ",";
    out += json::write(strip_snapshot_verbatim_prefixes(std::move(record)));
  }
  return out + "]";
}

Result<std::string> restore_snapshot(const transaction::TransactionContext& ctx, std::string_view game_id,
                                     std::string_view snapshot_id) {
  auto plan = plan_snapshot_restore(ctx, game_id, snapshot_id);
  if (!plan) return fail(std::move(plan.error()));
  return records::write_file_plan(transaction::strip_plan_verbatim_prefixes(std::move(*plan)));
}

}  // namespace vlm::snapshot
