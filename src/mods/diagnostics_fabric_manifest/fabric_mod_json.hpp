// Reading "fabric.mod.json" out of a mod jar through an open handle: present (id and version),
// absent (a well-formed archive without a root manifest), invalid (any broken rule or failed
// read) or limited (a size over the bounds). Reads only bounded parts of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vlm::diagnostics {

inline constexpr std::uint64_t kMaxManifestBytes = 65'536;
inline constexpr std::uint64_t kMaxManifestCompressedBytes = 66'560;
inline constexpr std::uint64_t kMaxJarEntries = 16'384;
inline constexpr std::uint64_t kMaxCentralDirectoryBytes = 1'048'576;

struct ManifestOutcome {
  enum class Status : std::uint8_t { Present, Absent, Invalid, Limited };
  Status status = Status::Invalid;
  std::string id;
  std::string version;

  bool operator==(const ManifestOutcome&) const = default;
};

ManifestOutcome read_fabric_mod_json(int fd, std::uint64_t size);

// Every position in the tail where an end-of-central-directory record and its comment end
// exactly at the end of the tail, ascending.
std::vector<std::size_t> find_end_of_central_directory(std::span<const std::uint8_t> tail);

}  // namespace vlm::diagnostics
