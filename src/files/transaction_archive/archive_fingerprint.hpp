// Fingerprints of what an archive entry packs or produced: one regular file, or a whole folder
// tree under the archive limits and name rules, optionally copied at the same time into a staging
// folder under a disk-space budget and under the size the user reviewed. Nothing read is trusted:
// every folder is reopened by identity and every file checked again after it was read, and a
// change while the walk runs fails it. The program's end stops a read or a copy at its next chunk
// or entry (Cancelled), leaving what it wrote. Reads (and with a copy writes) the disk; blocking;
// holds no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/safe_fs/held_directory.hpp"
#include "records/file_plan.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::transaction_archive {

// A tree holds at most this many entries (the root not counted), paths of at most this many
// components, and at most this much path text (each path, its lower-case form and 128 bytes).
inline constexpr std::uint64_t kMaxTreeEntries = 100'000;
inline constexpr std::size_t kMaxTreeDepth = 128;
inline constexpr std::uint64_t kTreeMetadataBudget = 67'108'864;
inline constexpr std::uint64_t kTreeEntryMetadataCost = 128;
// Every copied entry costs this much disk beyond its content.
inline constexpr std::uint64_t kCopiedEntryDiskCost = 4'096;
// Free space is measured again after this much was written.
inline constexpr std::uint64_t kSpaceRecheckInterval = 33'554'432;
inline constexpr std::size_t kFileReadChunk = 65'536;

// One copy's budget, updated in place as files and folders are written.
struct ArchiveCopyBudget {
  safe_fs::HeldDirectory destination;    // where the tree is recreated
  std::string space_path;                // a folder on the destination volume, for free-space measures
  std::uint64_t remaining = 0;           // bytes that may still be written
  std::uint64_t until_recheck = 0;       // bytes before free space is measured again
  std::uint64_t expected_remaining = 0;  // file content still allowed by the reviewed size
};

// Kind "file", the size and the SHA-256 of a regular file with one link. With a budget the bytes
// hashed are written to `destination` (an open new file), which is flushed before success.
Result<records::Fingerprint> fingerprint_archive_file(std::string_view path, ArchiveCopyBudget* budget = nullptr,
                                                      int destination = -1);

// Kind "dir", the sum of the file sizes and the digest of the tree listing of the folder
// `scan_root`. `logical_root` is where the tree belongs in the plan: below the data root's
// downloads or staging folder, unfinished (".part") and quarantined (".rejected") names are
// refused. With a budget the tree is recreated inside the budget's destination.
Result<records::Fingerprint> fingerprint_archive_tree(const storage_location::ManagedRoots& roots,
                                                      std::string_view scan_root, std::string_view logical_root,
                                                      ArchiveCopyBudget* budget = nullptr);

}  // namespace vlm::transaction_archive
