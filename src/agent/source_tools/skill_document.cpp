#include "agent/source_tools/skill_document.hpp"

#include "skills/records/deployment_record.hpp"

namespace vlm::agent {

Result<SkillDocument> read_skill_document(std::string_view expected_name, std::string_view text) {
  auto content = skills::prepare_skill_content(text, expected_name);
  if (!content) return fail(std::move(content.error()));
  return SkillDocument{std::move(content->markdown), std::move(content->sha256)};
}

}  // namespace vlm::agent
