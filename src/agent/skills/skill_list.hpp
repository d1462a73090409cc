// The skills the agent may read, as one list: the seven system skills first, in their fixed
// order, then the stored plug-in and standalone skills by name, each with the checks that decide
// whether it is usable. The system prompt offers the usable ones; the skills page shows all.
// Nothing is cached: every listing reads the database and the files afresh.
//
// The checks of stored packages and files and the reconciliations come from the skills and
// plug-in workflows through `StoredSkillChecks`, which the application fills at start-up. A check
// left empty (a test of this module alone) makes every stored skill not valid, so it is never
// offered to the model.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "model/system_skills/system_skills.hpp"
#include "skills/records/skill_record.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

// The skill record and its kind belong to the skills records; the agent's names stay.
using SkillKind = skills::SkillKind;
using SkillEntry = skills::SkillRecord;
using skills::get_skill_record;
using skills::lock_skill_state;
using skills::skill_kind_text;

// The row of the plug-in whose slug is a stored skill's name.
struct PluginSkillRow {
  std::string source;
  std::string install_path;
  std::string adapter_json;
  bool validated = false;
  bool enabled = false;
};

// A stored skill's SKILL.md once checked: its whole text and the description parsed from it.
struct VerifiedSkillText {
  std::string description;
  std::string text;
};

// What the plug-in subsystem supplies. Each check answers the checked SKILL.md, or the error that
// becomes the skill's issue.
struct StoredSkillChecks {
  // Brings the installed packages on disk and their committed deployments back into agreement;
  // takes the plug-in workflow lock and the file-transaction lock itself.
  std::function<Status()> reconcile_plugin_deployments;
  // Brings the skills rows into agreement with the skill deployments; called with the skills
  // lock and the file-transaction lock held.
  std::function<Status()> reconcile_skills;
  // The installed package's integrity, its plain SKILL.md and adapter.json, and their agreement
  // with the registered adapter.
  std::function<Result<VerifiedSkillText>(const SkillEntry&, const PluginSkillRow&)> verify_plugin_package;
  // The standalone ownership of the stored row (not a plug-in's or a pending plug-in deployment's
  // name; the standalone source and location).
  std::function<Status(const SkillEntry&)> check_standalone_ownership;
  // The plain skill folder, its committed and settled deployment, and the recorded size and
  // SHA-256 of its SKILL.md.
  std::function<Result<VerifiedSkillText>(const SkillEntry&)> verify_standalone_skill;
};

struct SkillServices {
  db::ManagerDb db;
  std::filesystem::path data_root;
  std::shared_ptr<const StoredSkillChecks> checks = std::make_shared<StoredSkillChecks>();
};

// A system skill's entry: its built-in text parsed under its own name.
Result<SkillEntry> load_system_skill_texts(const SystemSkill& skill, bool enabled);

struct CheckedSkill {
  SkillEntry entry;
  std::optional<std::string> text;  // the SKILL.md text, when the skill is valid
};

// A stored skill checked: plug-in or standalone, usable or not. Never fails: the first problem
// becomes the entry's issue (the error's display text) and stops the checks.
CheckedSkill load_plugin_skill(const SkillServices& services, SkillEntry entry);

// Brings the stored skills up to date with the plug-in deployments and the skill folders: the
// deployments first, then, under the file-transaction lock it answers held, the skills. The caller
// keeps the lock while it reads them.
Result<std::unique_lock<std::mutex>> reconcile_stored_skills(const SkillServices& services);

// The stored skill `name` once reconciled, checked; NotFound with the name when there is none.
// Answers the file-transaction lock it holds with it.
struct ReconciledSkill {
  std::unique_lock<std::mutex> transaction_lock;
  CheckedSkill skill;
};
Result<ReconciledSkill> load_reconciled_stored_skill(const SkillServices& services, std::string_view name);

// Every skill in list order. Takes the skills lock and the file-transaction lock for its run.
Result<std::vector<SkillEntry>> list_agent_skills(const SkillServices& services);

// One skill by name under the skills lock: the slug rules first; a system skill with its switch and
// built-in text; any other name reconciled and checked as a stored skill (NotFound with the name
// when nobody installed it). The text is there only when the skill passed every check.
Result<CheckedSkill> check_named_skill(const SkillServices& services, std::string_view name);

// The read behind get_skill: the skill and its whole SKILL.md, enabled or not. A skill without a
// verified text is Denied with its issues joined by "; ".
Result<skills::SkillDetail> read_skill_detail(const SkillServices& services, std::string_view name);

}  // namespace vlm::agent
