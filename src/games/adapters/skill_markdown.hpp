// The SKILL.md document: a front matter in a small, safe subset of YAML that declares exactly the
// skill's name and description, then a Markdown body that is not interpreted. Every reader of a
// SKILL.md in the program (adapter packages, drafts, imported and built-in skills) parses it
// here, so one text always yields the same name and description. Pure.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::adapters {

struct SkillFrontMatter {
  std::string name;
  std::string description;

  bool operator==(const SkillFrontMatter&) const = default;
};

inline constexpr std::size_t kMaxSkillDescriptionChars = 1024;

// The name and description of a SKILL.md `text` whose name must be `expected_name` (the folder or
// package slug). The first refusal is an Invalid error with its fixed text.
Result<SkillFrontMatter> parse_skill_markdown(std::string_view text, std::string_view expected_name);

}  // namespace vlm::adapters
