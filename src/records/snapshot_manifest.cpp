#include "records/snapshot_manifest.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace vlm::records {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The next component of `text` from `pos`, moving `pos` past it and its separators.
std::string_view next_component(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_separator(text[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && !is_separator(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

}  // namespace

bool PathTextLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    const auto ca = next_component(a, i);
    const auto cb = next_component(b, j);
    if (ca.empty() || cb.empty()) return ca.empty() && !cb.empty();
    if (ca != cb) return ca < cb;
  }
}

Result<SnapshotManifest> read_snapshot_manifest(std::string_view text) {
  return json::read_record<SnapshotManifest>(text);
}

std::string write_snapshot_manifest(const SnapshotManifest& manifest) {
  // The compact writer fixes key order and escaping; the ordered value keeps that order while it
  // is laid out with indentation.
  return nlohmann::ordered_json::parse(json::write(manifest)).dump(2);
}

}  // namespace vlm::records
