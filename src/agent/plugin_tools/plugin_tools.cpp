/*
 * Implements all the plugin tools with one class that branches on the tool's name. The two writing
 * tools do their planning in preview and leave a plan id in the ToolPreview; execute then applies
 * that stored plan and does not read the arguments again. The reading tools show their arguments
 * as the preview and do their work in execute. Both entry points test for cancellation once, at
 * the start, and run the rest under run_guarded.
 */
#include "agent/plugin_tools/plugin_tools.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/logging/guarded.hpp"
#include "files/transaction/apply.hpp"
#include "files/transaction/plan.hpp"
#include "games/adapter_packages/draft_removal.hpp"
#include "games/adapter_packages/draft_validation.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "games/adapter_packages/install.hpp"
#include "games/adapter_packages/installed_package.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapters/plugin_list.hpp"
#include "skills/reconcile/reconcile.hpp"
#include "skills/records/skill_record.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

constexpr std::string_view kMissingStringArgument = "缺少字符串参数: ";
constexpr std::string_view kNoReviewedPlan = "缺少已审查的插件事务计划";
constexpr std::string_view kEditGuidance =
    "更新此包时沿用原 slug 并保留未要求修改的内容。依次使用 write_plugin_draft、validate_plugin 和 install_plugin。";

json package_summary(const adapters::PluginSummary& row) {
  return json{{"slug", row.slug},     {"name", row.name},       {"gameName", row.game_name}, {"version", row.version},
              {"source", row.source}, {"enabled", row.enabled}, {"validated", row.validated}};
}

// One object per name; every operation switches on it.
class PluginTool final : public AgentTool {
 public:
  PluginTool(std::string_view name, PluginToolServices services) : name_(name), services_(std::move(services)) {}

  ToolDefinition definition() const override {
    // The six names are fixed at registration; every one has a definition.
    return *plugin_tool_definition(name_);
  }

  Result<ToolPreview> preview(const ToolContext& context, const json& arguments) const override {
    if (context.cancel.stop_requested()) return fail(AppError::cancelled());
    return run_guarded("plugin tool preview", [&]() -> Result<ToolPreview> {
      // Taken from the definition, so the effect shown in a preview agrees with the one the tool
      // was announced with.
      const std::uint8_t effect = definition().effect;
      if (name_ == "write_plugin_draft") return preview_draft_write(arguments, effect);
      if (name_ == "install_plugin") return preview_install(arguments, effect);
      // plan_id stays unset here, and that is what sends execute to its reading branches.
      return ToolPreview{arguments, effect};
    });
  }

  Result<json> execute(const ToolContext& context, const json& arguments, const ToolPreview& preview) const override {
    if (context.cancel.stop_requested()) return fail(AppError::cancelled());
    return run_guarded("plugin tool", [&]() -> Result<json> {
      // The plan id alone decides, before any name is compared. A tool whose preview carries one
      // gets exactly that plan applied.
      if (preview.plan_id) return apply_reviewed_plan(*preview.plan_id, preview);
      const auto& ctx = services_.transactions;
      if (name_ == "validate_plugin") {
        auto draft_id = required_string_arg(arguments, "draft_id");
        if (!draft_id) return fail(std::move(draft_id.error()));
        auto report = adapter_packages::validate_draft_locked(ctx, *draft_id);
        if (!report) return fail(std::move(report.error()));
        return vlm::json::to_value(*report);
      }
      if (name_ == "list_plugin_drafts") {
        auto drafts = adapter_packages::list_committed_plugin_drafts(ctx);
        if (!drafts) return fail(std::move(drafts.error()));
        return vlm::json::to_value(*drafts);
      }
      if (name_ == "read_plugin_package") return read_package(arguments);
      if (name_ == "list_plugin_packages") return list_packages();
      // A writing tool arrives here when its preview holds no plan id. Refusing keeps files from
      // being changed without a plan that was shown first.
      return fail(AppError::invalid(std::string(kNoReviewedPlan)));
    });
  }

 private:
  // Creates the draft and its plan during the preview, so the user is shown real content and
  // paths. All three arguments are read first, so a missing one ends the call before a draft is
  // created.
  Result<ToolPreview> preview_draft_write(const json& arguments, std::uint8_t effect) const {
    auto slug = required_string_arg(arguments, "slug");
    if (!slug) return fail(std::move(slug.error()));
    auto adapter_json = required_string_arg(arguments, "adapter_json");
    if (!adapter_json) return fail(std::move(adapter_json.error()));
    auto skill_markdown = required_string_arg(arguments, "skill_markdown");
    if (!skill_markdown) return fail(std::move(skill_markdown.error()));
    const auto& ctx = services_.transactions;
    auto written = adapter_packages::create_plugin_draft(ctx, *slug, *adapter_json, *skill_markdown);
    if (!written) return fail(std::move(written.error()));
    if (auto ok = adapter_packages::mark_agent_plugin_draft(ctx, written->draft.id); !ok) {
      return fail(std::move(ok.error()));
    }
    // Copied out before the plan is moved from and replaced on the next line.
    const std::string plan_id = written->plan.id;
    // Only this copy, made for display, loses its prefixes. Applying goes by the id, so the
    // shortened paths are not what the transaction works from.
    written->plan = transaction::strip_plan_verbatim_prefixes(std::move(written->plan));
    json payload = vlm::json::to_value(*written);
    // Both texts are added in full so that the approval shows exactly what would be written. The
    // receipt made by summarize_plugin_tool_result leaves them out again.
    payload["adapterJson"] = *adapter_json;
    payload["skillMarkdown"] = *skill_markdown;
    payload["trust"] = kUntrustedInstructions;
    return ToolPreview{std::move(payload), effect, plan_id};
  }

  Result<ToolPreview> preview_install(const json& arguments, std::uint8_t effect) const {
    auto draft_id = required_string_arg(arguments, "draft_id");
    if (!draft_id) return fail(std::move(draft_id.error()));
    const auto& ctx = services_.transactions;
    // The draft is validated before planning, so an error from the validation ends the preview
    // without an install plan. The report also supplies the package and the warnings shown to the
    // user.
    auto report = adapter_packages::validate_draft_locked(ctx, *draft_id);
    if (!report) return fail(std::move(report.error()));
    auto deployment = adapter_packages::plan_plugin_install(ctx, *draft_id);
    if (!deployment) return fail(std::move(deployment.error()));
    const std::string plan_id = deployment->plan.id;
    // A report can come without a package; the payload then holds null under that key, so the key
    // is present either way.
    json payload = {{"deployment", vlm::json::to_value(*deployment)},
                    {"package", report->package ? vlm::json::to_value(*report->package) : json()},
                    {"warnings", report->warnings},
                    {"trust", kUntrustedInstructions}};
    return ToolPreview{std::move(payload), effect, plan_id};
  }

  // Exactly the plan the user reviewed, then the registry and the skills brought back in line.
  Result<json> apply_reviewed_plan(const std::string& plan_id, const ToolPreview& preview) const {
    const auto& ctx = services_.transactions;
    // Approval has to come before the apply, and a failed approval returns before any file is
    // touched.
    if (auto ok = transaction::approve_file_plan(ctx, plan_id); !ok) return fail(std::move(ok.error()));
    auto applied = transaction::apply_transaction_locked(ctx, plan_id);
    if (!applied) return fail(std::move(applied.error()));
    // Needs the applied plan and so cannot run earlier. An error from here on reaches the caller
    // after the transaction has been applied, so it does not mean that the files are unchanged.
    auto reconciliation = adapter_packages::reconcile_after_plugin_plan(ctx, *applied);
    if (!reconciliation) return fail(std::move(reconciliation.error()));
    {
      // The skills lock is taken before the file lock. Code that holds both must keep this order,
      // since two threads taking them in opposite orders could wait on each other forever. The
      // block releases both before the result is built.
      auto skills_lock = skills::lock_skill_state();
      auto files = storage_location::lock_global_state();
      if (auto skills = skills::reconcile_skills(ctx); !skills) return fail(std::move(skills.error()));
    }
    // summarize_plugin_tool_result reads these keys by name, for example preview.deployment.slug
    // and plan.id. Renaming one here would leave a null in the receipt.
    return json{{"status", "committed"},
                {"plan", vlm::json::to_value(transaction::strip_plan_verbatim_prefixes(std::move(*applied)))},
                {"preview", preview.payload},
                {"reconciliation", vlm::json::to_value(*reconciliation)}};
  }

  // Returns both texts together with the trust marker and fixed guidance for updating the package,
  // so the reader gets the content and the rules for handling it in one result.
  Result<json> read_package(const json& arguments) const {
    auto slug = required_string_arg(arguments, "slug");
    if (!slug) return fail(std::move(slug.error()));
    auto package = adapter_packages::read_installed_plugin_package(services_.transactions, *slug);
    if (!package) return fail(std::move(package.error()));
    return json{{"slug", package->slug},
                {"version", package->version},
                {"enabled", package->enabled},
                {"adapterJson", package->adapter_json},
                {"skillMarkdown", package->skill_markdown},
                {"editGuidance", kEditGuidance},
                {"trust", kUntrustedInstructions}};
  }

  Result<json> list_packages() const {
    const auto& ctx = services_.transactions;
    // The reconciliation runs before the rows are read, so the list reflects its outcome. If it
    // fails, the error is returned and no list is given.
    if (auto reconciled = adapter_packages::run_under_plugin_locks(ctx); !reconciled) {
      return fail(std::move(reconciled.error()));
    }
    auto rows = adapters::read_plugin_rows(ctx.db);
    if (!rows) return fail(std::move(rows.error()));
    // An explicit array makes an empty list come out as [] and not as null.
    json packages = json::array();
    for (const auto& row : *rows) packages.push_back(package_summary(row));
    return json{{"packages", std::move(packages)}, {"trust", kUntrustedInstructions}};
  }

  std::string name_;
  PluginToolServices services_;
};

}  // namespace

// Arguments that are no object, a missing key and a value of another type all give the same error,
// which ends with the key's name. For example, {"slug": 5} fails for "slug", while an empty string
// is accepted and left for the caller to judge.
Result<std::string> required_string_arg(const json& arguments, std::string_view key) {
  if (arguments.is_object()) {
    const auto found = arguments.find(key);
    if (found != arguments.end() && found->is_string()) return found->get<std::string>();
  }
  return fail(AppError::invalid(std::string(kMissingStringArgument) + std::string(key)));
}

// Makes one immutable tool for each registered name, each with its own copy of the services
// struct. A name added to kPluginToolNames also needs a row in the definitions table and, unless
// it only echoes a preview, a branch in PluginTool.
std::vector<std::shared_ptr<const AgentTool>> make_plugin_tools(const PluginToolServices& services) {
  std::vector<std::shared_ptr<const AgentTool>> tools;
  for (std::string_view name : kPluginToolNames) tools.push_back(std::make_shared<const PluginTool>(name, services));
  return tools;
}

Status register_plugin_tools(ToolRegistry& registry, const PluginToolServices& services) {
  return register_agent_tools(registry, make_plugin_tools(services));
}

}  // namespace vlm::agent
