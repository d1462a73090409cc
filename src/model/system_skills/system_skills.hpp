// The skills built into the program: seven SKILL.md documents (CR LF line ends) compiled into the
// executable, their fixed names and descriptions, the user's switch for each, and the body of the
// organise skill that the mod organiser sends as its instructions. The texts are read-only data;
// only the switch reads the database.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

struct SystemSkill {
  std::string_view name;
  std::string_view description;  // as the front matter holds it
  std::string_view location;     // "plugins/skills/<name>/SKILL.md", relative to the data root
  std::string_view text;         // the whole built-in SKILL.md
};

inline constexpr std::string_view kOrganizeSkillName = "system-mod-organize";
inline constexpr std::string_view kOrganizeSkillBodyMissingText = "内置 Mod 整理 Skill 缺少正文";

// The built-in skills in their fixed order.
std::span<const SystemSkill> system_skills();

// The built-in skill of exactly this name (case-sensitive), or none.
const SystemSkill* match_system_skill_name(std::string_view name);

// The user's switch for a built-in skill: on unless a stored preference says off. Reads the
// database under its lock.
Result<bool> is_system_skill_enabled(const db::ManagerDb& db, std::string_view name);

// What follows a SKILL.md's front matter, trimmed of Unicode white space: the text after the first
// "---" with a line feed on both sides, else the first with CR LF on both sides. Invalid
// "内置 Mod 整理 Skill 缺少正文" when neither occurs.
Result<std::string_view> system_skill_body(std::string_view text);

// The organiser's instructions: the body of the built-in organise skill while the user has that
// skill switched on; none while it is off. Database failures are passed on.
Result<std::optional<std::string_view>> organize_skill_body(const db::ManagerDb& db);

}  // namespace vlm::agent
