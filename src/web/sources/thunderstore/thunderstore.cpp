// Thunderstore: community listing search, package resolve and version pages.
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

// Must equal the number of entries the site puts on a page, since search and version listing both
// compute entry positions from it.
constexpr std::uint64_t kPageSize = 20;
constexpr std::string_view kNeedsCommunitySearchText = "需要 Thunderstore community 标识符，如 valheim";
constexpr std::string_view kNeedsCommunityText = "需要 Thunderstore community 标识符";
constexpr std::string_view kSearchStatusText = "公共 API；游戏版本/loader 不受此 API 筛选，需审查依赖兼容性";
constexpr std::string_view kProjectFormText = "Thunderstore project_id 应为 namespace/name";
constexpr std::string_view kMismatchText = "Thunderstore 返回的社区、项目或版本与请求不符";
constexpr std::string_view kPackageMismatchText = "Thunderstore 返回的社区或项目与请求不符";
constexpr std::string_view kDownloadMismatchText = "Thunderstore 下载路径与选中的项目或版本不符";
constexpr std::string_view kHashWarning = "来源未提供 SHA-256/SHA-512；请审查归档和依赖兼容性";
constexpr std::string_view kVersionMetadataText = "Thunderstore 版本元数据格式无效";
constexpr std::string_view kFilterStatusText = "Thunderstore 版本接口不提供游戏版本或加载器筛选；请人工核对兼容性";

// Community "valheim" with "Team" and "Lib" gives the path /c/valheim/p/Team/Lib/.
std::string package_page(std::string_view community, std::string_view ns, std::string_view name) {
  return SourceUrl(kThunderstoreHost).fixed("/c").segment(community).fixed("/p").segment(ns).segment(name).fixed("/").text();
}

// The address ends in a slash, which lets resolve append a version path straight to it.
SourceUrl listing_url(std::string_view community, std::string_view ns, std::string_view name) {
  SourceUrl url(kThunderstoreHost);
  url.fixed("/api/cyberstorm/listing").segment(community).segment(ns).segment(name).fixed("/");
  return url;
}

struct PackageName {
  std::string ns;
  std::string name;
};

// Cuts at the first slash only: "a/b/c" gives "a" and "b/c", and the identifier check then judges
// each part, empty ones included.
Result<PackageName> split_project(std::string_view project_id) {
  const auto slash = project_id.find('/');
  if (slash == std::string_view::npos) return fail(AppError::invalid(std::string(kProjectFormText)));
  auto ns = check_source_identifier(project_id.substr(0, slash));
  if (!ns) return fail(std::move(ns.error()));
  auto name = check_source_identifier(project_id.substr(slash + 1));
  if (!name) return fail(std::move(name.error()));
  return PackageName{std::move(*ns), std::move(*name)};
}

// Confirms that a reply is about the package asked for, by exact, case-sensitive comparison. A
// field that cannot be read gives its own error; a different value gives a conflict with the
// caller's text, since only resolve has a version to mention.
Status check_package_names(const json& reply, std::string_view community, const PackageName& package,
                           std::string_view mismatch) {
  for (auto [key, wanted] :
       {std::pair{"community_identifier", community}, std::pair{"namespace", std::string_view(package.ns)},
        std::pair{"name", std::string_view(package.name)}}) {
    auto text = required_text(reply, key);
    if (!text) return fail(std::move(text.error()));
    if (*text != wanted) return fail(AppError::conflict(std::string(mismatch)));
  }
  return {};
}

// An absent result means the dependencies are unknown, while an empty list means there are none.
// One unreadable or withdrawn entry discards the whole list, so that a partial list does not pass
// for a complete one.
std::optional<std::vector<records::ModDependency>> read_thunderstore_dependencies(const json& listing) {
  const auto* list = member(listing, "dependencies");
  if (!list || !list->is_array() || list->size() > kMaxDependencyEntries) return std::nullopt;
  std::vector<records::ModDependency> out;
  for (const auto& entry : *list) {
    // Only a real boolean with the bad value counts; an absent flag or one of another type does
    // not block the entry.
    const auto flag = [&](std::string_view key, bool bad) {
      const auto* v = member(entry, key);
      return v && v->is_boolean() && v->get<bool>() == bad;
    };
    if (flag("is_removed", true) || flag("is_unavailable", true) || flag("is_active", false)) return std::nullopt;
    std::string parts[3];
    int i = 0;
    for (const auto* key : {"namespace", "name", "version_number"}) {
      const auto* v = member(entry, key);
      if (!v || !v->is_string() || !check_source_identifier(v->get_ref<const std::string&>())) return std::nullopt;
      parts[i++] = v->get<std::string>();
    }
    // Joined in the same "namespace/name" form that split_project reads: "Team" and "Lib" become
    // "Team/Lib".
    out.push_back({records::DependencyType::Required, parts[0] + "/" + parts[1], parts[2], std::nullopt});
  }
  return out;
}

Result<records::ModVersion> parse_thunderstore_version(const json& version) {
  auto number = check_version_text(member(version, "version_number"), 128, kVersionMetadataText);
  if (!number) return fail(std::move(number.error()));
  // The number must also be a valid identifier, because it serves as the version id, which resolve
  // writes into a path and compares with the reply.
  if (auto ok = check_source_identifier(*number); !ok) return fail(std::move(ok.error()));
  auto created = check_version_text(member(version, "datetime_created"), 64, kVersionMetadataText);
  if (!created) return fail(std::move(created.error()));
  auto published = rewrite_rfc3339(*created);
  if (!published) return fail(AppError::other("Thunderstore 版本发布日期无效"));
  // The number fills the first three fields, as no separate id or title is read from the reply.
  // The channel is fixed to Release for the same reason.
  return records::ModVersion{*number, *number, *number, records::ReleaseChannel::Release, std::move(*published), {}, {}};
}

}  // namespace

Result<ModSearchResult> search_thunderstore(const SourceProvider& p, const SearchQuery& q, std::stop_token stop) {
  const auto& community_entry = q.game_ids.thunderstore;
  if (!community_entry) {
    // A missing community is reported as a source status, not as an error, and no request is sent.
    return ModSearchResult{{}, {source_status(p.id(), SourceState::NeedsConfiguration, kNeedsCommunitySearchText)}};
  }
  auto community = check_source_identifier(*community_entry);
  if (!community) return fail(std::move(community.error()));
  const std::uint64_t first_index = q.offset;
  // The range is inclusive and relies on a limit of at least 1. The offset is widened to 64 bits
  // before the addition, so a large offset does not overflow.
  const std::uint64_t last_index = std::uint64_t{q.offset} + q.limit - 1;
  ModSearchResult result;
  // Pages count from 0 here and from 1 in the request. Offset 30 with limit 20 covers entries 30
  // to 49, so pages 1 and 2 are fetched as page=2 and page=3.
  for (std::uint64_t page = first_index / kPageSize; page <= last_index / kPageSize; ++page) {
    auto url = SourceUrl(kThunderstoreHost)
                   .fixed("/api/cyberstorm/listing")
                   .segment(*community)
                   .fixed("/")
                   .query("q", q.query)
                   .query("page", std::to_string(page + 1))
                   .text();
    auto reply = p.get(std::move(url), stop);
    if (!reply) return fail(std::move(reply.error()));
    auto results = required_array(*reply, "results");
    if (!results) return fail(std::move(results.error()));
    for (std::size_t k = 0; k < (*results)->size(); ++k) {
      const std::uint64_t index = page * kPageSize + k;
      // In that example this drops the first ten entries of one page and the last ten of the
      // other. Entries outside the range are skipped before validation, so a malformed one there
      // does not fail the search.
      if (index < first_index || index > last_index) continue;
      const auto& element = (**results)[k];
      auto ns = required_text(element, "namespace");
      if (!ns) return fail(std::move(ns.error()));
      auto name = required_text(element, "name");
      if (!name) return fail(std::move(name.error()));
      // Both names are joined into the project id, which resolve later splits and checks by the
      // same rule. One bad name inside the range fails the whole search.
      if (auto ok = check_source_identifier(*ns); !ok) return fail(std::move(ok.error()));
      if (auto ok = check_source_identifier(*name); !ok) return fail(std::move(ok.error()));
      records::ModSearchHit hit;
      hit.source_id = std::string(p.id());
      hit.project_id = *ns + "/" + *name;
      hit.game_id = *community;
      hit.name = *name;
      hit.summary = optional_text(element, "description").value_or("");
      hit.author = *ns;
      hit.homepage_url = package_page(*community, *ns, *name);
      hit.icon_url = optional_url(element, "icon_url");
      hit.downloads = optional_count(element, "download_count");
      result.mods.push_back(std::move(hit));
    }
    const auto* next = member(*reply, "next");
    // Without a next page the search ends early and may return fewer hits than the limit.
    if (!next || next->is_null()) break;
  }
  result.sources.push_back(source_status(p.id(), SourceState::Available, kSearchStatusText));
  return result;
}

Result<ModResolution> resolve_thunderstore(const SourceProvider& p, const ResolveRequest& r, std::stop_token stop) {
  if (!r.game_id) return resolution_without_file(p, SourceState::NeedsConfiguration, kNeedsCommunityText);
  auto community = check_source_identifier(*r.game_id);
  if (!community) return fail(std::move(community.error()));
  auto package = split_project(r.project_id);
  if (!package) return fail(std::move(package.error()));
  auto url = listing_url(*community, package->ns, package->name);
  if (r.version_id) {
    if (auto ok = check_source_identifier(*r.version_id); !ok) return fail(std::move(ok.error()));
    // The base already ends in a slash, so "v" is written without one: version 1.2.0 gives
    // .../Team/Lib/v/1.2.0/.
    url.fixed("v").segment(*r.version_id).fixed("/");
  }
  auto reply = p.get(url.text(), stop);
  if (!reply) return fail(std::move(reply.error()));
  if (auto ok = check_package_names(*reply, *community, *package, kMismatchText); !ok) return fail(std::move(ok.error()));
  const auto* team_object = member(*reply, "team");
  // Without a team member, reading from an empty object yields the usual error for a missing
  // field.
  auto team = team_object ? required_text(*team_object, "name") : required_text(json::object(), "team");
  if (!team) return fail(std::move(team.error()));
  if (auto ok = check_source_identifier(*team); !ok) return fail(std::move(ok.error()));
  auto full = required_text(*reply, "full_version_name");
  if (!full) return fail(std::move(full.error()));
  // The team comes from the reply and is not compared with the requested namespace. With team
  // "Team" and package "Big-Lib", "Team-Big-Lib-1.2.0" leaves "1.2.0"; cutting a known prefix
  // keeps hyphens inside names from confusing the split.
  const std::string prefix = *team + "-" + package->name + "-";
  if (!full->starts_with(prefix)) return fail(AppError::conflict(std::string(kMismatchText)));
  const std::string number = full->substr(prefix.size());
  if (auto ok = check_source_identifier(number); !ok) return fail(std::move(ok.error()));
  std::string selected;
  if (r.version_id) {
    selected = *r.version_id;
  } else {
    // Without a requested version, the reply's own latest number is what the full name must agree
    // with.
    auto latest = required_text(*reply, "latest_version_number");
    if (!latest) return fail(std::move(latest.error()));
    selected = std::move(*latest);
  }
  // Ties the version in the full name to the one selected, so that another version's file is not
  // returned in its place.
  if (number != selected) return fail(AppError::conflict(std::string(kMismatchText)));
  auto download = required_text(*reply, "download_url");
  if (!download) return fail(std::move(download.error()));
  if (auto ok = check_source_url(*download); !ok) return fail(std::move(ok.error()));
  const auto canonical = SourceUrl(kThunderstoreHost)
                             .fixed("/package/download")
                             .segment(*team)
                             .segment(package->name)
                             .segment(number)
                             .fixed("/")
                             .text();
  // The address must equal, byte for byte, the one built from the checked team, package and
  // number. An added query, another host or a different escaping is therefore a conflict.
  if (*download != canonical) return fail(AppError::conflict(std::string(kDownloadMismatchText)));
  ResolvedFile file;
  file.size = optional_count(*reply, "size");
  file.source_id = std::string(p.id());
  file.project_id = r.project_id;
  file.version_id = number;
  file.name = package->name;
  file.version = number;
  file.url = std::move(*download);
  // Built from parts that each passed the identifier check, for example "Team-Lib-1.2.0.zip", and
  // not taken from the download address.
  file.filename = *team + "-" + package->name + "-" + number + ".zip";
  // No hashes are filled in for this source, so the file carries this warning instead.
  file.warnings = {std::string(kHashWarning)};
  file.homepage_url = package_page(*community, package->ns, package->name);
  auto done = complete_resolution(p, std::move(file));
  if (!done) return fail(std::move(done.error()));
  // Set after completion, because complete_resolution returns no dependencies. An unreadable list
  // leaves them unknown and does not fail the resolve.
  done->dependencies = read_thunderstore_dependencies(*reply);
  return done;
}

Result<ModVersionList> list_thunderstore_versions(const SourceProvider& p, const VersionListRequest& r,
                                                  std::stop_token stop) {
  if (!r.game_id) {
    return ModVersionList{source_status(p.id(), SourceState::NeedsConfiguration, kNeedsCommunityText), {}, false};
  }
  auto community = check_source_identifier(*r.game_id);
  if (!community) return fail(std::move(community.error()));
  auto package = split_project(r.project_id);
  if (!package) return fail(std::move(package.error()));
  // The versions address below names no community, so the listing is fetched first to confirm that
  // the package belongs to the requested one.
  auto listing = p.get(listing_url(*community, package->ns, package->name).text(), stop);
  if (!listing) return fail(std::move(listing.error()));
  if (auto ok = check_package_names(*listing, *community, *package, kPackageMismatchText); !ok) {
    return fail(std::move(ok.error()));
  }
  // Starts at the page that holds the offset: offset 45 gives page 3 and index 40, and entries 40
  // to 44 are then passed over in the loop.
  std::uint64_t page = r.offset / kPageSize + 1;
  std::uint64_t index = (page - 1) * kPageSize;
  // Spans all pages of this call, so a version that moves to the next page between two requests is
  // not returned twice.
  std::set<std::string> seen;
  ModVersionList out;
  while (true) {
    auto url = SourceUrl(kThunderstoreHost)
                   .fixed("/api/cyberstorm/package")
                   .segment(package->ns)
                   .segment(package->name)
                   .fixed("/versions/")
                   .query("page", std::to_string(page))
                   .text();
    auto reply = p.get(std::move(url), stop);
    if (!reply) return fail(std::move(reply.error()));
    // Two reply shapes are accepted: an object with a "results" array, or a bare array.
    const json* versions = nullptr;
    if (const auto* results = member(*reply, "results")) {
      if (!results->is_array()) return fail(AppError::other(std::string(kListFormatText)));
      versions = results;
    } else if (reply->is_array()) {
      versions = &*reply;
    } else {
      return fail(AppError::other("Thunderstore 版本列表格式无效"));
    }
    const auto* next_member = member(*reply, "next");
    // Only tells whether another page exists. Its address is not followed; the loop counts pages
    // itself.
    const bool next = next_member && next_member->is_string() && !next_member->get_ref<const std::string&>().empty();
    const std::size_t seen_before = seen.size();
    for (const auto& element : *versions) {
      auto version = parse_thunderstore_version(element);
      if (!version) return fail(std::move(version.error()));
      // A repeated version is dropped before the index moves, so it takes up no position towards
      // the offset.
      if (!seen.insert(version->version_id).second) continue;
      const std::uint64_t i = index;
      // The index stops at the largest value instead of wrapping to 0, which would make later
      // entries look as if they came before the offset.
      if (index != UINT64_MAX) ++index;
      if (i < r.offset) continue;
      // The list is full and one more unseen version exists, which proves there is more. That
      // extra entry is parsed first, so a malformed one still fails the call.
      if (out.versions.size() >= r.limit) {
        out.has_more = true;
        break;
      }
      out.versions.push_back(std::move(*version));
    }
    if (out.has_more) break;
    // The page ended just as the list became full. The reply's next link answers has_more without
    // fetching another page.
    if (out.versions.size() >= r.limit) {
      out.has_more = next;
      break;
    }
    if (!next) break;
    // A page that promises a next one but adds no new version would otherwise let the loop run on
    // without progress.
    if (seen.size() == seen_before) return fail(AppError::other("Thunderstore 返回了重复或空的版本分页"));
    ++page;
  }
  // The game version and loader do not filter the list; asking for either only changes the status
  // to Limited.
  out.status = (r.game_version || r.loader) ? source_status(p.id(), SourceState::Limited, kFilterStatusText) : p.status();
  return out;
}

}  // namespace vlm::sources::sites
