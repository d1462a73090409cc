#include "skills/records/deployment_record.hpp"

#include "core/json/record.hpp"
#include "core/util/digest.hpp"
#include "games/adapters/skill_markdown.hpp"

namespace vlm::skills {

Result<Content> prepare_skill_content(std::string_view markdown, std::string_view name) {
  // Only the check counts here; whoever needs the name and description parses them again.
  if (auto parsed = adapters::parse_skill_markdown(markdown, name); !parsed) return fail(std::move(parsed.error()));
  return Content{std::string(markdown), util::hex_encode(util::sha256(markdown))};
}

Result<DeploymentRecord> read_skill_deployment_record(std::string_view text) {
  return json::read_record<DeploymentRecord>(text);
}

std::string write_skill_deployment_record(const DeploymentRecord& record) { return json::write(record); }

}  // namespace vlm::skills
