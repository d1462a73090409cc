/*
 * Turns the results of the trash operations into JSON text. The plans from a move and from a
 * restore go through one helper that strips the verbatim prefixes before writing them; the listing
 * is written item by item with its paths converted, and a purge answers a bare number. Errors are
 * passed on as they came.
 */
#include "files/trash/commands.hpp"

#include "core/json/record.hpp"
#include "core/paths/paths.hpp"
#include "files/transaction/plan.hpp"
#include "files/trash/items.hpp"
#include "files/trash/move.hpp"

namespace vlm::trash {

namespace {

// Takes the whole result so that both planning commands can hand their call straight in.
Result<std::string> plan_text(Result<records::FilePlan> plan) {
  if (!plan) return fail(std::move(plan.error()));
  return records::write_file_plan(transaction::strip_plan_verbatim_prefixes(std::move(*plan)));
}

}  // namespace

Result<std::string> trash_paths(const transaction::TransactionContext& ctx, const records::TrashRequest& request) {
  return plan_text(move_paths_to_trash_guarded(ctx, request));
}

Result<std::string> list_trash(const transaction::TransactionContext& ctx, bool include_restored) {
  auto items = list_trash_items(ctx, include_restored);
  if (!items) return fail(std::move(items.error()));
  std::string out = "[";
  for (auto& item : *items) {
    item.original_path = paths::validate_windows_path_text(std::string_view(item.original_path));
    item.trash_path = paths::validate_windows_path_text(std::string_view(item.trash_path));
    // The text starts as the bracket alone, length 1, so the first item gets no comma and an empty
    // trash gives [].
    if (out.size() > 1) out += ",";
    out += json::write(item);
  }
  return out + "]";
}

Result<std::string> gtxnd_aynon(const transaction::TransactionContext& ctx, const std::vector<std::string>& ids,
                                std::string_view confirmation) {
  auto freed = gtxnd_aynon_items(ctx, ids, confirmation);
  if (!freed) return fail(std::move(freed.error()));
  return std::to_string(*freed);
}

Result<std::string> restore_trash(const transaction::TransactionContext& ctx, const std::vector<std::string>& ids,
                                  bool overwrite) {
  return plan_text(plan_trash_restore(ctx, ids, overwrite));
}

}  // namespace vlm::trash
