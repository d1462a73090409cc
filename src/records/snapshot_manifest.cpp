#include "records/snapshot_manifest.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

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

// The manifest as read: `files` is taken as a plain object first, because a path given twice in
// it keeps its last value instead of refusing the manifest.
struct ManifestWire {
  std::string id;
  std::string game_id;
  std::string label;
  std::string root_path;
  std::string path;
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  std::string created_at;
  std::string transaction_id;
  nlohmann::json files;
};

}  // namespace
}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::ManifestWire> {
  using T = vlm::records::ManifestWire;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("game_id", &T::game_id),
                                            field("label", &T::label),
                                            field("root_path", &T::root_path),
                                            field("path", &T::path),
                                            field("file_count", &T::file_count),
                                            field("total_size", &T::total_size),
                                            field("created_at", &T::created_at),
                                            field("transaction_id", &T::transaction_id),
                                            field("files", &T::files)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

namespace vlm::records {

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
  auto wire = json::read_record<ManifestWire>(text);
  if (!wire) return fail(std::move(wire.error()));
  if (!wire->files.is_object()) return fail(AppError::json("invalid type: expected a map of files"));
  SnapshotManifest out{wire->id,         wire->game_id,    wire->label,      wire->root_path,      wire->path,
                       wire->file_count, wire->total_size, wire->created_at, wire->transaction_id, {}};
  for (const auto& [relative, value] : wire->files.items()) {
    auto fingerprint = json::from_value<Fingerprint>(value);
    if (!fingerprint) return fail(AppError::json(fingerprint.error().display()));
    out.files.insert_or_assign(relative, std::move(*fingerprint));
  }
  return out;
}

std::size_t count_file_fingerprints(const std::map<std::string, Fingerprint, PathTextLess>& files) {
  std::size_t count = 0;
  for (const auto& [path, fingerprint] : files) count += fingerprint.kind == "file" ? 1 : 0;
  return count;
}

std::string write_snapshot_manifest(const SnapshotManifest& manifest) {
  // The compact writer fixes key order and escaping; the ordered value keeps that order while it
  // is laid out with indentation.
  return nlohmann::ordered_json::parse(json::write(manifest)).dump(2);
}

}  // namespace vlm::records
