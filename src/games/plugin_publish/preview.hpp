// The preview of an adapter package publication: the package with its listing, files and archive,
// where it comes from, and the digest the user consents to. A pure function of its inputs, so a
// stored preview can be rebuilt and compared; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/plugin_publish/listing.hpp"
#include "records/publication.hpp"

namespace vlm::plugin_publish {

inline constexpr std::string_view kArchiveContentType = "application/zip";
inline constexpr std::string_view kPublishedWorkStatus = "published";

struct BuiltPublication {
  records::PublicationPreview preview;
  std::string archive;
};

// The listing checked, the two texts parsed as the slug's package, the archive written and the
// package filled; the digest over [source, package]. The destination is the maker platform's MCP
// endpoint. The first failure.
Result<BuiltPublication> build_plugin_publication(const records::PublicationSource& source, std::string_view slug,
                                                  const records::PublicationFiles& files, const PackageListing& listing);

}  // namespace vlm::plugin_publish
