// CurseForge: search by numeric game id, and resolve one project's file (given, or the newest
// available one that carries the requested game version).
#include <nlohmann/json.hpp>

#include "core/util/time.hpp"
#include "web/sources/curseforge/newest_file.hpp"
#include "web/sources/field_rules.hpp"
#include "web/sources/site_operations.hpp"
#include "web/sources/source_sites.hpp"
#include "web/sources/source_url.hpp"

namespace vlm::sources {

namespace {

// Missing or unreadable dates sort before every real one.
std::optional<util::Clock::time_point> file_date(const nlohmann::json& file) {
  const auto* date = member(file, "fileDate");
  if (!date || !date->is_string()) return std::nullopt;
  return util::parse_timestamp(date->get_ref<const std::string&>());
}

}  // namespace

// Tests one file entry against the caller's wishes. A file without "isAvailable", or with anything
// but the JSON value true there, is refused. Without a game_version the "gameVersions" list is not
// looked at.
bool is_curseforge_candidate(const nlohmann::json& file, std::string_view project_id,
                             const std::optional<std::string>& game_version) {
  const auto* available = member(file, "isAvailable");
  if (!available || *available != true) return false;
  const auto* mod_id = member(file, "modId");
  // The number is turned into decimal text before the comparison, so project_id must be plain
  // decimal without leading zeros: "0123" would never match 123.
  if (!mod_id || !mod_id->is_number_unsigned() || std::to_string(mod_id->get<std::uint64_t>()) != project_id) {
    return false;
  }
  if (game_version) {
    const auto* versions = member(file, "gameVersions");
    if (!versions || !versions->is_array()) return false;
    return std::ranges::any_of(*versions, [&](const nlohmann::json& v) {
      return v.is_string() && v.get_ref<const std::string&>() == *game_version;
    });
  }
  return true;
}

// The returned pointer refers into files and is valid only while that JSON value lives unchanged.
// With instants none, 5, 3, 5 the choice moves from the first entry to the second, skips the third
// and ends on the fourth.
const nlohmann::json* select_newest_curseforge_file(const nlohmann::json& files, std::string_view project_id,
                                                    const std::optional<std::string>& game_version) {
  const nlohmann::json* best = nullptr;
  std::optional<util::Clock::time_point> best_date;
  for (const auto& file : files) {
    if (!is_curseforge_candidate(file, project_id, game_version)) continue;
    const auto date = file_date(file);
    // Instants, not texts, are compared; on equal instants the later file in the list wins.
    if (!best || date >= best_date) {
      best = &file;
      best_date = date;
    }
  }
  return best;
}

}  // namespace vlm::sources

namespace vlm::sources::sites {
namespace {

using nlohmann::json;
using records::SourceState;

constexpr std::size_t kFilePageSize = 50;
constexpr std::string_view kNoFileText = "没有匹配的可下载 CurseForge 文件";
constexpr std::string_view kPagingText = "CurseForge 返回的文件分页信息无效";
constexpr std::string_view kWeakHashWarning =
    "CurseForge 仅提供弱 SHA-1/MD5 完整性校验，不证明来源真实性或文件安全；请人工审查归档";

// Gives the "data" part of a reply, or an empty object when there is none, so that callers can
// look up fields without a separate check. The result may point into reply, which must outlive it.
const json& data_of(const json& reply) {
  // Static, because a reference to it is returned.
  static const json empty = json::object();
  const auto* data = member(reply, "data");
  return data ? *data : empty;
}

// Reads the hash list of a file. A missing or null list gives empty hashes, but one bad entry
// fails the whole read instead of being skipped.
Result<FileHashes> read_curseforge_file_hashes(const json& file) {
  FileHashes hashes;
  const auto* list = member(file, "hashes");
  if (!list || list->is_null()) return hashes;
  if (!list->is_array()) return fail(AppError::other(std::string(kListFormatText)));
  for (const auto& entry : *list) {
    const auto* algo = member(entry, "algo");
    if (!algo || !algo->is_number_unsigned() || (algo->get<std::uint64_t>() != 1 && algo->get<std::uint64_t>() != 2)) {
      return fail(AppError::invalid("来源 hash 算法无效或不支持"));
    }
    // Binds to the field itself, so the duplicate test and the later assignment work on the same
    // place: 1 goes to sha1 and 2 to md5.
    auto& slot = algo->get<std::uint64_t>() == 1 ? hashes.sha1 : hashes.md5;
    if (slot) return fail(AppError::invalid("来源提供重复的 hash 算法"));
    auto value = required_text(entry, "value");
    if (!value) return fail(std::move(value.error()));
    slot = std::move(*value);
  }
  return hashes;
}

// Decides whether another page may be asked for after a page without a candidate. Success means
// next_index is ready for the next request; the end of the list comes back as a not-found error,
// and figures that contradict the request as a paging error. With 120 files, index 50 and 50
// results lead to 100; index 100 and 20 results reach 120, which is the end.
Result<const json*> read_pagination_or_end(const json& reply, std::uint64_t index, std::size_t count,
                                           std::uint64_t& next_index) {
  const auto* pagination = member(reply, "pagination");
  if (!pagination) return fail(AppError::not_found(std::string(kNoFileText)));
  const auto paging_error = [] { return fail(AppError::other(std::string(kPagingText))); };
  const auto total = optional_count(*pagination, "totalCount");
  const auto at = optional_count(*pagination, "index");
  const auto result_count = optional_count(*pagination, "resultCount");
  // The reply has to repeat the requested index, and its count has to equal the entries really
  // received; otherwise the next index would skip or repeat files.
  if (!total || !at || *at != index || !result_count || *result_count != count || count > kFilePageSize) {
    return paging_error();
  }
  // Tested before the addition, which would wrap around and send the loop back to an earlier page.
  if (index > UINT64_MAX - *result_count) return paging_error();
  next_index = index + *result_count;
  if (next_index >= *total) return fail(AppError::not_found(std::string(kNoFileText)));
  // An empty page before the total would leave next_index equal to index, and the caller would
  // request the same page endlessly. The end test comes first, so an empty list with total 0 is
  // reported as not found.
  if (*result_count == 0) return paging_error();
  return pagination;
}

}  // namespace

// Runs one search request and turns its entries into hits. A missing game id and a requested
// loader are no errors: they give an empty list with a status that says why, and no request is
// sent.
Result<ModSearchResult> search_curseforge(const SourceProvider& p, const SearchQuery& q, std::stop_token stop) {
  const auto& game = q.game_ids.curseforge;
  if (!game) {
    return ModSearchResult{{}, {source_status(p.id(), SourceState::NeedsConfiguration, "需要 CurseForge 数字 gameId")}};
  }
  if (auto ok = check_positive_source_id(*game); !ok) return fail(std::move(ok.error()));
  SourceUrl url(kCurseForgeApiHost);
  url.fixed("/v1/mods/search")
      .query("gameId", *game)
      .query("searchFilter", q.query)
      .query("index", std::to_string(q.offset))
      .query("pageSize", std::to_string(q.limit));
  if (q.game_version) url.query("gameVersion", *q.game_version);
  if (q.loader) {
    return ModSearchResult{
        {},
        {source_status(p.id(), SourceState::Unsupported, "CurseForge loader 使用专有枚举；请省略 loader 后审查文件兼容性")}};
  }
  auto reply = p.get(url.text(), stop);
  if (!reply) return fail(std::move(reply.error()));
  auto data = required_array(*reply, "data");
  if (!data) return fail(std::move(data.error()));
  ModSearchResult result;
  for (const auto& element : **data) {
    // An entry without an id or a name fails the whole search; the remaining fields are optional
    // and may stay empty.
    auto id = required_number(element, "id");
    if (!id) return fail(std::move(id.error()));
    auto name = required_text(element, "name");
    if (!name) return fail(std::move(name.error()));
    records::ModSearchHit hit;
    hit.source_id = std::string(p.id());
    hit.project_id = std::move(*id);
    hit.game_id = *game;
    hit.name = std::move(*name);
    hit.summary = optional_text(element, "summary").value_or("");
    // Only the first author is shown, and the empty test guards the access to element 0.
    if (const auto* authors = member(element, "authors"); authors && authors->is_array() && !authors->empty()) {
      hit.author = optional_text((*authors)[0], "name");
    }
    if (const auto* links = member(element, "links")) hit.homepage_url = optional_url(*links, "websiteUrl");
    if (const auto* logo = member(element, "logo")) hit.icon_url = optional_url(*logo, "thumbnailUrl");
    hit.downloads = optional_count(element, "downloadCount");
    result.mods.push_back(std::move(hit));
  }
  result.sources.push_back(p.status());
  return result;
}

// Fetches the project first and then a file, either the one named by version_id or one found by
// paging. Refusals that the user can act on, such as a download by hand, are successful results
// without a file; bad replies and mismatches are errors.
Result<ModResolution> resolve_curseforge(const SourceProvider& p, const ResolveRequest& r, std::stop_token stop) {
  auto project_id = positive_source_id_decimal(r.project_id);
  if (!project_id) return fail(std::move(project_id.error()));
  std::optional<std::string> file_id;
  if (r.version_id) {
    auto decimal = positive_source_id_decimal(*r.version_id);
    if (!decimal) return fail(std::move(decimal.error()));
    file_id = std::move(*decimal);
  }
  auto mod_reply = p.get(SourceUrl(kCurseForgeApiHost).fixed("/v1/mods").segment(*project_id).text(), stop);
  if (!mod_reply) return fail(std::move(mod_reply.error()));
  const json& mod = data_of(*mod_reply);
  auto mod_id = required_number(mod, "id");
  if (!mod_id) return fail(std::move(mod_id.error()));
  // The reply is used only if it describes the requested project, since name, homepage and
  // distribution permission are taken from it.
  if (*mod_id != *project_id) return fail(AppError::conflict("CurseForge 返回的项目 ID 与请求不符"));
  std::optional<std::string> homepage;
  if (const auto* links = member(mod, "links")) homepage = optional_url(*links, "websiteUrl");
  // Only an explicit false stops here; a missing or null value lets the resolution go on. Testing
  // it now saves the file requests.
  if (const auto* allowed = member(mod, "allowModDistribution"); allowed && *allowed == false) {
    return resolution_without_file(p, SourceState::ManualDownload, "作者禁用第三方分发，请在来源网站下载", homepage);
  }
  if (r.loader) return resolution_without_file(p, SourceState::Unsupported, "暂不支持 CurseForge loader 枚举筛选", homepage);

  // Holds a copy, because the reply it comes from is destroyed at the end of the branch or loop
  // pass.
  json chosen;
  if (file_id) {
    auto reply = p.get(
        SourceUrl(kCurseForgeApiHost).fixed("/v1/mods").segment(*project_id).fixed("/files").segment(*file_id).text(), stop);
    if (!reply) return fail(std::move(reply.error()));
    const json& file = data_of(*reply);
    auto id = required_number(file, "id");
    if (!id) return fail(std::move(id.error()));
    if (*id != *file_id) return fail(AppError::conflict("CurseForge 返回的文件 ID 与请求不符"));
    // A file asked for by id must pass the same tests as one from the list: available, of this
    // project and with the requested game version.
    if (!is_curseforge_candidate(file, *project_id, r.game_version)) {
      return fail(AppError::not_found(std::string(kNoFileText)));
    }
    chosen = file;
  } else {
    std::uint64_t index = 0;
    // Pages are requested until one holds a candidate, the end is reached or something fails. The
    // pages after the one with a candidate are not read.
    while (true) {
      SourceUrl url(kCurseForgeApiHost);
      url.fixed("/v1/mods")
          .segment(*project_id)
          .fixed("/files")
          .query("pageSize", std::to_string(kFilePageSize))
          .query("index", std::to_string(index));
      if (r.game_version) url.query("gameVersion", *r.game_version);
      auto reply = p.get(url.text(), stop);
      if (!reply) return fail(std::move(reply.error()));
      auto files = required_array(*reply, "data");
      if (!files) return fail(std::move(files.error()));
      if (const auto* newest = select_newest_curseforge_file(**files, *project_id, r.game_version)) {
        chosen = *newest;
        break;
      }
      std::uint64_t next = 0;
      if (auto paging = read_pagination_or_end(*reply, index, (*files)->size(), next); !paging) {
        return fail(std::move(paging.error()));
      }
      index = next;
    }
  }
  auto version_id = required_number(chosen, "id");
  if (!version_id) return fail(std::move(version_id.error()));
  // Looked at before the display name and file name, so a file without a link leads to the manual
  // download answer even if those texts are missing.
  auto address = optional_text(chosen, "downloadUrl");
  if (!address) {
    return resolution_without_file(p, SourceState::ManualDownload, "来源没有提供第三方下载链接，请在网站下载", homepage);
  }
  auto name = required_text(mod, "name");
  if (!name) return fail(std::move(name.error()));
  auto display = required_text(chosen, "displayName");
  if (!display) return fail(std::move(display.error()));
  auto filename = required_text(chosen, "fileName");
  if (!filename) return fail(std::move(filename.error()));
  ResolvedFile file;
  file.size = optional_count(chosen, "fileLength");
  // A malformed hash list fails the resolution, whereas an absent list leaves the hashes empty.
  auto hashes = read_curseforge_file_hashes(chosen);
  if (!hashes) return fail(std::move(hashes.error()));
  file.source_id = std::string(p.id());
  file.project_id = *project_id;
  file.version_id = std::move(*version_id);
  file.name = std::move(*name);
  file.version = std::move(*display);
  file.url = std::move(*address);
  file.filename = std::move(*filename);
  file.warnings = {std::string(kWeakHashWarning)};
  file.hashes = std::move(*hashes);
  file.homepage_url = homepage;
  return complete_resolution(p, std::move(file));
}

}  // namespace vlm::sources::sites
