// The skills the agent may read, as one list: the seven system skills first, in their fixed
// order, then the stored plug-in and standalone skills by name, each with the checks that decide
// whether it is usable. The system prompt offers the usable ones; the skills page shows all.
// Nothing is cached: every listing reads the database and the files afresh.
//
// Storing, importing, deploying and removing skills, and the checks of stored packages and files,
// belong to the plug-in subsystem; it fills `StoredSkillChecks`. Until it does, a stored skill
// cannot be verified and is listed as not valid, so it is never offered to the model.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "model/system_skills/system_skills.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

enum class SkillKind { System, Plugin, Standalone, Unknown };

std::string_view skill_kind_text(SkillKind kind);

struct SkillEntry {
  std::string name;
  std::string description;
  std::string location;
  std::string source;
  bool enabled = true;
  std::string created_at;
  SkillKind kind = SkillKind::Unknown;
  bool valid = false;
  std::vector<std::string> issues;

  bool operator==(const SkillEntry&) const = default;
};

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

// The process-wide skills lock: every skill operation and every listing take it before the
// file-transaction lock.
std::unique_lock<std::mutex> lock_skill_state();

// A system skill's entry: its built-in text parsed under its own name.
Result<SkillEntry> load_system_skill_texts(const SystemSkill& skill, bool enabled);

// The stored row as an entry (kind unknown, not valid, no issues), or none.
Result<std::optional<SkillEntry>> get_skill_record(const db::ManagerDb& db, std::string_view name);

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

}  // namespace vlm::agent

template <>
struct vlm::json::Enum<vlm::agent::SkillKind> {
  static constexpr std::string_view names[] = {"system", "plugin", "standalone", "unknown"};
};

template <>
struct vlm::json::Record<vlm::agent::SkillEntry> {
  using T = vlm::agent::SkillEntry;
  static constexpr std::string_view name = "SkillEntry";
  static constexpr auto fields =
      std::tuple{field("name", &T::name),         field("description", &T::description), field("location", &T::location),
                 field("source", &T::source),     field("enabled", &T::enabled),         field("createdAt", &T::created_at),
                 field("kind", &T::kind),         field("valid", &T::valid),             field("issues", &T::issues)};
};
