// A SKILL.md checked under its expected name, with the SHA-256 of exactly the bytes that were
// checked, so that a later comparison of stored and found digests means the same document. Pure.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::agent {

struct SkillDocument {
  std::string text;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The parse's refusal unchanged when the document does not check.
Result<SkillDocument> read_skill_document(std::string_view expected_name, std::string_view text);

}  // namespace vlm::agent
