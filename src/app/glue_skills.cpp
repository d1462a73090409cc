// Glue of the skill commands: the list, one skill with its text, the switch, and the reviewed
// install and uninstall plans of standalone skills.
#include "agent/runtime/runtime.hpp"
#include "agent/skills/skill_switch.hpp"
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "core/json/record.hpp"
#include "model/system_skills/system_skills.hpp"
#include "skills/plans/plans.hpp"

namespace vlm::app::glue {

void list_skills(CommandCall& call) {
  auto runtime = call.state<agent::AgentRuntime>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  run_blocking(call, [skills = runtime->skills]() -> Result<std::string> {
    auto entries = agent::list_agent_skills(skills);
    if (!entries) return fail(std::move(entries.error()));
    return json::write(*entries);
  });
}

void get_skill(CommandCall& call) {
  auto runtime = call.state<agent::AgentRuntime>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto name = call.arg<std::string>("name");
  if (!name) return call.refuse(name.error());
  run_blocking(call, [=, skills = runtime->skills]() -> Result<std::string> {
    auto detail = agent::read_skill_detail(skills, *name);
    if (!detail) return fail(std::move(detail.error()));
    return json::write(*detail);
  });
}

void plan_install_skill(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto name = call.arg<std::string>("name");
  if (!name) return call.refuse(name.error());
  auto markdown = call.arg<std::string>("markdown");
  if (!markdown) return call.refuse(markdown.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto plan = skills::plan_install_skill(transaction_context(*state), *name, *markdown);
    if (!plan) return fail(std::move(plan.error()));
    return json::write(*plan);
  });
}

void plan_uninstall_skill(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto name = call.arg<std::string>("name");
  if (!name) return call.refuse(name.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto plan = skills::plan_uninstall_skill(transaction_context(*state), *name);
    if (!plan) return fail(std::move(plan.error()));
    return json::write(*plan);
  });
}

void set_skill_enabled(CommandCall& call) {
  auto runtime = call.state<agent::AgentRuntime>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto name = call.arg<std::string>("name");
  if (!name) return call.refuse(name.error());
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return call.refuse(enabled.error());
  std::shared_ptr<mod_organizer::OrganizerWake> wake;
  if (const auto* state = call.app().try_state<AppState>()) wake = state->organizer_wake;
  run_blocking(call, [=, skills = runtime->skills]() -> Result<std::string> {
    auto entry = agent::set_skill_enabled(skills, *name, *enabled);
    if (!entry) return fail(std::move(entry.error()));
    // After every lock is released: the organiser reads the switch again on its next pass.
    if (*name == agent::kOrganizeSkillName && wake) wake->notify();
    return json::write(*entry);
  });
}

}  // namespace vlm::app::glue
