/*
 * Routes each request for a mod source by the provider's id to a site function, after checking
 * limits, filters and keys. The free functions find or select providers in a registry and call
 * them; a site function can send through the provider's get and post_json, which add the key
 * headers in one place. A search runs its sources on separate threads and merges their answers on
 * the calling thread. A resolved file is then recorded in the store, viewed without its download
 * address and finally taken with it.
 */
#include "web/sources/mod_source.hpp"

#include <future>
#include <nlohmann/json.hpp>

#include "core/logging/guarded.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/unicode_text.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "web/sources/dependency_graph.hpp"
#include "web/sources/field_rules.hpp"
#include "web/sources/site_operations.hpp"

namespace vlm::sources {
namespace {

using records::SourceState;
using records::SourceStatus;

constexpr std::uint32_t kMaxSearchLimit = 100;
constexpr std::uint64_t kMaxVersionLimit = 50;

// Decides only what a missing key does: these three degrade without one, while other ids carry on.
// An invalid key degrades a source whatever its id.
bool key_is_needed(std::string_view id) { return id == "curseforge" || id == "nexus" || id == "oruvo"; }

}  // namespace

Result<std::optional<std::string>> parse_source_key_header(std::optional<std::string> stored) {
  if (!stored || util::trim_white_space(*stored).empty()) return std::optional<std::string>();
  // Read as unsigned char because a UTF-8 byte such as 0xe6 is negative where char is signed and
  // would fall below 0x20. The key is not trimmed, so "abc" followed by a line feed is rejected
  // for its 0x0a, not shortened.
  for (unsigned char c : *stored) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(AppError::invalid(std::string(kSourceKeyFormatText)));
  }
  return std::move(stored);
}

// Turns the parse result into a kind and cannot fail, so a malformed key switches off its own
// source and does not stop the registry from being built. Key text is kept only for Configured.
SourceKey classify_source_key(std::optional<std::string> stored) {
  auto parsed = parse_source_key_header(std::move(stored));
  if (!parsed) return SourceKey{SourceKeyKind::Invalid, {}};
  if (!*parsed) return SourceKey{SourceKeyKind::Missing, {}};
  return SourceKey{SourceKeyKind::Configured, std::move(**parsed)};
}

SourceStatus source_status(std::string_view source_id, SourceState state, std::string_view message) {
  return SourceStatus{std::string(source_id), state, std::string(message)};
}

SourceProvider::SourceProvider(std::string_view id, std::shared_ptr<const SourceHttpClient> client, SourceKey key)
    : id_(id), client_(std::move(client)), key_(std::move(key)) {}

// Worked out from the id and key alone, without a request. Nexus and Oruvo are Limited at best;
// CurseForge with a key and the sources that need none reach the last line.
SourceStatus SourceProvider::status() const {
  if (key_.kind == SourceKeyKind::Invalid) return source_status(id_, SourceState::InvalidKey, kInvalidKeyText);
  const bool missing = key_.kind == SourceKeyKind::Missing;
  if (id_ == "oruvo") {
    return missing ? source_status(id_, SourceState::MissingKey, kMissingKeyText)
                   : source_status(id_, SourceState::Limited, kOruvoLimitedText);
  }
  if (id_ == "nexus") {
    return missing ? source_status(id_, SourceState::MissingKey, kMissingKeyText)
                   : source_status(id_, SourceState::Limited, kNexusLimitedText);
  }
  if (id_ == "curseforge" && missing) return source_status(id_, SourceState::MissingKey, kMissingKeyText);
  return source_status(id_, SourceState::Available, kAvailableText);
}

// Must agree with status(), which supplies the text of a degraded answer. An id added to
// key_is_needed also needs a MissingKey branch there, or a source that sends nothing would call
// itself Available.
bool SourceProvider::degraded() const {
  return key_.kind == SourceKeyKind::Invalid || (key_.kind == SourceKeyKind::Missing && key_is_needed(id_));
}

Result<nlohmann::json> SourceProvider::get(std::string url, std::stop_token stop) const {
  auto request = apply_source_request_headers(*client_, id_, key_, std::move(url));
  return send_source_request(request, stop);
}

Result<nlohmann::json> SourceProvider::post_json(std::string url, std::string body, std::stop_token stop) const {
  auto request = apply_source_request_headers(*client_, id_, key_, std::move(url));
  request.request.method = "POST";
  request.request.headers.add("Content-Type", "application/json");
  request.request.body = std::move(body);
  return send_source_request(request, stop);
}

Result<records::ModSearchResult> SourceProvider::search(const records::SearchQuery& query, std::stop_token stop) const {
  // A degraded source succeeds with no mods and its status, so the merged search shows the reason
  // and not a failed request.
  if (degraded()) return records::ModSearchResult{{}, {status()}};
  if (id_ == "modrinth") return sites::search_modrinth(*this, query, stop);
  if (id_ == "thunderstore") return sites::search_thunderstore(*this, query, stop);
  if (id_ == "curseforge") return sites::search_curseforge(*this, query, stop);
  if (id_ == "nexus") return sites::search_nexus(*this, query, stop);
  // Reached by every id not named above, so a new source needs its own branch here and in resolve.
  return sites::search_oruvo(*this, query, stop);
}

Result<ModResolution> SourceProvider::resolve(const records::ResolveRequest& request, std::stop_token stop) const {
  if (degraded()) return ModResolution{std::nullopt, status(), std::nullopt, std::nullopt};
  // Modrinth may pass with an empty project ID because a version ID alone can find its file;
  // resolve_modrinth checks that one of the two is given.
  if (id_ != "modrinth" && request.project_id.empty()) return fail(AppError::invalid("此来源需要项目 ID"));
  if (id_ == "modrinth") return sites::resolve_modrinth(*this, request, stop);
  if (id_ == "thunderstore") return sites::resolve_thunderstore(*this, request, stop);
  if (id_ == "curseforge") return sites::resolve_curseforge(*this, request, stop);
  if (id_ == "nexus") return sites::resolve_nexus(*this, request, stop);
  return sites::resolve_oruvo(*this, request, stop);
}

Result<records::ModVersionList> SourceProvider::list_versions(const records::VersionListRequest& request,
                                                              std::stop_token stop) const {
  if (id_ == "modrinth") return sites::list_modrinth_versions(*this, request, stop);
  if (id_ == "thunderstore") return sites::list_thunderstore_versions(*this, request, stop);
  // Answered as a success with an Unsupported status, whereas dependency_graph reports an
  // unsupported source as an error.
  return records::ModVersionList{source_status(id_, SourceState::Unsupported, "此来源暂不支持列出版本"), {}, false};
}

Result<records::DependencyGraph> SourceProvider::dependency_graph(const records::DependencyGraphRequest& request,
                                                                  std::stop_token stop) const {
  if (id_ != "modrinth") return fail(AppError::unsupported(std::string(kNoGraphText)));
  return resolve_modrinth_graph(*this, request, stop, graph_memory_budget());
}

Result<ModSourceRegistry> build_mod_source_registry(std::optional<std::string> curseforge, std::optional<std::string> nexus,
                                                    std::optional<std::string> oruvo) {
  auto client = build_source_http_client();
  if (!client) return fail(std::move(client.error()));
  // Each provider holds a share of the one client, so it lives until the last provider is gone,
  // even one kept after the registry was dropped.
  auto shared = std::make_shared<const SourceHttpClient>(std::move(*client));
  ModSourceRegistry registry;
  // The order of these calls becomes the order of merged search results.
  registry.push_back(std::make_shared<const SourceProvider>("modrinth", shared, SourceKey{}));
  registry.push_back(std::make_shared<const SourceProvider>("thunderstore", shared, SourceKey{}));
  registry.push_back(
      std::make_shared<const SourceProvider>("curseforge", shared, classify_source_key(std::move(curseforge))));
  registry.push_back(std::make_shared<const SourceProvider>("nexus", shared, classify_source_key(std::move(nexus))));
  registry.push_back(std::make_shared<const SourceProvider>("oruvo", shared, classify_source_key(std::move(oruvo))));
  return registry;
}

Result<ModSourceRegistry> load_source_credentials(const credentials::SecretService& secrets) {
  auto curseforge = secrets.get_secret("sources.curseforge");
  if (!curseforge) return fail(std::move(curseforge.error()));
  auto nexus = secrets.get_secret("sources.nexus");
  if (!nexus) return fail(std::move(nexus.error()));
  auto oruvo = secrets.get_secret("sources.oruvo");
  if (!oruvo) return fail(std::move(oruvo.error()));
  return build_mod_source_registry(std::move(*curseforge), std::move(*nexus), std::move(*oruvo));
}

Result<std::shared_ptr<const SourceProvider>> find_mod_source_by_id(const ModSourceRegistry& registry, std::string_view id) {
  for (const auto& provider : registry) {
    // Hands out a shared copy, so the provider may outlive the registry.
    if (provider->id() == id) return provider;
  }
  return fail(AppError::unsupported(std::string(kUnknownSourceText)));
}

Result<records::ModSearchResult> search_mod_sources(const ModSourceRegistry& registry, const records::SearchQuery& query,
                                                    std::stop_token stop) {
  // Refused before any thread starts. The limit goes to each source unchanged and the merged list
  // is not cut, so a limit of 20 over three sources can give 60 mods.
  if (query.limit < 1 || query.limit > kMaxSearchLimit) return fail(AppError::invalid(std::string(kSearchLimitText)));
  std::vector<std::shared_ptr<const SourceProvider>> selected;
  for (const auto& provider : registry) {
    // An empty list selects every provider. Walking the registry and not the query keeps the
    // registry's order and selects a source once even if its id is given twice.
    if (query.source_ids.empty() || std::ranges::find(query.source_ids, provider->id()) != query.source_ids.end()) {
      selected.push_back(provider);
    }
  }
  // Every selected source is asked at once; the slowest one decides how long the search takes.
  std::vector<std::future<Result<records::ModSearchResult>>> running;
  for (const auto& provider : selected) {
    // The lambda refers to an element of selected and to query, so selected must not change from
    // here on. Futures from std::async wait in their destructor, and running is declared after
    // selected, so on an early exit the threads end before the data they use goes away.
    running.push_back(std::async(std::launch::async, [&provider, &query, stop] {
      threads::name_this_thread("source search");
      return run_guarded("source search", [&] { return provider->search(query, stop); });
    }));
  }
  records::ModSearchResult merged;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    // Waits by index, not by who finishes first, which keeps the merged order stable. An exception
    // that escaped the lambda would be rethrown here and end the whole merge.
    auto result = running[i].get();
    if (!result) {
      merged.sources.push_back(source_status(selected[i]->id(), SourceState::Unavailable, kSourceFailedText));
      continue;
    }
    for (auto& hit : result->mods) merged.mods.push_back(std::move(hit));
    for (auto& status : result->sources) merged.sources.push_back(std::move(status));
  }
  // Checked once all threads have finished: sources that gave up because of the stop would
  // otherwise appear as Unavailable in a result that looks complete.
  if (util::job_stopping(stop)) return fail(AppError::cancelled());
  for (const auto& id : query.source_ids) {
    // Compared with kSourceIds, not the registry. This loop walks the query, so an unknown id
    // given twice gets two statuses.
    if (std::ranges::find(kSourceIds, std::string_view(id)) == std::end(kSourceIds)) {
      merged.sources.push_back(source_status(id, SourceState::Unsupported, kUnknownSourceStatusText));
    }
  }
  return merged;
}

Result<records::ModVersionList> list_mod_versions_checked(const ModSourceRegistry& registry,
                                                          const records::VersionListRequest& request, std::stop_token stop) {
  if (request.limit < 1 || request.limit > kMaxVersionLimit) {
    return fail(AppError::invalid(std::string(kVersionLimitText)));
  }
  for (const auto* filter : {&request.game_version, &request.loader}) {
    // The first star asks whether the filter is set, the second reaches its text; an unset filter
    // passes.
    if (*filter && !is_filter_text(**filter)) return fail(AppError::invalid(std::string(kFilterFormatText)));
  }
  auto provider = find_mod_source_by_id(registry, request.source_id);
  if (!provider) return fail(std::move(provider.error()));
  return (*provider)->list_versions(request, stop);
}

Result<ModResolution> resolve_mod_checked(const ModSourceRegistry& registry, const records::ResolveRequest& request,
                                          std::stop_token stop) {
  auto provider = find_mod_source_by_id(registry, request.source_id);
  if (!provider) return fail(std::move(provider.error()));
  return (*provider)->resolve(request, stop);
}

Result<records::DependencyGraph> run_modrinth_dependency_graph(const ModSourceRegistry& registry,
                                                               const records::DependencyGraphRequest& request,
                                                               std::stop_token stop) {
  if (util::job_stopping(stop)) return fail(AppError::cancelled());
  const auto id_error = [] { return fail(AppError::invalid(std::string(kModrinthIdText))); };
  // All IDs, filters and pins are checked before the provider is called, so a bad request sends
  // nothing. Game version and loader are not optional here, unlike in the version list.
  if (!is_modrinth_id(request.version_id)) return id_error();
  if (request.project_id && !is_modrinth_id(*request.project_id)) return id_error();
  if (!is_filter_text(request.game_version) || !is_filter_text(request.loader)) {
    return fail(AppError::invalid(std::string(kGraphFilterText)));
  }
  for (const auto& [project, version] : request.project_pins) {
    if (!is_modrinth_id(project) || !is_modrinth_id(version)) return id_error();
  }
  auto provider = find_mod_source_by_id(registry, "modrinth");
  if (!provider) return fail(std::move(provider.error()));
  return (*provider)->dependency_graph(request, stop);
}

// Copies field by field and leaves out file.url. A field added to ResolvedFile stays out of the
// public view until it is copied here.
records::DownloadResolution build_download_resolution(const ResolvedFile& file, std::string resolution_id) {
  records::DownloadResolution view;
  view.resolution_id = std::move(resolution_id);
  view.source_id = file.source_id;
  view.project_id = file.project_id;
  view.version_id = file.version_id;
  view.name = file.name;
  view.version = file.version;
  view.filename = file.filename;
  view.size = file.size;
  view.hashes = file.hashes;
  view.homepage_url = normalize_homepage_url(file.homepage_url);
  view.warnings = file.warnings;
  return view;
}

Result<records::ModResolutionView> record_download_resolution(DownloadResolutionStore& store,
                                                              std::optional<std::string> owner, ModResolution resolution) {
  records::ModResolutionView view{std::move(resolution.status), std::nullopt,
                                  normalize_homepage_url(resolution.homepage_url), std::move(resolution.dependencies)};
  if (!resolution.file) return view;
  // The store takes the file by move, yet the view can be built only once the store has given the
  // id, so a copy is made first.
  ResolvedFile copy = *resolution.file;
  auto id = store.record(std::move(owner), std::move(*resolution.file));
  // A store failure fails the whole call; the status and dependencies already moved into the view
  // are lost with it.
  if (!id) return fail(std::move(id.error()));
  view.download = build_download_resolution(copy, std::move(*id));
  return view;
}

Result<records::DownloadResolution> peek_download_resolution(DownloadResolutionStore& store, std::string_view id,
                                                             const std::optional<std::string>& owner) {
  auto file = store.peek(id, owner);
  if (!file) return fail(std::move(file.error()));
  return build_download_resolution(*file, std::string(id));
}

Result<ResolvedFile> take_download_resolution(DownloadResolutionStore& store, std::string_view id,
                                              const std::optional<std::string>& owner) {
  return store.take(id, owner);
}

}  // namespace vlm::sources
