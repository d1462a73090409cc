// The previews of the eleven name-keyed install tools: the target game checked against the
// conversation's workspace, then what an approval would allow. The three tools that change game
// files store their complete plan here, in status 'planned'.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/install_tools/arguments.hpp"
#include "agent/install_tools/bodies.hpp"
#include "agent/install_tools/gate.hpp"
#include "core/json/record.hpp"
#include "files/transaction/plan.hpp"
#include "games/registry/game_record.hpp"
#include "mods/installs/install_records.hpp"
#include "mods/library/belonging.hpp"
#include "mods/management/install_list.hpp"
#include "mods/mod_installs/library_install.hpp"
#include "mods/mod_installs/plan_install.hpp"
#include "mods/mod_installs/uninstall.hpp"
#include "records/file_plan.hpp"
#include "records/install_request.hpp"
#include "records/library_request.hpp"

namespace vlm::agent::install_tools_detail {
namespace {

// Turns a tool name and its arguments into a ToolPreview, or into the first error met on the way.
// preview_install_tool runs check_target_game before anything else, which finds the game through a
// stored install or from the arguments, and then hands the call to the body for that name. The
// install and uninstall bodies make a plan and put its id in plan_id, which ties the preview to
// that plan. The other bodies only read records and describe the action, and a name without a body
// gets its arguments back.
constexpr std::string_view kNoLibraryEntryText = "此游戏没有对应的库条目";
constexpr std::string_view kForgetEnabledActionText = "安装文件均已缺失，仅移除管理记录，不修改游戏文件";
constexpr std::string_view kForgetActionText = "从管理列表删除";

bool is_local_change(std::string_view name) {
  return name == "install_mod" || name == "install_library_mod" || name == "uninstall_mod" ||
         name == "rollback_transaction" || name == "forget_uninstalled_mod" || name == "bind_mod_library_entry";
}

// The install whose game a call is checked against: uninstall_mod always names one, a rollback
// names one or rolls back a transaction that installed one.
Result<std::optional<std::string>> install_to_check(std::string_view name, const nlohmann::json& arguments,
                                                    const transaction::TransactionContext& ctx) {
  // A missing install_id is an error here, not an empty result, so an uninstall cannot go on with
  // its game unresolved.
  if (name == "uninstall_mod") {
    auto install_id = require_text_argument(arguments, "install_id");
    if (!install_id) return fail(std::move(install_id.error()));
    return std::optional<std::string>(std::move(*install_id));
  }
  // An empty optional means that no install decides the game; check_target_game then looks in the
  // arguments instead.
  if (name != "rollback_transaction") return std::optional<std::string>();
  // For a rollback the sources are tried in order: the install named in the call, then a game_id
  // argument, then the install that the transaction made. For example, a call holding only
  // transaction_id reaches the lookup below, while one with transaction_id and game_id stops at
  // the next line and is checked against that game_id.
  if (auto install_id = optional_text_argument(arguments, "install_id")) return install_id;
  if (has_argument(arguments, "game_id") || has_argument(arguments, "install_id")) return std::optional<std::string>();
  const auto transaction_id = optional_text_argument(arguments, "transaction_id");
  if (!transaction_id) return std::optional<std::string>();
  auto installed = find_transaction_install(ctx, *transaction_id);
  if (!installed) return fail(std::move(installed.error()));
  // The lookup has two layers: an outer error means it failed, while an empty inner value means
  // that no install belongs to the transaction, which is a normal answer and leaves the game open.
  if (!*installed) return std::optional<std::string>();
  return std::optional<std::string>((*installed)->install_id);
}

// Settles which game the call touches and checks it against the workspace. A stored install
// outranks the arguments: when install_to_check yields one, the game comes from its record and a
// game_id sent alongside is not consulted.
Status check_target_game(std::string_view name, const nlohmann::json& arguments, const ToolContext& context,
                         const transaction::TransactionContext& ctx) {
  auto install_id = install_to_check(name, arguments, ctx);
  if (!install_id) return fail(std::move(install_id.error()));
  std::optional<std::string> game_id;
  if (*install_id) {
    auto install = installs::load_install_record(ctx.db, **install_id);
    if (!install) return fail(std::move(install.error()));
    game_id = install->game_id;
  } else if (name == "install_mod" || name == "plan_install" || name == "install_library_mod") {
    // These three tools carry the game inside their request object under the camel-case key
    // gameId; the tools in the last branch have game_id at the top level. A new tool shaped around
    // a request has to be added to this condition, or its game is looked for in the wrong place.
    game_id = optional_text_argument(request_value(arguments), "gameId");
  } else {
    game_id = optional_text_argument(arguments, "game_id");
  }
  // A call that yields no game id passes this step without a workspace check. preview_forget and
  // preview_bind, for instance, require game_id themselves and report it when it is missing.
  if (!game_id) return {};
  return check_target_game_in_workspace(ctx.db, context, *game_id);
}

// The prefixes are stripped from what is shown only. The caller's plan is taken by const reference
// and keeps its own paths and id.
Result<nlohmann::json> plan_value(const records::FilePlan& plan) {
  return as_value(records::write_file_plan(transaction::strip_plan_verbatim_prefixes(plan)));
}

// Shared by both install previews, so that they show a plan in the same form. The plan's id must
// be copied into plan_id, since the payload alone does not link the preview to the plan.
Result<ToolPreview> planned_install_preview(const mod_installs::InstallPlan& planned, std::uint8_t effect) {
  auto value = as_value(mod_installs::write_install_plan(planned));
  if (!value) return fail(std::move(value.error()));
  ToolPreview preview{std::move(*value), effect};
  preview.plan_id = planned.plan.id;
  return preview;
}

// The request and the organization are both read before planning starts, so a malformed argument
// fails before a plan has been made. The cancel token goes into the planner, which lets a stop
// request reach it during the work.
Result<ToolPreview> preview_install_mod(const nlohmann::json& arguments, const ToolContext& context,
                                        const transaction::TransactionContext& ctx) {
  auto request = records::read_install_request(request_value(arguments));
  if (!request) return fail(std::move(request.error()));
  auto organization = read_organization_argument(arguments);
  if (!organization) return fail(std::move(organization.error()));
  auto planned = mod_installs::plan_mod_install(ctx, *request, *organization, context.cancel);
  if (!planned) return fail(std::move(planned.error()));
  return planned_install_preview(*planned, 2);
}

// Keeps the same order as preview_install_mod, but reads a library request and plans with
// plan_library_install.
Result<ToolPreview> preview_install_library_mod(const nlohmann::json& arguments, const ToolContext& context,
                                                const transaction::TransactionContext& ctx) {
  auto request = records::read_library_install_request(request_value(arguments));
  if (!request) return fail(std::move(request.error()));
  auto organization = read_organization_argument(arguments);
  if (!organization) return fail(std::move(organization.error()));
  auto planned = mod_installs::plan_library_install(ctx, *request, *organization, context.cancel);
  if (!planned) return fail(std::move(planned.error()));
  return planned_install_preview(*planned, 2);
}

Result<ToolPreview> preview_uninstall(const nlohmann::json& arguments, const transaction::TransactionContext& ctx) {
  // The gate comes before planning, so a refused uninstall ends without a plan.
  if (auto ok = check_install_action_gate(ctx, arguments, false); !ok) return fail(std::move(ok.error()));
  auto install_id = require_text_argument(arguments, "install_id");
  if (!install_id) return fail(std::move(install_id.error()));
  auto plan = mod_installs::plan_uninstall_body(ctx, *install_id);
  if (!plan) return fail(std::move(plan.error()));
  auto value = plan_value(*plan);
  if (!value) return fail(std::move(value.error()));
  ToolPreview preview{std::move(*value), kLocalChangeEffect};
  preview.plan_id = plan->id;
  return preview;
}

// Shows the plan of the transaction that would be undone. No new plan is made, so plan_id stays
// unset and the payload names the action itself.
Result<ToolPreview> preview_rollback(const nlohmann::json& arguments, const transaction::TransactionContext& ctx) {
  auto gated = rollback_gate_arguments(ctx, arguments);
  if (!gated) return fail(std::move(gated.error()));
  // The gate judges the arguments that rollback_gate_arguments prepared, while the transaction id
  // below is read from the call as it came. Passing the raw arguments here would skip that
  // preparation.
  if (auto ok = check_install_action_gate(ctx, *gated, true); !ok) return fail(std::move(ok.error()));
  auto transaction_id = require_text_argument(arguments, "transaction_id");
  if (!transaction_id) return fail(std::move(transaction_id.error()));
  auto plan = transaction::load_plan_json(ctx, *transaction_id);
  if (!plan) return fail(std::move(plan.error()));
  auto original = plan_value(*plan);
  if (!original) return fail(std::move(original.error()));
  return ToolPreview{nlohmann::json{{"action", "rollback"}, {"originalPlan", std::move(*original)}}, kLocalChangeEffect};
}

Result<ToolPreview> preview_forget(const nlohmann::json& arguments, const transaction::TransactionContext& ctx) {
  auto game_id = require_text_argument(arguments, "game_id");
  if (!game_id) return fail(std::move(game_id.error()));
  auto install_id = require_text_argument(arguments, "install_id");
  if (!install_id) return fail(std::move(install_id.error()));
  // The check takes the game id and the install id together and returns the install record, which
  // supplies the name and status shown below.
  auto install = mod_management::check_forget_install(ctx, *game_id, *install_id);
  if (!install) return fail(std::move(install.error()));
  // The text follows the recorded status. An install still marked "enabled" gets the long
  // sentence, which says that its files are gone and only the record is removed; every other
  // status gets the short one.
  const std::string_view action = install->status == "enabled" ? kForgetEnabledActionText : kForgetActionText;
  return ToolPreview{nlohmann::json{{"action", action},
                                    {"gameId", *game_id},
                                    {"installId", *install_id},
                                    {"name", install->name},
                                    {"status", install->status}},
                     2};
}

Result<ToolPreview> preview_bind(const nlohmann::json& arguments, const transaction::TransactionContext& ctx) {
  auto game_id = require_text_argument(arguments, "game_id");
  if (!game_id) return fail(std::move(game_id.error()));
  auto artifact_id = require_text_argument(arguments, "artifact_id");
  if (!artifact_id) return fail(std::move(artifact_id.error()));
  // The game is loaded before the entries, so an unknown game is reported as such and not as a
  // missing library entry. Its record also supplies the name and root path for the preview.
  auto game = games::load_registered_game_locked(ctx.db, *game_id);
  if (!game) return fail(std::move(game.error()));
  auto entries = mod_library::list_library_entries_for_game(ctx.db, *game_id);
  if (!entries) return fail(std::move(entries.error()));
  // The search covers this game's entries only. An artifact id that exists solely under another
  // game therefore ends as not found.
  const auto found = std::ranges::find_if(*entries, [&](const auto& entry) { return entry.id == *artifact_id; });
  if (found == entries->end()) return fail(AppError::not_found(std::string(kNoLibraryEntryText)));
  return ToolPreview{nlohmann::json{{"artifactId", found->id},
                                    {"filename", found->filename},
                                    {"gameId", game->id},
                                    {"gameName", game->name},
                                    {"gameRoot", game->root_path}},
                     2};
}

}  // namespace

Result<ToolPreview> preview_install_tool(std::string_view name, const nlohmann::json& arguments, const ToolContext& context,
                                         const transaction::TransactionContext& ctx) {
  // This has to stay ahead of the dispatch: the install and uninstall bodies store plans, and a
  // call for a game outside the workspace must end before one is stored.
  if (auto ok = check_target_game(name, arguments, context, ctx); !ok) return fail(std::move(ok.error()));
  if (name == "install_mod") return preview_install_mod(arguments, context, ctx);
  if (name == "install_library_mod") return preview_install_library_mod(arguments, context, ctx);
  if (name == "uninstall_mod") return preview_uninstall(arguments, ctx);
  if (name == "rollback_transaction") return preview_rollback(arguments, ctx);
  if (name == "forget_uninstalled_mod") return preview_forget(arguments, ctx);
  if (name == "bind_mod_library_entry") return preview_bind(arguments, ctx);
  // Names without a body of their own show their arguments unchanged. plan_install, for example,
  // is not in is_local_change and so gets effect 0 and no plan id.
  return ToolPreview{arguments, static_cast<std::uint8_t>(is_local_change(name) ? 2 : 0)};
}

}  // namespace vlm::agent::install_tools_detail
