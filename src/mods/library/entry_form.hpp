// The form in which a library entry is shown to the model (by the tools that file received
// downloads and the install tools): the seventeen fields of the entry that tell what the archive
// is and where it came from, every one always present, absent values as null. Never the entry's
// SHA-512, state or category. Pure.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "mods/library/entry.hpp"

namespace vlm::mod_library {

// A JSON value, so its members come in ascending key order when written.
nlohmann::json serialize_download_record(const LibraryEntry& entry);

}  // namespace vlm::mod_library
