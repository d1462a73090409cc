/*
 * Wraps the install tools as AgentTool objects and registers them. Eleven tools share one class
 * that passes its name on to the preview and execute dispatchers, while the dependency check and
 * the file verification have classes of their own. Each call builds its own transaction context
 * through acting_context, which settles the desktop grant from the tool name and the caller. The
 * tools hold just their name and a copy of the services, so nothing carries over from a preview to
 * its execution except the ToolPreview passed in.
 */
#include "agent/install_tools/install_tools.hpp"

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/install_tools/bodies.hpp"
#include "core/logging/guarded.hpp"

namespace vlm::agent {
namespace {

using namespace install_tools_detail;

constexpr std::string_view kGuardedWhat = "install tool";

// The eleven tools whose preview and execution are chosen by name, in registration order.
constexpr std::string_view kNamedTools[] = {
    "list_mod_library",       "match_mod_install", "install_library_mod", "bind_mod_library_entry",
    "forget_uninstalled_mod", "plan_install",      "install_mod",         "list_installs",
    "inspect_install",        "uninstall_mod",     "rollback_transaction"};

// The name is both the key of the tool definition and the key on which preview_install_tool and
// execute_install_tool branch, so a new entry in kNamedTools needs support in all three.
class NamedInstallTool final : public AgentTool {
 public:
  NamedInstallTool(std::string name, InstallToolServices services)
      : name_(std::move(name)), services_(std::move(services)) {}

  ToolDefinition definition() const override { return install_tool_definition(name_); }

  Result<ToolPreview> preview(const ToolContext& context, const nlohmann::json& arguments) const override {
    // A call cancelled beforehand ends here, before a context is built or any work starts.
    if (context.cancel.stop_requested()) return fail(AppError::cancelled());
    return run_guarded(kGuardedWhat, [&] {
      return preview_install_tool(name_, arguments, context, acting_context(services_, name_, context));
    });
  }

  Result<nlohmann::json> execute(const ToolContext& context, const nlohmann::json& arguments,
                                 const ToolPreview& preview) const override {
    if (context.cancel.stop_requested()) return fail(AppError::cancelled());
    return run_guarded(kGuardedWhat, [&] {
      // The context is built inside the guarded lambda, so an exception thrown while building it
      // is handled like one from the tool body.
      return execute_install_tool(name_, arguments, preview, context, acting_context(services_, name_, context));
    });
  }

 private:
  std::string name_;
  InstallToolServices services_;
};

// Passes an empty name to acting_context, so it cannot receive the grant meant for
// rollback_transaction; only unrestricted_paths can give it one.
class DependencyCheckTool final : public AgentTool {
 public:
  explicit DependencyCheckTool(InstallToolServices services) : services_(std::move(services)) {}

  ToolDefinition definition() const override { return install_tool_definition("check_modrinth_dependencies"); }

  // The arguments are shown as they came; they are read only when the call runs.
  Result<ToolPreview> preview(const ToolContext&, const nlohmann::json& arguments) const override {
    // The effect is taken from the tool's own definition, so the preview cannot disagree with what
    // was declared at registration.
    return ToolPreview{arguments, definition().effect};
  }

  Result<nlohmann::json> execute(const ToolContext& context, const nlohmann::json& arguments,
                                 const ToolPreview&) const override {
    if (context.cancel.stop_requested()) return fail(AppError::cancelled());
    return run_guarded(kGuardedWhat,
                       [&] { return check_dependencies_tool(arguments, context, acting_context(services_, "", context)); });
  }

 private:
  InstallToolServices services_;
};

// Unlike the dependency check, its preview does real work, so it needs the context and the guard
// already at that stage. The empty name again leaves the desktop grant to unrestricted_paths
// alone.
class VerifyFilesTool final : public AgentTool {
 public:
  explicit VerifyFilesTool(InstallToolServices services) : services_(std::move(services)) {}

  ToolDefinition definition() const override { return install_tool_definition("verify_install_files"); }

  Result<ToolPreview> preview(const ToolContext& context, const nlohmann::json& arguments) const override {
    return run_guarded(kGuardedWhat,
                       [&] { return preview_verify_tool(arguments, context, acting_context(services_, "", context)); });
  }

  Result<nlohmann::json> execute(const ToolContext& context, const nlohmann::json& arguments,
                                 const ToolPreview&) const override {
    return execute_verify_tool(arguments, context, acting_context(services_, "", context));
  }

 private:
  InstallToolServices services_;
};

}  // namespace

Status register_install_tools(ToolRegistry& registry, const InstallToolServices& services) {
  // The complete list is built before the first registration. Its order, the named tools and then
  // the two special ones, is the order in which they are registered.
  std::vector<std::shared_ptr<const AgentTool>> tools;
  for (const auto name : kNamedTools) tools.push_back(std::make_shared<NamedInstallTool>(std::string(name), services));
  tools.push_back(std::make_shared<DependencyCheckTool>(services));
  tools.push_back(std::make_shared<VerifyFilesTool>(services));
  for (const auto& tool : tools) {
    if (auto ok = register_agent_tools(registry, {tool}); !ok) return ok;
  }
  return {};
}

namespace install_tools_detail {

transaction::TransactionContext acting_context(const InstallToolServices& services, std::string_view name,
                                               const ToolContext& context) {
  // An agent calling rollback_transaction is granted even when unrestricted_paths is false. The
  // same agent calling uninstall_mod is not, nor is a different caller of rollback_transaction.
  const bool granted = context.unrestricted_paths || (name == "rollback_transaction" && context.caller == ToolCaller::Agent);
  return services.transactions.with_desktop(granted);
}

Result<nlohmann::json> as_value(const std::string& text) {
  // The last argument turns parse exceptions off, so malformed or empty text comes back as a
  // discarded value. It must be tested for here, or it would travel on as if it were a result.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(AppError::json("tool result is no JSON text"));
  return value;
}

}  // namespace install_tools_detail

}  // namespace vlm::agent
