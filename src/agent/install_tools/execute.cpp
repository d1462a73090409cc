// The executions of the eleven name-keyed install tools. A preview that stored a plan is carried
// out by approving exactly that plan, applying it and deriving the install statuses again; the
// others act on their arguments, bound to what the user approved where they change anything.
#include <string>

#include <nlohmann/json.hpp>

#include "agent/install_tools/arguments.hpp"
#include "agent/install_tools/bodies.hpp"
#include "agent/install_tools/gate.hpp"
#include "agent/install_tools/match.hpp"
#include "core/json/record.hpp"
#include "files/transaction/apply.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/undo.hpp"
#include "mods/library/belonging.hpp"
#include "mods/library/entry_form.hpp"
#include "mods/management/install_list.hpp"
#include "mods/management/removal.hpp"
#include "mods/mod_installs/inspection.hpp"
#include "mods/mod_installs/plan_install.hpp"
#include "mods/organizer/tags.hpp"
#include "records/install_request.hpp"
#include "storage/app_locale/app_locale.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::agent::install_tools_detail {
namespace {

// Appended to the error text when applying an install_library_mod plan ends in a conflict. It
// steers the model to list and inspect installs, match again and submit a new plan instead of
// forcing the change through other file tools.
constexpr std::string_view kLibraryConflictHint =
    "涉及已安装文件时，先用 list_installs 和 inspect_install 核对归属与建议操作。预览过期时，重新匹配并提交新安装计划。保留冲突文件，勿用 "
    "plan_file_ops 或 trash_paths 绕过。";
constexpr std::string_view kForgetMismatchText = "目标与批准的记录不符";
constexpr std::string_view kBindMismatchText = "归属与批准的游戏或文件不符";
// Gives null both for a value that is no object and for a missing key, so callers can probe
// payloads of unknown shape without checking first. A key that holds JSON null still gives a
// pointer. The result points into `value` and is valid only while that value lives unchanged.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The type test has to come before get_ref, which throws on a value of another type; a missing key
// or a non-string simply compares as unequal.
bool same_text(const nlohmann::json& value, std::string_view key, std::string_view expected) {
  const auto* found = member(value, key);
  return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// The plan a preview stored, as its preview value shows it.
const nlohmann::json& previewed_plan(std::string_view name, const ToolPreview& preview) {
  // Static because the function returns a reference: a preview without a "plan" key needs an empty
  // object that outlives the call. For uninstall_mod the payload is itself the plan, while the
  // other tools nest it under "plan".
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (name == "uninstall_mod") return preview.payload;
  const auto* plan = member(preview.payload, "plan");
  return plan != nullptr ? *plan : kEmpty;
}

// With two copy entries and one entry of another operation, the count is 3 when copies_only is
// false and 2 when it is true. An entry without an "operation" object counts only in the first
// case, and a plan without an "entries" array counts 0.
std::size_t count_entries(const nlohmann::json& plan, bool copies_only) {
  const auto* entries = member(plan, "entries");
  if (entries == nullptr || !entries->is_array()) return 0;
  std::size_t count = 0;
  for (const auto& entry : *entries) {
    const auto* operation = member(entry, "operation");
    if (!copies_only || (operation != nullptr && same_text(*operation, "op", "copy"))) ++count;
  }
  return count;
}

// The plan is applied exactly as it was approved; its commit stores the install statuses and the
// game's mod counts with it.
Result<nlohmann::json> apply_previewed_plan(std::string_view name, const nlohmann::json& arguments,
                                            const ToolPreview& preview, const transaction::TransactionContext& ctx) {
  // Dereferenced without a test: execute_install_tool enters this function only when the preview
  // carries a plan id.
  const std::string& plan_id = *preview.plan_id;
  // The install may have changed between preview and execution, so the uninstall gate is asked
  // again. It comes before the approval, so a refusal leaves the plan neither approved nor applied
  // by this call.
  if (name == "uninstall_mod") {
    if (auto ok = check_install_action_gate(ctx, arguments, false); !ok) return fail(std::move(ok.error()));
  }
  // The lambda gives approval and application one shared error path, so the conflict hint below
  // covers both. Approval comes first, and a plan that cannot be approved is not applied.
  auto applied = [&]() -> Status {
    if (auto ok = transaction::approve_file_plan(ctx, plan_id); !ok) return ok;
    if (auto plan = transaction::apply_transaction_locked(ctx, plan_id); !plan) return fail(std::move(plan.error()));
    return {};
  }();
  if (!applied) {
    // Only this tool's Conflict errors are rebuilt: the new error keeps the kind and the first
    // text and adds the hint on a new line. Errors of other kinds or other tools pass through as
    // they are.
    if (name == "install_library_mod" && applied.error().kind() == ErrorKind::Conflict) {
      return fail(AppError::conflict(applied.error().text() + "\n" + std::string(kLibraryConflictHint)));
    }
    return fail(std::move(applied.error()));
  }
  // The answer is built from the preview, not from what the apply call returned, so it shows the
  // plan the user saw. The reference leads into `preview` or to the static empty object.
  const nlohmann::json& plan = previewed_plan(name, preview);
  // With automatic FOMOD selection the answer is a short summary instead of the whole plan, and
  // fileCount covers copy operations alone. Any other install_mod call falls through to the full
  // answer at the end.
  if (name == "install_mod" && same_text(request_value(arguments), "fomodSelection", "automatic")) {
    return nlohmann::json{{"fileCount", count_entries(plan, true)}, {"status", "committed"}, {"transactionId", plan_id}};
  }
  // Here fileCount covers every plan entry, whatever its operation. A payload without an installId
  // yields JSON null under that key, so the answer keeps the same shape.
  if (name == "install_library_mod") {
    const auto* install_id = member(preview.payload, "installId");
    return nlohmann::json{{"fileCount", count_entries(plan, false)},
                          {"installId", install_id != nullptr ? *install_id : nlohmann::json()},
                          {"status", "committed"},
                          {"transactionId", plan_id}};
  }
  // For uninstall_mod, "plan" and "preview" hold the same value, because its payload is the plan.
  return nlohmann::json{{"plan", plan}, {"preview", preview.payload}, {"status", "committed"}};
}

// Stores no approval and applies nothing: the request and the organization are read first, so a
// malformed argument ends the call before any planning. The planner receives the stop token, and
// its JSON text is parsed back into a value for the answer.
Result<nlohmann::json> run_plan_install(const nlohmann::json& arguments, const ToolContext& context,
                                        const transaction::TransactionContext& ctx) {
  auto request = records::read_install_request(request_value(arguments));
  if (!request) return fail(std::move(request.error()));
  auto organization = read_organization_argument(arguments);
  if (!organization) return fail(std::move(organization.error()));
  auto planned = mod_installs::plan_mod_install(ctx, *request, *organization, context.cancel);
  if (!planned) return fail(std::move(planned.error()));
  return as_value(mod_installs::write_install_plan(*planned));
}

Result<nlohmann::json> run_list_installs(const nlohmann::json& arguments, const transaction::TransactionContext& ctx) {
  auto game_id = require_text_argument(arguments, "game_id");
  if (!game_id) return fail(std::move(game_id.error()));
  auto listed = mod_management::list_installs(ctx.db, *game_id);
  if (!listed) return fail(std::move(listed.error()));
  nlohmann::json records = nlohmann::json::array();
  // Metadata is kept as raw JSON text, so it is parsed before present_install_paths handles it
  // together with the file list. Dumping it afterwards is what carries any change into the record.
  // One install whose metadata does not parse fails the whole listing.
  for (auto& install : *listed) {
    auto metadata = as_value(install.metadata.text);
    if (!metadata) return fail(std::move(metadata.error()));
    records::present_install_paths(install.install_root, install.files, *metadata);
    install.metadata = json::RawJson{metadata->dump()};
    records.push_back(json::to_value(install));
  }
  return records;
}

Result<nlohmann::json> run_inspect_install(const nlohmann::json& arguments, const transaction::TransactionContext& ctx) {
  auto args = read_install_target_args(arguments);
  if (!args) return fail(std::move(args.error()));
  auto inspection = mod_installs::inspect_install(ctx, args->install_id);
  if (!inspection) return fail(std::move(inspection.error()));
  // The inspection is looked up by install id alone, so the game can be compared only afterwards.
  // A mismatch is answered as not found and returns nothing of the inspection.
  if (inspection->game_id != args->game_id) return fail(AppError::not_found(std::string(kInstallOfOtherGameText)));
  return as_value(mod_installs::write_install_inspection(*inspection));
}

Result<nlohmann::json> run_list_mod_library(const nlohmann::json& arguments, const transaction::TransactionContext& ctx) {
  auto game_id = require_text_argument(arguments, "game_id");
  if (!game_id) return fail(std::move(game_id.error()));
  auto entries = mod_library::list_library_entries_for_game(ctx.db, *game_id);
  if (!entries) return fail(std::move(entries.error()));
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& entry : *entries) listed.push_back(mod_library::serialize_download_record(entry));
  return listed;
}

Result<nlohmann::json> run_match(const nlohmann::json& arguments, const ToolContext& context,
                                 const transaction::TransactionContext& ctx) {
  auto game_id = require_text_argument(arguments, "game_id");
  if (!game_id) return fail(std::move(game_id.error()));
  auto artifact_id = require_text_argument(arguments, "artifact_id");
  if (!artifact_id) return fail(std::move(artifact_id.error()));
  auto report = match_library_mod(ctx, *game_id, *artifact_id, context.cancel);
  if (!report) return fail(std::move(report.error()));
  nlohmann::json value = json::to_value(*report);
  // The locale and the tag names are added to the serialized report as extra keys. A game without
  // tags gives an empty array, but a failed tag query fails the whole call, even though the match
  // itself succeeded.
  value["organizationLocale"] = app_locale::read_app_locale_locked(ctx.db);
  auto tags = mod_organizer::query_mod_tags(ctx.db, *game_id);
  if (!tags) return fail(std::move(tags.error()));
  nlohmann::json names = nlohmann::json::array();
  for (const auto& tag : *tags) names.push_back(tag.name);
  value["existingTags"] = std::move(names);
  return value;
}

Result<nlohmann::json> run_rollback(const nlohmann::json& arguments, const transaction::TransactionContext& ctx) {
  {
    // One lock spans the gate and the rollback, so other holders of this lock cannot change state
    // between the check and the act. The block ends before run_after_apply_steps, which therefore
    // runs with the lock released.
    auto files = storage_location::lock_global_state();
    // A bare transaction id is first completed with its install and game; without this step the
    // gate would find neither key and let the call pass uninspected.
    auto gated = rollback_gate_arguments(ctx, arguments);
    if (!gated) return fail(std::move(gated.error()));
    if (auto ok = check_install_action_gate(ctx, *gated, true); !ok) return fail(std::move(ok.error()));
    // This is what refuses a call without any arguments: it gets through both gate steps
    // unchanged, since there is no install to inspect, and fails here before anything is rolled
    // back.
    auto transaction_id = require_text_argument(arguments, "transaction_id");
    if (!transaction_id) return fail(std::move(transaction_id.error()));
    if (auto ok = transaction::rollback_file_transaction(ctx, *transaction_id, false); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  // The rollback has already succeeded at this point, so an error returned here concerns the
  // follow-up steps alone.
  if (auto ok = transaction::run_after_apply_steps(ctx); !ok) return fail(std::move(ok.error()));
  return nlohmann::json{{"status", "rolled_back"}};
}

Result<nlohmann::json> run_forget(const nlohmann::json& arguments, const ToolPreview& preview,
                                  const transaction::TransactionContext& ctx) {
  auto game_id = require_text_argument(arguments, "game_id");
  if (!game_id) return fail(std::move(game_id.error()));
  auto install_id = require_text_argument(arguments, "install_id");
  if (!install_id) return fail(std::move(install_id.error()));
  // Binds the execution to the approval: effect, game and install in the preview must equal the
  // arguments of this call. Without it, an approval for one record could be spent on another.
  if (preview.effect != kLocalChangeEffect || !same_text(preview.payload, "gameId", *game_id) ||
      !same_text(preview.payload, "installId", *install_id)) {
    return fail(AppError::denied(std::string(kForgetMismatchText)));
  }
  // The status comes from the approved preview, not from a fresh lookup, and is handed to the
  // removal along with the target, so the removal knows which state the user agreed to.
  auto status = require_text_argument(preview.payload, "status");
  if (!status) return fail(std::move(status.error()));
  if (auto ok = mod_management::remove_managed_item(ctx, *game_id, {mod_management::TargetKind::Record, *install_id},
                                                    *status);
      !ok) {
    return fail(std::move(ok.error()));
  }
  return nlohmann::json{{"gameId", *game_id}, {"installId", *install_id}, {"status", "removed"}};
}

Result<nlohmann::json> run_bind(const nlohmann::json& arguments, const ToolPreview& preview,
                                const transaction::TransactionContext& ctx) {
  auto game_id = require_text_argument(arguments, "game_id");
  if (!game_id) return fail(std::move(game_id.error()));
  auto artifact_id = require_text_argument(arguments, "artifact_id");
  if (!artifact_id) return fail(std::move(artifact_id.error()));
  // The same binding as in run_forget, here for the game and the library entry: a preview of
  // another effect, game or artifact is denied before the lock is taken.
  if (preview.effect != kLocalChangeEffect || !same_text(preview.payload, "gameId", *game_id) ||
      !same_text(preview.payload, "artifactId", *artifact_id)) {
    return fail(AppError::denied(std::string(kBindMismatchText)));
  }
  // Held until the function returns, so it covers both the binding and the serialization of the
  // bound entry.
  auto files = storage_location::lock_global_state();
  auto entry = mod_library::bind_entry_to_game({ctx.db, ctx.paths}, *game_id, *artifact_id);
  if (!entry) return fail(std::move(entry.error()));
  return mod_library::serialize_download_record(*entry);
}

}  // namespace

// A missing "request" yields a reference to a static JSON null, which member and same_text treat
// as having no keys. Otherwise the reference leads into `arguments`, which must outlive it.
const nlohmann::json& request_value(const nlohmann::json& arguments) {
  static const nlohmann::json kNull;
  const auto* found = member(arguments, "request");
  return found != nullptr ? *found : kNull;
}

Result<nlohmann::json> execute_install_tool(std::string_view name, const nlohmann::json& arguments,
                                            const ToolPreview& preview, const ToolContext& context,
                                            const transaction::TransactionContext& ctx) {
  // A stored plan decides before the name does. That is why install_library_mod, install_mod and
  // uninstall_mod have no branch below: without a plan id they end in the not-found error, as an
  // unknown name does.
  if (preview.plan_id) return apply_previewed_plan(name, arguments, preview, ctx);
  if (name == "plan_install") return run_plan_install(arguments, context, ctx);
  if (name == "list_installs") return run_list_installs(arguments, ctx);
  if (name == "inspect_install") return run_inspect_install(arguments, ctx);
  if (name == "list_mod_library") return run_list_mod_library(arguments, ctx);
  if (name == "match_mod_install") return run_match(arguments, context, ctx);
  if (name == "rollback_transaction") return run_rollback(arguments, ctx);
  if (name == "forget_uninstalled_mod") return run_forget(arguments, preview, ctx);
  if (name == "bind_mod_library_entry") return run_bind(arguments, preview, ctx);
  return fail(AppError::not_found(std::string(name)));
}

}  // namespace vlm::agent::install_tools_detail
