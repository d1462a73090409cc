/*
 * Hashes publication previews by streaming domain, separator and JSON array into one DigestSink.
 * The public functions differ in their domain text and in the callback that writes the array's
 * elements; publication_digest adds the brackets and finishes the hash. Element order and the
 * handling of absent values are part of the hashed bytes, so changing either changes the resulting
 * digests.
 */
#include "games/plugin_publish/digest.hpp"

#include "core/util/digest.hpp"

namespace vlm::plugin_publish {
namespace {

constexpr char kDomainSeparator = '\0';

// An absent value still takes its place as null. Leaving it out would shift later elements, and a
// lone original_version could hash like a lone remote_version of the same text.
template <class T>
void write_optional(json::detail::Writer& writer, const std::optional<T>& value) {
  if (value) {
    json::detail::write_value(writer, *value);
  } else {
    writer.null();
  }
}

// Writes seven elements without brackets, so the first form can use them as its whole array and
// the second form as a nested one.
void write_manager_first_form(json::detail::Writer& writer, const records::ManagerPublicationPreview& preview) {
  json::detail::write_value(writer, preview.source);
  json::detail::write_value(writer, preview.target);
  writer.string(preview.slug);
  writer.string(preview.version);
  json::detail::write_value(writer, preview.tags);
  json::detail::write_value(writer, preview.files);
  writer.string(preview.destination);
}

}  // namespace

std::string publication_digest(std::string_view domain, const DigestElements& elements) {
  json::detail::DigestSink sink;
  sink.append(domain);
  // The length is given explicitly because a zero byte read as a C string would count as empty.
  sink.append(std::string_view(&kDomainSeparator, 1));
  json::detail::Writer writer(sink);
  writer.begin_array();
  elements(writer);
  writer.end_array();
  return util::hex_encode(sink.finish());
}

std::string plugin_publication_digest(const records::PublicationSource& source, const records::PublicPackage& package) {
  return publication_digest(kPluginPublicationDomain, [&](json::detail::Writer& writer) {
    json::detail::write_value(writer, source);
    json::detail::write_value(writer, package);
  });
}

std::string manager_publication_digest_v1(const records::ManagerPublicationPreview& preview) {
  return publication_digest(kManagerPublicationDomainV1,
                            [&](json::detail::Writer& writer) { write_manager_first_form(writer, preview); });
}

std::string manager_publication_digest_v2(const records::ManagerPublicationPreview& preview) {
  return publication_digest(kManagerPublicationDomainV2, [&](json::detail::Writer& writer) {
    // Opens an inner array within the one publication_digest already opened, giving [[source, ...,
    // destination], listing, ...].
    writer.begin_array();
    write_manager_first_form(writer, preview);
    writer.end_array();
    write_optional(writer, preview.listing);
    write_optional(writer, preview.original_version);
    write_optional(writer, preview.remote_version);
    write_optional(writer, preview.snapshot);
  });
}

}  // namespace vlm::plugin_publish
