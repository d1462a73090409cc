/*
 * Switches one skill under the skills lock, by storing a preference for a built-in name or
 * updating the rows of a stored one. A stored skill is reconciled and checked first, and its
 * updates share one transaction that commits only when the expected rows were found. The answer is
 * the checked entry with the new flag, not a second read.
 */
#include "agent/skills/skill_switch.hpp"

#include "games/adapters/validate.hpp"
#include "skills/deployments/deployment_checks.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::agent {
namespace {

Result<SkillEntry> switch_system_skill(const SkillServices& services, const SystemSkill& skill, bool enabled) {
  // Parsed before the write, so a text that fails to parse leaves the preference as it was.
  auto entry = load_system_skill_texts(skill, enabled);
  if (!entry) return fail(std::move(entry.error()));
  auto guard = services.db.lock();
  auto stored = guard->execute(
      "INSERT INTO system_skill_preferences(name,enabled) VALUES (?1,?2) ON CONFLICT(name) DO UPDATE SET "
      "enabled=excluded.enabled",
      {std::string(skill.name), enabled});
  if (!stored) return fail(std::move(stored.error()));
  return entry;
}

// A plug-in's row or a live deployment of one (its transaction neither rolled back nor failed)
// holds the name.
Result<bool> plugin_slug_in_use(db::Connection& conn, std::string_view name) {
  return conn.query_scalar<bool>(skills::kPluginSlugInUseSql, {std::string(name)});
}

Result<bool> plugin_enabled_and_validated(const db::ManagerDb& db, std::string_view slug) {
  auto guard = db.lock();
  auto ready = guard->query_optional("SELECT enabled AND validated FROM plugins WHERE slug=?1", {std::string(slug)},
                                     [](const db::Row& row) { return row.get<bool>(0); });
  if (!ready) return fail(std::move(ready.error()));
  // No plug-in row counts as not ready, as does enabled 1 with validated 0.
  return ready->value_or(false);
}

Result<SkillEntry> switch_stored_skill(const SkillServices& services, std::string_view name, bool enabled) {
  auto reconciled = load_reconciled_stored_skill(services, name);
  if (!reconciled) return fail(std::move(reconciled.error()));
  // Only the entry is moved out. `reconciled` keeps the file-transaction lock until this function
  // returns, past the commit.
  SkillEntry checked = std::move(reconciled->skill.entry);
  // An invalid skill of known kind may be switched off but not on; an Unknown one is refused both
  // ways.
  if (checked.kind == SkillKind::Unknown || (enabled && !checked.valid)) {
    return fail(AppError::denied(std::string(kUnknownOrUnverifiedSkillText)));
  }
  // A valid entry is not enough: check_plugin_skill folds a disabled plug-in into the entry's flag
  // without failing it.
  if (checked.kind == SkillKind::Plugin && enabled) {
    auto ready = plugin_enabled_and_validated(services.db, name);
    if (!ready) return fail(std::move(ready.error()));
    if (!*ready) return fail(AppError::denied(std::string(kPluginNotReadyText)));
  }

  auto guard = services.db.lock();
  db::Connection& conn = guard.conn();
  auto tx = db::begin_transaction(conn);
  if (!tx) return fail(std::move(tx.error()));
  if (checked.kind == SkillKind::Standalone) {
    auto taken = plugin_slug_in_use(conn, name);
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) return fail(AppError::conflict(std::string(kNameTakenByPluginText)));
    auto owned = conn.execute("UPDATE skills_deployments SET desired_enabled=?2 WHERE name=?1",
                              {std::string(name), enabled});
    if (!owned) return fail(std::move(owned.error()));
    // Zero rows means no deployment stands behind the skill, and returning here leaves the
    // transaction uncommitted.
    if (*owned == 0) return fail(AppError::denied(std::string(kNoDeploymentOwnershipText)));
  }
  // Matching source and location as checked makes a row replaced since then count as 0 changes.
  // The conflict below then also keeps the deployment update above from being committed.
  auto changed = conn.execute("UPDATE skills SET enabled=?4 WHERE name=?1 AND source=?2 AND location=?3",
                              {checked.name, checked.source, checked.location, enabled});
  if (!changed) return fail(std::move(changed.error()));
  if (*changed != 1) return fail(AppError::conflict(std::string(kSkillSourceChangedText)));
  if (auto ok = tx->commit(); !ok) return fail(std::move(ok.error()));
  checked.enabled = enabled;
  return checked;
}

}  // namespace

Result<SkillEntry> set_skill_enabled(const SkillServices& services, std::string_view name, bool enabled) {
  auto skills = lock_skill_state();
  if (auto ok = adapters::validate_adapter_slug(name); !ok) return fail(std::move(ok.error()));
  if (const auto* skill = match_system_skill_name(name)) return switch_system_skill(services, *skill, enabled);
  return switch_stored_skill(services, name, enabled);
}

}  // namespace vlm::agent
