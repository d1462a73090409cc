// Consent digests of publication previews: the lowercase hexadecimal SHA-256 of a domain text, one
// zero byte and the compact JSON array of what will be published (members in their record order,
// strings escaped only where JSON must). The JSON is written straight into the hash and never
// held. Pure; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "records/publication.hpp"

namespace vlm::plugin_publish {

inline constexpr std::string_view kPluginPublicationDomain = "vlm.plugin-publication.v1";
inline constexpr std::string_view kManagerPublicationDomainV1 = "vlm.manager-plugin-publication.v1";
inline constexpr std::string_view kManagerPublicationDomainV2 = "vlm.manager-plugin-publication.v2";

// Writes the array's elements, in order, into the writer it is given.
using DigestElements = std::function<void(json::detail::Writer&)>;

// The digest of `domain`, 0x00 and "[" + the elements + "]".
std::string publication_digest(std::string_view domain, const DigestElements& elements);

// An adapter package preview: [source, package] under "vlm.plugin-publication.v1".
std::string plugin_publication_digest(const records::PublicationSource& source, const records::PublicPackage& package);

// A manager plug-in preview in its first form: [source, target, slug, version, tags, files,
// destination] under "vlm.manager-plugin-publication.v1".
std::string manager_publication_digest_v1(const records::ManagerPublicationPreview& preview);
// Its second form: [the first-form array, listing or null, originalVersion or null, remoteVersion
// or null, snapshot] under "vlm.manager-plugin-publication.v2".
std::string manager_publication_digest_v2(const records::ManagerPublicationPreview& preview);

}  // namespace vlm::plugin_publish
