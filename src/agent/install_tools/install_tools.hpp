// The agent's thirteen install tools: list_mod_library, match_mod_install, install_library_mod,
// bind_mod_library_entry, forget_uninstalled_mod, plan_install, install_mod, list_installs,
// inspect_install, uninstall_mod, rollback_transaction (one tool type keyed by name),
// check_modrinth_dependencies and verify_install_files. The three that change game files store
// their complete plan while previewing; their execution approves and applies exactly that plan.
// The tools keep no state between calls; every body runs guarded, so an exception in it is the
// Other error of the call.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"
#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"

namespace vlm::agent {

struct InstallToolServices {
  transaction::TransactionContext transactions;
};

// The declaration of an install tool by name (name, description, schema, effect class).
ToolDefinition install_tool_definition(std::string_view name);

// Registers the thirteen tools one at a time in table order; the first refusal ends it, the tools
// before it stay registered.
Status register_install_tools(ToolRegistry& registry, const InstallToolServices& services);

#ifdef VLM_TEST_BUILD
// The clock from which verify_install_files counts its eight seconds; an empty function restores
// the steady clock.
void set_verify_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> clock);
#endif

}  // namespace vlm::agent
