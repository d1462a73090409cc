/*
 * Reads and writes the stored download records, and holds the two special cases: the size limit on
 * sidecars and the refusal of a zero platform id.
 */
#include "records/download.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/members.hpp"
#include "records/member_writers.hpp"
#include "core/json/record.hpp"

namespace vlm::records {

Result<CatalogArtifact> read_catalog_artifact(std::string_view artifact_json) {
  return json::read_record<CatalogArtifact>(artifact_json);
}

std::string write_catalog_artifact(const CatalogArtifact& artifact) { return json::write(artifact); }

std::optional<PartialMeta> read_partial_meta(std::string_view sidecar_text) {
  // A sidecar is small; anything longer was not written by us and is not worth parsing.
  if (sidecar_text.size() > kMaxPartialMetaBytes) return std::nullopt;
  // The error is dropped here, so callers cannot tell a malformed sidecar from an oversized one.
  auto meta = json::read<PartialMeta>(sidecar_text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

void write_origin_game_fields(nlohmann::ordered_json& object, const NativeDownloadIntent& intent) {
  json::append_members(object, intent);
}

}  // namespace vlm::records

// Runs when an id is converted from its JSON number: 0 gives the error text, 1 passes. Code that
// builds a PlatformId directly must keep it nonzero itself.
std::expected<vlm::records::PlatformId, std::string> vlm::json::Converted<vlm::records::PlatformId>::from(Repr value) {
  if (value == 0) return std::unexpected(std::string("invalid value: integer `0`, expected a nonzero u64"));
  return vlm::records::PlatformId{value};
}
