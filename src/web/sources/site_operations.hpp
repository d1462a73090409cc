// The per-site bodies of the source operations, one folder per site (modrinth/, thunderstore/,
// curseforge/, nexus/, oruvo/): how each site's requests are built and its replies read into the
// shared records. The common frames (key short-cuts, statuses, completion) are in the callers.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/source.hpp"
#include "web/sources/mod_source.hpp"

namespace vlm::sources {

// The final checks of every resolution that has a file: hash texts, the download address, the
// homepage (dropped when refused); the provider's status; no dependencies.
Result<ModResolution> complete_resolution(const SourceProvider& provider, ResolvedFile file);
ModResolution resolution_without_file(const SourceProvider& provider, records::SourceState state, std::string_view message,
                                      std::optional<std::string> homepage = std::nullopt);

}  // namespace vlm::sources

namespace vlm::sources::sites {

using records::ModSearchResult;
using records::ModVersionList;
using records::ResolveRequest;
using records::SearchQuery;
using records::VersionListRequest;

Result<ModSearchResult> search_modrinth(const SourceProvider& p, const SearchQuery& q, std::stop_token stop);
Result<ModSearchResult> search_thunderstore(const SourceProvider& p, const SearchQuery& q, std::stop_token stop);
Result<ModSearchResult> search_curseforge(const SourceProvider& p, const SearchQuery& q, std::stop_token stop);
Result<ModSearchResult> search_nexus(const SourceProvider& p, const SearchQuery& q, std::stop_token stop);
Result<ModSearchResult> search_oruvo(const SourceProvider& p, const SearchQuery& q, std::stop_token stop);

Result<ModResolution> resolve_modrinth(const SourceProvider& p, const ResolveRequest& r, std::stop_token stop);
Result<ModResolution> resolve_thunderstore(const SourceProvider& p, const ResolveRequest& r, std::stop_token stop);
Result<ModResolution> resolve_curseforge(const SourceProvider& p, const ResolveRequest& r, std::stop_token stop);
Result<ModResolution> resolve_nexus(const SourceProvider& p, const ResolveRequest& r, std::stop_token stop);
Result<ModResolution> resolve_oruvo(const SourceProvider& p, const ResolveRequest& r, std::stop_token stop);

Result<ModVersionList> list_modrinth_versions(const SourceProvider& p, const VersionListRequest& r, std::stop_token stop);
Result<ModVersionList> list_thunderstore_versions(const SourceProvider& p, const VersionListRequest& r,
                                                  std::stop_token stop);

}  // namespace vlm::sources::sites
