// The extracted, verified copy of a library archive that library installs copy from: one folder
// per payload SHA-256 under the entry's cache base, made by extracting into a fresh build folder
// and renaming it into place only once every file was verified, and verified again file by file
// at every use. Reads and writes below the cache base; the caller holds the file-transaction lock
// (the sweep of a crashed build folder relies on it).
#pragma once

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/archive/catalog.hpp"
#include "mods/install_library/library_entry.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::install_library {

// What the inspection verified of an archive: its entries in catalogue order, the SHA-256 of each
// file by its relative path ("/" separators), and the number of files.
struct VerifiedArchiveListing {
  std::vector<archive::ArchiveEntry> entries;
  std::map<std::string, std::string> file_sha256;
  std::uint64_t file_count = 0;
};

// Absolute path of each verified file -> its SHA-256.
using VerifiedFiles = std::map<std::filesystem::path, std::string>;

// The name prefix of build folders.
inline constexpr std::string_view kBuildFolderPrefix = ".build_";

// Conflict "暂存载荷目录已变化".
AppError staging_payload_changed_error();

// The payload cache folder of the entry, ready and verified. `cancel`, or the program's end, stops
// the build or the check at its next file or chunk (Cancelled).
Result<VerifiedFiles> ensure_library_payload_cache(const storage_location::ManagedRoots& roots,
                                                   const LibraryInstallEntry& entry, const VerifiedArchiveListing& listing,
                                                   std::stop_token cancel);

// Every file and folder of `directory` is one the listing verifies, with its size and SHA-256, and
// nothing the listing names is missing. Links count as unverified files.
Result<VerifiedFiles> verify_payload_directory(const std::filesystem::path& directory, const VerifiedArchiveListing& listing,
                                               std::stop_token cancel);

}  // namespace vlm::install_library
