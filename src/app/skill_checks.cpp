/*
 * Turns the plug-in and skill workflows into callbacks for the agent's skill services, and runs
 * the reconciliation that follows a transaction command. Callbacks pass a workflow's error on
 * unchanged and cut a success down to plain success or the verified description and text.
 */
#include "app/skill_checks.hpp"

#include "games/adapter_packages/reconcile.hpp"
#include "skills/deployments/deployment_checks.hpp"
#include "skills/deployments/stored_skill_checks.hpp"
#include "skills/reconcile/reconcile.hpp"

namespace vlm::app {
namespace {

agent::VerifiedSkillText as_verified(skills::VerifiedSkill skill) {
  return agent::VerifiedSkillText{std::move(skill.description), std::move(skill.text)};
}

}  // namespace

std::shared_ptr<const agent::StoredSkillChecks> make_stored_skill_checks(const transaction::TransactionContext& ctx) {
  auto checks = std::make_shared<agent::StoredSkillChecks>();
  // Each callback captures its own copy of `ctx`, so it stays callable after the caller's
  // reference is gone, and keeps alive whatever that context owns.
  checks->reconcile_plugin_deployments = [ctx]() -> Status {
    if (auto reconciled = adapter_packages::run_under_plugin_locks(ctx); !reconciled) {
      return fail(std::move(reconciled.error()));
    }
    return {};
  };
  checks->reconcile_skills = [ctx]() -> Status {
    if (auto reconciled = skills::reconcile_skills(ctx); !reconciled) return fail(std::move(reconciled.error()));
    return {};
  };
  // A plug-in's skill is verified against the `adapter_json` of the row handed in; a standalone
  // skill, below, by its name alone.
  checks->verify_plugin_package = [ctx](const agent::SkillEntry& entry,
                                        const agent::PluginSkillRow& plugin) -> Result<agent::VerifiedSkillText> {
    auto verified = skills::verify_plugin_skill_package(ctx, entry.name, plugin.adapter_json);
    if (!verified) return fail(std::move(verified.error()));
    return as_verified(std::move(*verified));
  };
  checks->check_standalone_ownership = [ctx](const agent::SkillEntry& entry) -> Status {
    if (auto free = skills::check_skill_name_free(ctx, entry.name); !free) return fail(std::move(free.error()));
    return {};
  };
  checks->verify_standalone_skill = [ctx](const agent::SkillEntry& entry) -> Result<agent::VerifiedSkillText> {
    auto verified = skills::verify_standalone_skill(ctx, entry.name);
    if (!verified) return fail(std::move(verified.error()));
    return as_verified(std::move(*verified));
  };
  return checks;
}

Status reconcile_skills_after_command(const agent::SkillServices& services) {
  // Taken before the reconciliation and declared first, so it is destroyed last: the skills lock
  // outlasts whatever `transaction_lock` holds, on the failure return too.
  auto skills_lock = agent::lock_skill_state();
  auto transaction_lock = agent::reconcile_stored_skills(services);
  if (!transaction_lock) return fail(std::move(transaction_lock.error()));
  return {};
}

}  // namespace vlm::app
