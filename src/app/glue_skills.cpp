// Glue of the skill switch.
#include "agent/runtime/runtime.hpp"
#include "agent/skills/skill_switch.hpp"
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "core/json/record.hpp"
#include "model/system_skills/system_skills.hpp"

namespace vlm::app::glue {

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
