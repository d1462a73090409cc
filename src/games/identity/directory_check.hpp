// The two local operations online identity rests on: whether a folder may be examined as a game
// root at all (never a link, a file-system root, the manager's own data, or a system, profile or
// credential folder), and the fingerprint of its top level with the name signals shown to the
// user. Reads folder metadata only: no file contents, no network, no writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::game_identity {

inline constexpr std::size_t kMaxDirectoryPathBytes = 4096;
inline constexpr std::size_t kMaxFingerprintEntries = 512;
inline constexpr std::size_t kMaxEntryNameBytes = 512;
inline constexpr std::size_t kMaxSignals = 32;

inline constexpr std::string_view kDirectoryChangedDuringScanText = "Directory changed during identity scan";

struct DirectoryFingerprint {
  std::string root_path;
  std::string fingerprint;  // 64 lower-case hexadecimal digits
  std::vector<std::string> signals;
};

// Characters that make a name unsafe to show or store: controls, soft hyphen, invisible joiners
// and separators, direction controls and the byte-order mark.
bool is_refused_name_char(char32_t c);

// The canonical folder, or the first rule it breaks (Invalid; Io for file-system failures).
Result<std::string> validate_game_directory(const storage_location::ManagedRoots& roots, std::string_view directory);

// The folder's fingerprint over its own metadata and that of its direct children (links skipped),
// checked again after the listing so a folder that changes meanwhile is reported, not hashed.
Result<DirectoryFingerprint> fingerprint_game_directory(const storage_location::ManagedRoots& roots,
                                                        std::string_view directory);

}  // namespace vlm::game_identity
