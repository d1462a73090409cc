/*
 * Checks a stored package record against its own digests, and parses its texts after that.
 */
#include "games/adapter_packages/package_record.hpp"

namespace vlm::adapter_packages {

Result<adapters::AdapterPackage> verify_package_record_sha256(const records::Content& content, std::string_view slug) {
  // Both digests are compared together, so one altered text is enough to refuse the record.
  if (records::package_hashes(content.adapter_json, content.skill_markdown) != content.hashes) {
    return fail(AppError::conflict("持久包记录的 SHA-256 与原文不一致"));
  }
  return adapters::load_adapter_package(slug, content.adapter_json, content.skill_markdown);
}

}  // namespace vlm::adapter_packages
