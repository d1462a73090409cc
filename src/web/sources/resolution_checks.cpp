// The frame every resolve ends in: the final checks of a found file, or a resolution without one.
#include "web/sources/reply_checks.hpp"
#include "web/sources/site_operations.hpp"

namespace vlm::sources {

Result<ModResolution> complete_resolution(const SourceProvider& provider, ResolvedFile file) {
  if (auto ok = parse_source_hash_hex(file.hashes); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_source_url(file.url); !ok) return fail(std::move(ok.error()));
  if (file.homepage_url && !check_source_url(*file.homepage_url)) file.homepage_url.reset();
  ModResolution out;
  out.status = provider.status();
  out.homepage_url = file.homepage_url;
  out.file = std::move(file);
  return out;
}

ModResolution resolution_without_file(const SourceProvider& provider, records::SourceState state, std::string_view message,
                                      std::optional<std::string> homepage) {
  return ModResolution{std::nullopt, source_status(provider.id(), state, message), std::move(homepage), std::nullopt};
}

}  // namespace vlm::sources
