/*
 * Compares a planned entry with the requested copy one property at a time and answers false at the
 * first difference.
 */
#include "mods/imports/import_copy_check.hpp"

#include <variant>

#include "core/paths/paths.hpp"

namespace vlm::imports {

namespace {
constexpr std::string_view kAddImpact = "add";
}  // namespace

bool matches_import_copy_entry(const ExpectedImportCopy& expected, const records::PlannedEntry& entry) {
  const auto* copy = std::get_if<records::CopyOp>(&entry.operation);
  if (copy == nullptr) return false;
  if (!paths::path_components_equal(std::filesystem::path(copy->src), expected.source) ||
      !paths::path_components_equal(std::filesystem::path(copy->dst), expected.destination)) {
    return false;
  }
  // A recorded `before` means the copy would replace something, so a right source and digest do
  // not save the entry.
  if (entry.before) return false;
  if (!entry.source || entry.source->size != expected.size || entry.source->kind != "file" ||
      entry.source->sha256 != expected.sha256) {
    return false;
  }
  return entry.impact == kAddImpact;
}

}  // namespace vlm::imports
