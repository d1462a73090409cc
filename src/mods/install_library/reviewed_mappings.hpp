// The per-file mappings a user reviewed for a library install (and the ones an automatic FOMOD
// selection produced): each source is what the library really holds, nothing repeats, and the
// list stays inside its metadata budget. Pure, apart from the archive test of a payload that a
// native program name would install whole.
#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error/app_error.hpp"
#include "mods/install_library/library_entry.hpp"
#include "mods/installs/archive_rules.hpp"
#include "records/library_request.hpp"

namespace vlm::install_library {

// Destination (relative to the install root) -> source: the archive member's path, or for a single
// file the entry's original file name. In byte order of the destination.
using CheckedMappings = std::map<std::string, std::string>;

// `members` are the installable members of the verified listing (archive sources only).
Result<CheckedMappings> validate_reviewed_mappings(const LibraryInstallEntry& entry, bool archive_source,
                                                   const std::optional<installs::MemberPaths>& members,
                                                   const std::vector<records::ManualMapping>& mappings,
                                                   std::stop_token cancel);

// Refuses to install an archive payload under a native program name (".exe", ".dll", ...).
Status refuse_archive_as_native_file(const LibraryInstallEntry& entry, std::string_view destination);

}  // namespace vlm::install_library
