// The record of one skill as listed and returned (`SkillRecord`, its kind `SkillKind`), the read
// result of one skill (`SkillDetail`), the read of one `skills` row, and the process-wide skills
// lock. The kind, validity and issues of a stored skill are never stored: a row is read with kind
// unknown, not valid and no issues, and the skill checks settle them.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::skills {

enum class SkillKind { System, Plugin, Standalone, Unknown };

std::string_view skill_kind_text(SkillKind kind);

struct SkillRecord {
  std::string name;
  std::string description;
  std::string location;
  std::string source;
  bool enabled = true;
  std::string created_at;
  SkillKind kind = SkillKind::Unknown;
  bool valid = false;
  std::vector<std::string> issues;

  bool operator==(const SkillRecord&) const = default;
};

// One skill with its whole SKILL.md text, front matter included.
struct SkillDetail {
  SkillRecord skill;
  std::string markdown;

  bool operator==(const SkillDetail&) const = default;
};

// The process-wide skills lock: every listing, read, switch, plan and reconciliation of skills
// takes it, before the plug-in workflow lock, the file-transaction lock and the database lock.
std::unique_lock<std::mutex> lock_skill_state();

// The `skills` row of `name` (kind unknown, not valid, no issues), or none. Takes the database
// lock for its one statement.
Result<std::optional<SkillRecord>> get_skill_record(const db::ManagerDb& db, std::string_view name);

}  // namespace vlm::skills

template <>
struct vlm::json::Enum<vlm::skills::SkillKind> {
  static constexpr std::string_view names[] = {"system", "plugin", "standalone", "unknown"};
};

template <>
struct vlm::json::Record<vlm::skills::SkillRecord> {
  using T = vlm::skills::SkillRecord;
  static constexpr std::string_view name = "SkillRecord";
  static constexpr auto fields = std::tuple{field("name", &T::name),         field("description", &T::description),
                                            field("location", &T::location), field("source", &T::source),
                                            field("enabled", &T::enabled),   field("createdAt", &T::created_at),
                                            field("kind", &T::kind),         field("valid", &T::valid),
                                            field("issues", &T::issues)};
};

template <>
struct vlm::json::Record<vlm::skills::SkillDetail> {
  using T = vlm::skills::SkillDetail;
  static constexpr std::string_view name = "SkillDetail";
  static constexpr auto fields = std::tuple{field("skill", &T::skill), field("markdown", &T::markdown)};
};
