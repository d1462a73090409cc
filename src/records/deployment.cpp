/*
 * Converts deployment records to and from JSON through the generic record reader and writer, and
 * pairs a package's two texts with their SHA-256 digests.
 */
#include "records/deployment.hpp"

#include <utility>

#include "core/json/record.hpp"
#include "core/util/digest.hpp"

namespace vlm::records {

PackageHashes package_hashes(std::string_view adapter_json, std::string_view skill_markdown) {
  return PackageHashes{util::hex_encode(util::sha256(adapter_json)), util::hex_encode(util::sha256(skill_markdown))};
}

Content package_content(std::string adapter_json, std::string skill_markdown) {
  // The digests are taken before the texts are moved: braced initializers run left to right, so
  // hashing inside the one below would read moved-from strings.
  PackageHashes hashes = package_hashes(adapter_json, skill_markdown);
  return Content{std::move(adapter_json), std::move(skill_markdown), std::move(hashes)};
}

Result<DeploymentRecord> read_deployment_record(std::string_view text) { return json::read_record<DeploymentRecord>(text); }

Result<Deployment> read_deployment(std::string_view text) { return json::read_record<Deployment>(text); }

std::string write_deployment_record(const DeploymentRecord& record) { return json::write(record); }

}  // namespace vlm::records
