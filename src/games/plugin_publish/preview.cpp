/*
 * Runs the checks first and fills the package afterwards, so a failure returns before any preview
 * exists. The listing is validated, the texts are parsed under the slug, and the archive writer
 * confirms the files' names, sizes and digests. The consent digest comes last because it covers
 * the filled package.
 */
#include "games/plugin_publish/preview.hpp"

#include "core/util/digest.hpp"
#include "games/adapters/package.hpp"
#include "games/plugin_publish/archive.hpp"
#include "games/plugin_publish/digest.hpp"
#include "storage/mcp_presets/definitions.hpp"

namespace vlm::plugin_publish {

Result<BuiltPublication> build_plugin_publication(const records::PublicationSource& source, std::string_view slug,
                                                  const records::PublicationFiles& files, const PackageListing& listing) {
  if (auto ok = validate_publication_listing(listing); !ok) return fail(std::move(ok.error()));
  auto package = adapters::load_adapter_package(slug, files[0].text, files[1].text);
  if (!package) return fail(std::move(package.error()));
  auto archive = write_publication_archive(files);
  if (!archive) return fail(std::move(archive.error()));

  records::PublicPackage out;
  // An installed source leaves draft_id at its default.
  if (const auto* draft = std::get_if<records::DraftSource>(&source)) out.draft_id = draft->draft_id;
  out.slug = std::string(slug);
  // The version comes from the parsed adapter, not from the caller; slug "demo" at version 1.2.0
  // gives demo-1.2.0.zip below.
  out.version = package->adapter.version;
  out.title = listing.title;
  out.summary = listing.summary;
  out.description = listing.description;
  out.tags = listing.tags;
  out.game_ids = listing.game_ids;
  out.files = files;
  out.archive_name = out.slug + "-" + out.version + ".zip";
  out.archive_sha256 = util::hex_encode(util::sha256(*archive));
  out.archive_size = archive->size();
  out.content_type = std::string(kArchiveContentType);
  out.work_status = std::string(kPublishedWorkStatus);
  out.destination = std::string(mcp_presets::kMarrowickMcpUrl);

  // Needs every field of out in place, and must run before out is moved into the result.
  std::string digest = plugin_publication_digest(source, out);
  return BuiltPublication{records::PublicationPreview{std::move(out), source, std::move(digest)}, std::move(*archive)};
}

}  // namespace vlm::plugin_publish
