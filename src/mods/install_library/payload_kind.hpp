// Whether a library payload is an archive at all. Reads the payload's first bytes or its kind.
#pragma once

#include "core/error/app_error.hpp"
#include "mods/install_library/library_entry.hpp"

namespace vlm::install_library {

// A ".pak" payload counts only when it begins with a ZIP header ("PK" 3 4, or the empty form
// "PK" 5 6); any other payload when the archive layer recognises its kind.
Result<bool> is_library_payload_archive(const LibraryInstallEntry& entry);

}  // namespace vlm::install_library
