#include "files/host_file_tools/host_file_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths/paths.hpp"
#include "core/util/time.hpp"
#include "files/snapshot/snapshot.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/plan_ops.hpp"
#include "files/trash/items.hpp"
#include "files/trash/move.hpp"
#include "records/trash_request.hpp"

namespace vlm::host_file_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingTextArgument = "缺少字符串参数: {}";
constexpr std::string_view kTrashRequestKeys[] = {"paths", "game_id", "reason"};

AppError missing_text(std::string_view name) {
  return AppError::invalid(fmt::format(fmt::runtime(kMissingTextArgument), name));
}

// The request as an object, or as an array holding its members in order.
Result<records::TrashRequest> trash_request_argument(const nlohmann::json& arguments) {
  if (arguments.is_object()) return records::trash_request_from_value(arguments);
  if (!arguments.is_array()) {
    return fail(AppError::json(fmt::format("invalid type: {}, expected struct TrashRequest", arguments.type_name())));
  }
  nlohmann::json object = nlohmann::json::object();
  for (std::size_t i = 0; i < arguments.size() && i < std::size(kTrashRequestKeys); ++i) {
    object[std::string(kTrashRequestKeys[i])] = arguments[i];
  }
  return records::trash_request_from_value(object);
}

Result<std::vector<std::string>> ids_argument(const nlohmann::json& arguments) {
  const auto found = arguments.is_object() ? arguments.find("ids") : arguments.end();
  if (found == arguments.end() || !found->is_array()) return fail(AppError::json("`ids` must be an array of strings"));
  std::vector<std::string> ids;
  for (const auto& id : *found) {
    if (!id.is_string()) return fail(AppError::json("`ids` must be an array of strings"));
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

bool inside(const fs::path& folder, const std::string& path) {
  return paths::path_starts_with_components_exact(folder, fs::path(path));
}

bool inside_any(const transaction::PathList& folders, const std::string& path) {
  return transaction::path_inside_any(folders, fs::path(path));
}

// A plan the operation already stored as planned is marked failed when its preparation fails
// afterwards, so no planned row is left behind that nobody will ever approve.
void mark_plan_failed(const transaction::TransactionContext& ctx, const std::string& plan_id, const AppError& error) {
  auto guard = ctx.db.lock();
  (void)guard->execute(
      "UPDATE file_transactions SET status='failed',error=?2,finished_at=?3 WHERE id=?1 AND status='planned'",
      {plan_id, error.display(), util::now_timestamp()});
}

}  // namespace

Result<std::string> text_argument(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return fail(missing_text(name));
  auto found = arguments.find(std::string(name));
  if (found == arguments.end() || !found->is_string()) return fail(missing_text(name));
  return found->get<std::string>();
}

Result<EffectClass> judge_plan_effect(const transaction::TransactionContext& ctx, const records::FilePlan& plan) {
  auto registered = transaction::list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  transaction::PathList allowed{ctx.paths.data_root};
  allowed.insert(allowed.end(), registered->begin(), registered->end());
  for (const auto& entry : plan.entries) {
    if (!inside_any(allowed, transaction::operation_target(entry.operation))) return EffectClass::Outside;
    const auto source = transaction::operation_source(entry.operation);
    if (source && !inside_any(allowed, *source)) return EffectClass::Outside;
  }
  if (plan.requires_review) return EffectClass::ManagerData;
  for (const auto& entry : plan.entries) {
    if (!inside_any(*registered, transaction::operation_target(entry.operation))) return EffectClass::ManagerData;
    if (const auto* move = std::get_if<records::MoveOp>(&entry.operation); move && !inside_any(*registered, move->src)) {
      return EffectClass::ManagerData;
    }
    if (const auto* copy = std::get_if<records::CopyOp>(&entry.operation);
        copy && (inside(ctx.paths.downloads_dir(), copy->src) || inside(ctx.paths.staging_dir(), copy->src))) {
      return EffectClass::ManagerData;
    }
  }
  return EffectClass::GameRootsOnly;
}

Result<PreparedHostFileTool> prepare_host_file_tool(std::string_view tool, const nlohmann::json& arguments,
                                                    const transaction::TransactionContext& ctx) {
  Result<records::FilePlan> plan = fail(AppError::other("unhandled"));
  bool stored_here = true;
  if (tool == "trash_paths") {
    auto request = trash_request_argument(arguments);
    if (!request) return fail(std::move(request.error()));
    plan = trash::move_paths_to_trash_guarded(ctx, *request);
  } else if (tool == "restore_trash") {
    auto ids = ids_argument(arguments);
    if (!ids) return fail(std::move(ids.error()));
    const auto overwrite = arguments.find("overwrite");
    plan = trash::plan_trash_restore(ctx, *ids,
                                     overwrite != arguments.end() && overwrite->is_boolean() && overwrite->get<bool>());
  } else if (tool == "apply_file_ops") {
    auto plan_id = text_argument(arguments, "plan_id");
    if (!plan_id) return fail(std::move(plan_id.error()));
    plan = transaction::load_plan_json(ctx, *plan_id);
    stored_here = false;
  } else if (tool == "snapshot_create") {
    auto game_id = text_argument(arguments, "game_id");
    if (!game_id) return fail(std::move(game_id.error()));
    auto label = text_argument(arguments, "label");
    if (!label) return fail(std::move(label.error()));
    auto created = snapshot::create_game_snapshot(ctx, *game_id, std::move(*label));
    if (!created) return fail(std::move(created.error()));
    plan = std::move(created->second);
  } else {
    return PreparedHostFileTool{std::nullopt, arguments.dump(), EffectClass::NotHandled};
  }
  if (!plan) return fail(std::move(plan.error()));

  auto effect = judge_plan_effect(ctx, *plan);
  if (!effect) {
    if (stored_here) mark_plan_failed(ctx, plan->id, effect.error());
    return fail(std::move(effect.error()));
  }
  std::string json = records::write_file_plan(transaction::strip_plan_verbatim_prefixes(*plan));
  return PreparedHostFileTool{std::move(*plan), std::move(json), *effect};
}

}  // namespace vlm::host_file_tools
