#include "agent/source_tools/skill_document.hpp"

#include "games/adapters/skill_markdown.hpp"
#include "core/util/digest.hpp"

namespace vlm::agent {

Result<SkillDocument> read_skill_document(std::string_view expected_name, std::string_view text) {
  // Only the check counts; the name and description are read again by whoever needs them.
  if (auto parsed = adapters::parse_skill_markdown(text, expected_name); !parsed) return fail(std::move(parsed.error()));
  return SkillDocument{std::string(text), util::sha256_hex_of_reader_range(text)};
}

}  // namespace vlm::agent
