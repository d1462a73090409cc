// Modrinth: search, resolve and version lists over its public API.
#include <nlohmann/json.hpp>
#include <set>

#include "web/sources/dependency_graph.hpp"
#include "web/sources/field_rules.hpp"
#include "web/sources/site_operations.hpp"
#include "web/sources/source_sites.hpp"
#include "web/sources/source_url.hpp"
#include "web/sources/version_text.hpp"

namespace vlm::sources::sites {
namespace {

using nlohmann::json;
using records::SourceState;

constexpr std::string_view kMinecraft = "minecraft";
constexpr std::string_view kOnlyMinecraftText = "Modrinth 仅支持 Minecraft 项目";
constexpr std::string_view kNoVersionMatchText =
    "没有符合所请求的项目或版本 ID，以及游戏版本和加载器筛选条件的 Modrinth 文件";
constexpr std::string_view kMetadataText = "来源版本元数据格式无效";

std::string project_page(std::string_view project_id) {
  return SourceUrl(kModrinthSiteHost).fixed("/mod").segment(project_id).text();
}

// No game ID counts as Minecraft. The comparison is exact, so "Minecraft" with a capital letter is
// refused.
bool wrong_game(const std::optional<std::string>& game_id) { return game_id && *game_id != kMinecraft; }

// The compact JSON array text of one value, as the API takes its filters.
std::string one_value_array(const std::string& value) { return json::array({value}).dump(); }

// A missing or non-array list holds nothing, and entries that are not text are passed over. The
// is_string test must come first, because get_ref throws on another type.
bool list_holds(const json& version, std::string_view key, const std::string& wanted) {
  const auto* list = member(version, key);
  if (!list || !list->is_array()) return false;
  return std::ranges::any_of(*list,
                             [&](const json& e) { return e.is_string() && e.get_ref<const std::string&>() == wanted; });
}

// An unset filter accepts everything, and filters that are set must all hold. Entries are compared
// whole, so "1.20" does not accept a version that lists only "1.20.1".
bool version_matches_filters(const json& version, const std::optional<std::string>& game_version,
                             const std::optional<std::string>& loader) {
  if (game_version && !list_holds(version, "game_versions", *game_version)) return false;
  if (loader && !list_holds(version, "loaders", *loader)) return false;
  return true;
}

// Asks for the project's versions in one request without paging; both callers test the filters
// again on the reply. A loader of "fabric" is handed to the query as ["fabric"]. A reply that is
// not an array is refused here, so callers can loop over it as a list of versions.
Result<json> fetch_modrinth_project_versions(const SourceProvider& provider, const std::string& project_id,
                                             const std::optional<std::string>& game_version,
                                             const std::optional<std::string>& loader, std::stop_token stop) {
  SourceUrl url(kModrinthApiHost);
  url.fixed("/v2/project").segment(project_id).fixed("/version");
  if (game_version) url.query("game_versions", one_value_array(*game_version));
  if (loader) url.query("loaders", one_value_array(*loader));
  auto reply = provider.get(url.text(), stop);
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->is_array()) return fail(AppError::other(std::string(kListFormatText)));
  return reply;
}

Result<FileHashes> read_modrinth_file_hashes(const json& file) {
  FileHashes hashes;
  const auto* value = member(file, "hashes");
  // Missing or null hashes are allowed and leave both slots as they were, while a value of the
  // wrong type is an error.
  if (!value || value->is_null()) return hashes;
  if (!value->is_object()) return fail(AppError::invalid("来源 hashes 格式无效"));
  // Pairs each JSON key with the slot it fills, so reading another digest takes one more pair.
  for (auto [key, slot] : {std::pair{"sha512", &hashes.sha512}, std::pair{"sha1", &hashes.sha1}}) {
    const auto* digest = member(*value, key);
    if (!digest || digest->is_null()) continue;
    if (!digest->is_string()) return fail(AppError::invalid("来源 hash 必须是十六进制字符串"));
    *slot = digest->get<std::string>();
  }
  return hashes;
}

// Gives nullopt when there is no array or it has more than kMaxDependencyEntries entries. A list
// that is too long is dropped whole, not cut, so part of the dependencies is not taken for all of
// them.
std::optional<std::vector<records::ModDependency>> read_modrinth_dependencies(const json& version) {
  const auto* list = member(version, "dependencies");
  if (!list || !list->is_array() || list->size() > kMaxDependencyEntries) return std::nullopt;
  return read_dependency_declarations(version, kMaxDependencyEntries);
}

// Stops at the first bad field, and list_modrinth_versions then fails as a whole. The texts are
// moved into the result only after every check has passed.
Result<records::ModVersion> parse_modrinth_version(const json& version, const std::string& version_id) {
  records::ModVersion out;
  out.version_id = version_id;
  const auto* type = member(version, "version_type");
  const std::string type_text = type && type->is_string() ? type->get<std::string>() : "";
  if (type_text == "release") {
    out.release_channel = records::ReleaseChannel::Release;
  } else if (type_text == "beta") {
    out.release_channel = records::ReleaseChannel::Beta;
  } else if (type_text == "alpha") {
    out.release_channel = records::ReleaseChannel::Alpha;
  } else {
    // A missing or non-text version_type became "" above and ends here like an unknown word; no
    // channel is assumed for it.
    return fail(AppError::other("来源版本发布频道未知"));
  }
  auto date = check_version_text(member(version, "date_published"), 64, kMetadataText);
  if (!date) return fail(std::move(date.error()));
  auto published = rewrite_rfc3339(*date);
  if (!published) return fail(AppError::other("来源版本发布日期无效"));
  out.published_at = std::move(*published);
  auto number = check_version_text(member(version, "version_number"), 128, kMetadataText);
  if (!number) return fail(std::move(number.error()));
  auto name = check_version_text(member(version, "name"), 256, kMetadataText);
  if (!name) return fail(std::move(name.error()));
  auto game_versions = check_version_text_list(member(version, "game_versions"), 512);
  if (!game_versions) return fail(std::move(game_versions.error()));
  auto loaders = check_version_text_list(member(version, "loaders"), 32);
  if (!loaders) return fail(std::move(loaders.error()));
  out.version = std::move(*number);
  out.name = std::move(*name);
  out.game_versions = std::move(*game_versions);
  out.loaders = std::move(*loaders);
  return out;
}

// Turns an absent or non-text ID into "", so comparing it with a requested, non-empty ID is a
// plain mismatch and not an error.
std::string text_or_empty(const json& object, std::string_view key) {
  const auto* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

Result<ModSearchResult> search_modrinth(const SourceProvider& p, const SearchQuery& q, std::stop_token stop) {
  if (wrong_game(q.game_ids.modrinth)) {
    // Another game is a successful answer with no mods and one status, given before any request is
    // sent.
    return ModSearchResult{{}, {source_status(p.id(), SourceState::Unsupported, kOnlyMinecraftText)}};
  }
  // Modrinth joins the outer array with AND and each inner array with OR, so every condition gets
  // an inner array of its own. Loader fabric and version 1.20.1 give
  // [["project_type:mod"],["categories:fabric"],["versions:1.20.1"]].
  json facets = json::array({json::array({"project_type:mod"})});
  if (q.loader) {
    // Checked before it is joined to the prefix, since the text becomes part of the facet
    // expression.
    if (auto ok = check_source_identifier(*q.loader); !ok) return fail(std::move(ok.error()));
    facets.push_back(json::array({"categories:" + *q.loader}));
  }
  if (q.game_version) {
    if (auto ok = check_source_identifier(*q.game_version); !ok) return fail(std::move(ok.error()));
    facets.push_back(json::array({"versions:" + *q.game_version}));
  }
  auto url = SourceUrl(kModrinthApiHost)
                 .fixed("/v2/search")
                 .query("query", q.query)
                 .query("offset", std::to_string(q.offset))
                 .query("limit", std::to_string(q.limit))
                 .query("facets", facets.dump())
                 .text();
  auto reply = p.get(std::move(url), stop);
  if (!reply) return fail(std::move(reply.error()));
  auto hits = required_array(*reply, "hits");
  if (!hits) return fail(std::move(hits.error()));
  ModSearchResult result;
  // One hit without a project ID or title, or with an ID that fails the check, fails the whole
  // search, and search_mod_sources then reports Modrinth as unavailable.
  for (const auto& element : **hits) {
    auto project_id = required_text(element, "project_id");
    if (!project_id) return fail(std::move(project_id.error()));
    auto title = required_text(element, "title");
    if (!title) return fail(std::move(title.error()));
    if (auto ok = check_source_identifier(*project_id); !ok) return fail(std::move(ok.error()));
    records::ModSearchHit hit;
    hit.source_id = std::string(p.id());
    hit.project_id = *project_id;
    hit.game_id = std::string(kMinecraft);
    hit.name = std::move(*title);
    hit.summary = optional_text(element, "description").value_or("");
    hit.author = optional_text(element, "author");
    hit.homepage_url = project_page(*project_id);
    hit.icon_url = optional_url(element, "icon_url");
    hit.downloads = optional_count(element, "downloads");
    result.mods.push_back(std::move(hit));
  }
  result.sources.push_back(p.status());
  return result;
}

Result<ModResolution> resolve_modrinth(const SourceProvider& p, const ResolveRequest& r, std::stop_token stop) {
  if (wrong_game(r.game_id)) return resolution_without_file(p, SourceState::Unsupported, kOnlyMinecraftText);
  // At least one of the two IDs must be given, and each one given is checked before it goes into a
  // request path.
  if (!r.project_id.empty()) {
    if (auto ok = validate_source_id(r.project_id); !ok) return fail(std::move(ok.error()));
  } else if (!r.version_id) {
    return fail(AppError::invalid("需要 Modrinth 项目 ID 或精确版本 ID"));
  }
  if (r.version_id) {
    if (auto ok = validate_source_id(*r.version_id); !ok) return fail(std::move(ok.error()));
  }
  json candidates;
  if (r.version_id) {
    auto reply = p.get(SourceUrl(kModrinthApiHost).fixed("/v2/version").segment(*r.version_id).text(), stop);
    if (!reply) return fail(std::move(reply.error()));
    // Wrapped in an array so that both ways of fetching share the loop below. This request carries
    // no filters, so the loop is where an exact version that lists only forge is refused when the
    // loader asked for is fabric.
    candidates = json::array({std::move(*reply)});
  } else {
    auto reply = fetch_modrinth_project_versions(p, r.project_id, r.game_version, r.loader, stop);
    if (!reply) return fail(std::move(reply.error()));
    candidates = std::move(*reply);
  }
  // Points into candidates, which must stay unchanged until the dependencies are read at the end.
  // The first match wins, so the order of the reply decides; nothing is sorted here.
  const json* picked = nullptr;
  for (const auto& version : candidates) {
    if (!r.project_id.empty() && text_or_empty(version, "project_id") != r.project_id) continue;
    if (r.version_id && text_or_empty(version, "id") != *r.version_id) continue;
    if (!version_matches_filters(version, r.game_version, r.loader)) continue;
    picked = &version;
    break;
  }
  if (!picked) return fail(AppError::not_found(std::string(kNoVersionMatchText)));
  // The loop compared only the IDs named in the request; with just a project ID, the version ID is
  // looked at here for the first time. Both are checked before they go into the page link and the
  // resolved file.
  const std::string project_id = text_or_empty(*picked, "project_id");
  const std::string version_id = text_or_empty(*picked, "id");
  if (!is_modrinth_id(project_id) || !is_modrinth_id(version_id)) {
    return fail(AppError::invalid(std::string(kModrinthIdText)));
  }
  auto files = required_array(*picked, "files");
  if (!files) return fail(std::move(files.error()));
  // The empty case must end here, because element 0 is read next and the const index operator does
  // not check its range.
  if ((*files)->empty()) return fail(AppError::not_found("版本没有文件"));
  // Starts with the first file and changes to the first one whose primary is the boolean true. Of
  // a.jar and a primary b.jar, b.jar is taken; with no primary, a.jar stays.
  const json* file = &(**files)[0];
  for (const auto& candidate : **files) {
    if (const auto* primary = member(candidate, "primary"); primary && *primary == true) {
      file = &candidate;
      break;
    }
  }
  auto name = required_text(*picked, "name");
  if (!name) return fail(std::move(name.error()));
  auto number = required_text(*picked, "version_number");
  if (!number) return fail(std::move(number.error()));
  auto filename = required_text(*file, "filename");
  if (!filename) return fail(std::move(filename.error()));
  auto address = required_text(*file, "url");
  if (!address) return fail(std::move(address.error()));
  ResolvedFile resolved;
  resolved.size = optional_count(*file, "size");
  auto hashes = read_modrinth_file_hashes(*file);
  if (!hashes) return fail(std::move(hashes.error()));
  resolved.source_id = std::string(p.id());
  resolved.project_id = project_id;
  resolved.version_id = version_id;
  resolved.name = std::move(*name);
  resolved.version = std::move(*number);
  resolved.url = std::move(*address);
  resolved.filename = std::move(*filename);
  resolved.hashes = std::move(*hashes);
  resolved.homepage_url = project_page(project_id);
  auto done = complete_resolution(p, std::move(resolved));
  if (!done) return fail(std::move(done.error()));
  // Added last because complete_resolution builds the answer from the file alone. An unusable
  // dependency list leaves this field empty and does not fail the resolve.
  done->dependencies = read_modrinth_dependencies(*picked);
  return done;
}

Result<ModVersionList> list_modrinth_versions(const SourceProvider& p, const VersionListRequest& r, std::stop_token stop) {
  if (wrong_game(r.game_id)) {
    return ModVersionList{source_status(p.id(), SourceState::Unsupported, kOnlyMinecraftText), {}, false};
  }
  if (auto ok = validate_source_id(r.project_id); !ok) return fail(std::move(ok.error()));
  auto reply = fetch_modrinth_project_versions(p, r.project_id, r.game_version, r.loader, stop);
  if (!reply) return fail(std::move(reply.error()));
  ModVersionList out{p.status(), {}, false};
  // Holds every distinct matching ID met so far, those skipped by the offset included, so its size
  // is the current position in the filtered list.
  std::set<std::string> seen;
  for (const auto& version : *reply) {
    if (text_or_empty(version, "project_id") != r.project_id) continue;
    if (!version_matches_filters(version, r.game_version, r.loader)) continue;
    // A version without a files array fails the list; one with an empty array is left out and
    // takes no place in the paging.
    auto files = required_array(version, "files");
    if (!files) return fail(std::move(files.error()));
    if ((*files)->empty()) continue;
    const std::string id = text_or_empty(version, "id");
    if (!is_modrinth_id(id)) return fail(AppError::invalid(std::string(kModrinthIdText)));
    // A repeated ID is dropped before it counts, so duplicates shift neither the offset nor the
    // page.
    if (!seen.insert(id).second) continue;
    // With offset 20 and limit 10, the first 20 distinct IDs stop here and the 21st is the first
    // one listed.
    if (seen.size() <= r.offset) continue;
    // Tested only when a further match turns up: in the same example the 31st sets has_more, while
    // a list of exactly 30 ends with it false.
    if (out.versions.size() >= r.limit) {
      out.has_more = true;
      break;
    }
    // Parsed only once the version belongs to this page, so bad metadata in a version on another
    // page does not fail this one.
    auto parsed = parse_modrinth_version(version, id);
    if (!parsed) return fail(std::move(parsed.error()));
    out.versions.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace vlm::sources::sites
