// The manifest "manifest.json" of one snapshot folder (in "snapshots" inside "backups" of the
// data root): what the snapshot holds and where it lies. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/file_plan.hpp"

namespace vlm::records {

// Orders relative path texts component by component ("/" and "\" separate), names bytewise, so
// that "a/b" comes before "a.b".
struct PathTextLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

struct SnapshotManifest {
  std::string id;
  std::string game_id;
  std::string label;
  std::string root_path;
  std::string path;
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  std::string created_at;
  std::string transaction_id;
  std::map<std::string, Fingerprint, PathTextLess> files;

  bool operator==(const SnapshotManifest&) const = default;
};

// The number of fingerprints of kind "file" (folders are not counted).
std::size_t count_file_fingerprints(const std::map<std::string, Fingerprint, PathTextLess>& files);

// Reads a whole manifest text (only blanks may follow); Json error.
Result<SnapshotManifest> read_snapshot_manifest(std::string_view text);
// The pretty form the snapshot store writes: two-space indentation, keys in declaration order.
std::string write_snapshot_manifest(const SnapshotManifest& manifest);

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::SnapshotManifest> {
  using T = vlm::records::SnapshotManifest;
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
