// The checks and reconciliations behind the skill list, read and switch, taken from the plug-in
// workflows and the standalone skill deployments, for the agent's skill services.
#pragma once

#include <memory>

#include "agent/skills/skill_list.hpp"
#include "files/transaction/context.hpp"

namespace vlm::app {

std::shared_ptr<const agent::StoredSkillChecks> make_stored_skill_checks(const transaction::TransactionContext& ctx);

// Brings the plug-in registry and then the skills back in line after a file transaction command:
// takes the skills lock, runs the plug-in reconciliation under its own locks, then the skill
// reconciliation under the file-transaction lock. The report is dropped; only a failure of a
// whole run is returned.
Status reconcile_skills_after_command(const agent::SkillServices& services);

}  // namespace vlm::app
