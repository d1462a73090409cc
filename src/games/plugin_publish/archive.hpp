// The publication archive of an adapter package: a ZIP of the two files, stored uncompressed with a
// fixed time stamp and fixed attributes, so the same files always give the same bytes (its
// SHA-256 is part of the preview the user consents to). Built in memory; touches nothing else.
#pragma once

#include <string>

#include "core/error/app_error.hpp"
#include "records/publication.hpp"

namespace vlm::plugin_publish {

// Bytes the archive adds to the two texts: two local headers, two central headers and the end
// record, each name written twice.
inline constexpr std::size_t kArchiveOverheadBytes = 214;

// The archive of adapter.json then SKILL.md, each refused (Invalid "Publication file name, size
// or digest is invalid") unless its name, size and SHA-256 fit its text.
Result<std::string> write_publication_archive(const records::PublicationFiles& files);

}  // namespace vlm::plugin_publish
