// The checks of a mod archive the user picked on the local disk, before and while the program
// copies a snapshot of it: an absolute path without links, on a local file system, outside the
// manager's data; a plain file with one link, at most 4 GiB, that stays the same object while it
// is read; and outputs that stay inside the manager's staging folder. Reads file metadata only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error/app_error.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::imports {

inline constexpr std::uint64_t kMaxImportBytes = 4ull * 1024 * 1024 * 1024;
inline constexpr std::string_view kSourceChangedText =
    "Import source changed while reading; retained scratch is not approved";

// What tells one opened source apart from another: device, inode, size, write and change times.
struct SourceIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const SourceIdentity&) const = default;
};

struct ImportSource {
  std::filesystem::path final_path;
  std::uint64_t size = 0;
};

// The selected path's checks (absolute, no "..", no link on the way, ordinary folders above it,
// a local file system, outside the data root, an ordinary file of at most 4 GiB) and its final path.
Result<ImportSource> validate_import_source(const storage_location::ManagedRoots& roots,
                                            const std::filesystem::path& selected);
// The open source's identity, after the file-kind, size and single-link checks on the handle.
Result<SourceIdentity> check_import_handle(int fd);
// The source is still what was first opened: validated again to the same final path, the open
// handle and a fresh open of that path showing the first identity; else the changed Conflict.
Status check_import_source_unchanged(const storage_location::ManagedRoots& roots, const std::filesystem::path& selected,
                                     const std::filesystem::path& final_path, int fd, const SourceIdentity& first);
// `path` lies inside the data root's staging folder, reached without links, and resolves to itself.
Status check_staging_path(const storage_location::ManagedRoots& roots, const std::filesystem::path& path);
// Conflict "Import never takes over an existing artifact or namespace" when anything is at `path`.
Status check_target_absent(const std::filesystem::path& path);

}  // namespace vlm::imports
