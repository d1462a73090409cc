// The seven skills built into the program, in their fixed order. Each is a complete SKILL.md
// written with CR LF line ends; the whole text is what the agent reads, and the organiser's skill
// body is also the mod organiser's instruction text. Pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vlm::agent {

struct SystemSkill {
  std::string_view name;
  std::string_view description;
  std::string text;  // the whole SKILL.md, CR LF line ends
  // "plugins/skills/<name>/SKILL.md"
  std::string location;
};

inline constexpr std::string_view kOrganizerSkillName = "system-mod-organize";
// The maker platform's page where a player opens a commission; named in the commission skill.
inline constexpr std::string_view kCommissionPageUrl = "https://www.marrowick.com/commissions/new";

// The seven system skills in table order.
std::span<const SystemSkill> system_skills();

// The system skill of that name, or none.
const SystemSkill* match_system_skill_name(std::string_view name);

// Everything after the front matter's closing line, trimmed of white space.
std::string_view system_skill_body(const SystemSkill& skill);

}  // namespace vlm::agent
