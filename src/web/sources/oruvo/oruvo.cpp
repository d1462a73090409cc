// Oruvo, the maker's own mod site, through its API version 3: every reply passes the credential
// filter and the envelope, every field is checked strictly, and a file is offered only when one
// resource on the site's file host is unambiguous.
#include <nlohmann/json.hpp>
#include <set>

#include "core/util/unicode_text.hpp"
#include "web/sources/field_rules.hpp"
#include "web/sources/site_operations.hpp"
#include "web/sources/source_sites.hpp"
#include "web/sources/source_url.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::sources::sites {
namespace {

using nlohmann::json;
using records::SourceState;

// The upper bound, inclusive, for ids passed in as text as well as for ids read from replies; the
// lower bound is 1.
constexpr std::uint64_t kMaxOruvoId = 9007199254740991ULL;
constexpr std::size_t kMaxQueryCharacters = 100;
constexpr std::size_t kMaxResources = 1024;
constexpr std::size_t kMaxFileNameCharacters = 180;
constexpr std::string_view kFieldText = "Oruvo 响应字段或关联关系无效";
constexpr std::string_view kImagePrefix = "/static/upload/mod/";
// The closing slash is part of each prefix, so a sibling directory whose name merely begins with
// "resource" does not match.
constexpr std::string_view kResourcePrefixes[] = {"/static/upload/resource/", "/static/upload/resource2/"};
constexpr std::string_view kPickText = "没有唯一可核验的直链资源，可能是网盘或多个可选文件；请在原始页面选择";

// The failed field and relation checks in this file share this one message, so it does not tell
// which field was at fault.
AppError field_error() { return AppError::invalid(std::string(kFieldText)); }

// Takes ids that arrive as text from a query or request; read_oruvo_id_field does the same for
// JSON numbers. Keeping both to the same range lets their results be compared directly.
Result<std::uint64_t> parse_oruvo_id(std::string_view text) {
  auto decimal = positive_source_id_decimal(text);
  if (!decimal) return fail(std::move(decimal.error()));
  const auto value = std::stoull(*decimal);
  if (value > kMaxOruvoId) return fail(field_error());
  return value;
}

// Accepts a null pointer so that the result of member can be passed straight in; a missing field
// then fails like a wrong one. An id sent as a string, such as "12", is refused.
Result<std::uint64_t> read_oruvo_id_field(const json* value) {
  if (!value || !value->is_number_unsigned()) return fail(field_error());
  const auto id = value->get<std::uint64_t>();
  if (id < 1 || id > kMaxOruvoId) return fail(field_error());
  return id;
}

// The limit counts characters, not bytes. Blank text and text with an embedded NUL are refused,
// but accepted text is returned as received, without trimming.
Result<std::string> read_oruvo_text_field(const json& record, std::string_view name, std::size_t limit) {
  const auto* value = member(record, name);
  if (!value || !value->is_string()) return fail(field_error());
  const auto& text = value->get_ref<const std::string&>();
  if (util::trim_white_space(text).empty() || util::character_count(text) > limit || text.find('\0') != std::string::npos) {
    return fail(field_error());
  }
  return text;
}

// Missing, null and "" all give an empty optional. Anything else must pass the strict reader, so a
// text of blanks only, or a number, is an error and not an absent value.
Result<std::optional<std::string>> read_oruvo_optional_text_field(const json& record, std::string_view name,
                                                                  std::size_t limit) {
  const auto* value = member(record, name);
  if (!value || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty())) {
    return std::optional<std::string>();
  }
  auto text = read_oruvo_text_field(record, name, limit);
  if (!text) return fail(std::move(text.error()));
  return std::optional(std::move(*text));
}

// Without a wanted game nothing differs, whatever the record holds. With one, a missing or
// non-numeric game_id counts as different, so an unclear record is not taken for a match.
bool oruvo_game_id_differs(const std::optional<std::uint64_t>& wanted, const json& record) {
  if (!wanted) return false;
  const auto* game = member(record, "game_id");
  return !game || !game->is_number_unsigned() || game->get<std::uint64_t>() != *wanted;
}

// A path on the site is completed with scheme and host before the URL check; other text goes to
// the check as it is. A refused address only costs the icon, not the whole record.
std::optional<std::string> oruvo_image_url(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string address = *text;
  if (address.size() >= kImagePrefix.size() && address.starts_with(kImagePrefix) &&
      address.find_first_of("#?\\") == std::string::npos) {
    address = "https://" + std::string(kOruvoSiteHost) + address;
  }
  auto checked = check_source_url(address);
  if (!checked) return std::nullopt;
  return checked->href();
}

bool safe_segment(std::string_view segment) {
  // The two dot names need their own tests because they consist of allowed characters. An empty
  // segment is refused as well, which rules out doubled and trailing slashes; "a..b" passes.
  return !segment.empty() && segment != "." && segment != ".." && std::ranges::all_of(segment, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// Checks the address twice: first the raw text, then the parsed path. URL parsers commonly fold
// dot segments and treat a backslash as a slash, after which the parsed path would no longer show
// them.
std::optional<std::string> check_oruvo_download_url(std::string_view text) {
  if (text.find_first_of("%\\") != std::string_view::npos) return std::nullopt;
  // The bound includes text.size() so that the piece after a final slash is visited too. For "a/b"
  // the pieces start at 0 and 2; then the position becomes 4, past the size of 3, and the loop
  // ends.
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = std::min(text.find('/', at), text.size());
    const auto piece = text.substr(at, end - at);
    if (piece == "." || piece == "..") return std::nullopt;
    at = end + 1;
  }
  auto url = check_source_url(text);
  // The host must equal the file host exactly, and an address with an explicit port or a query is
  // refused.
  if (!url || url->hostname() != kOruvoFileHost || url->port() || url->query()) return std::nullopt;
  const std::string path = url->pathname();
  if (std::ranges::none_of(kResourcePrefixes, [&](std::string_view p) { return path.starts_with(p); })) {
    return std::nullopt;
  }
  // Starting at 1 skips the leading slash. "/static/upload/resource/7/a.zip" gives static, upload,
  // resource, 7 and a.zip. For the bare prefix the last piece is empty, so a directory without a
  // file name is refused.
  for (std::size_t at = 1; at <= path.size();) {
    const auto end = std::min(path.find('/', at), path.size());
    if (!safe_segment(std::string_view(path).substr(at, end - at))) return std::nullopt;
    at = end + 1;
  }
  return url->href();
}

// Strings, member names and the text of every scalar, at any depth.
bool reply_mentions(const json& value, std::string_view key) {
  // The match is by substring, and an empty key would be found in any string, so the caller must
  // not pass one. Numbers are searched in their JSON text: a key of digits is found even if the
  // reply holds it as a number.
  switch (value.type()) {
    case json::value_t::object:
      for (const auto& [name, inner] : value.items()) {
        if (name.find(key) != std::string::npos || reply_mentions(inner, key)) return true;
      }
      return false;
    case json::value_t::array:
      return std::ranges::any_of(value, [&](const json& inner) { return reply_mentions(inner, key); });
    case json::value_t::string: return value.get_ref<const std::string&>().find(key) != std::string::npos;
    default: return value.dump().find(key) != std::string::npos;
  }
}

// Fetches one reply and returns a copy of its data member. The credential filter runs before the
// envelope is read, so a reply that repeats the key is refused whatever its success flag says.
Result<json> read_oruvo_reply(const SourceProvider& p, std::string url, std::stop_token stop) {
  auto reply = p.get(std::move(url), stop);
  if (!reply) return fail(std::move(reply.error()));
  const auto& key = p.key();
  // The filter applies only to a configured key with content. A key holding a byte outside
  // printable ASCII and tab ends the call with a field error before any comparison.
  if (key.kind == SourceKeyKind::Configured && !key.value.empty()) {
    for (unsigned char c : key.value) {
      if ((c < 0x20 || c > 0x7e) && c != '\t') return fail(field_error());
    }
    if (reply_mentions(*reply, key.value)) return fail(AppError::denied("Oruvo 响应被凭据过滤器拦截"));
  }
  const auto* success = member(*reply, "success");
  // A missing or non-boolean flag is a malformed reply, while an explicit false is a refusal by
  // the site; the two give different kinds of error.
  if (!success || !success->is_boolean()) return fail(field_error());
  if (!success->get<bool>()) return fail(AppError::denied("Oruvo 拒绝请求；请检查 API Key 权限或稍后重试"));
  const auto* data = member(*reply, "data");
  if (!data) return fail(field_error());
  return *data;
}

// Converts one list record. Identity, title and the types of the optional fields are strict, and
// the first violation fails the record and with it the list being read.
Result<records::ModSearchHit> oruvo_mod_to_hit(const json& record, const std::optional<std::uint64_t>& game) {
  auto id = read_oruvo_id_field(member(record, "id"));
  if (!id) return fail(std::move(id.error()));
  auto game_id = read_oruvo_id_field(member(record, "game_id"));
  if (!game_id) return fail(std::move(game_id.error()));
  // When the search was for one game, a record of another means the site did not apply the filter,
  // so it is an error and not something to skip.
  if (game && *game_id != *game) return fail(field_error());
  auto title = read_oruvo_text_field(record, "mods_title", 512);
  if (!title) return fail(std::move(title.error()));
  auto desc = read_oruvo_optional_text_field(record, "mods_desc", 4096);
  if (!desc) return fail(std::move(desc.error()));
  auto author = read_oruvo_optional_text_field(record, "mods_author", 256);
  if (!author) return fail(std::move(author.error()));
  auto image = read_oruvo_optional_text_field(record, "mods_image_url", 2048);
  if (!image) return fail(std::move(image.error()));
  records::ModSearchHit hit;
  if (const auto* count = member(record, "mods_download_cnt"); count && !count->is_null()) {
    if (!count->is_number_unsigned()) return fail(field_error());
    hit.downloads = count->get<std::uint64_t>();
  }
  hit.source_id = "oruvo";
  hit.project_id = std::to_string(*id);
  hit.game_id = std::to_string(*game_id);
  hit.name = std::move(*title);
  hit.summary = desc->value_or("");
  hit.author = std::move(*author);
  hit.homepage_url = SourceUrl(kOruvoSiteHost).fixed("/mod").segment(hit.project_id).text();
  hit.icon_url = oruvo_image_url(*image);
  return hit;
}

// Reads one page, numbered from 1, and returns its records in the site's order. One bad record
// fails the page, because dropping it would shift the positions search_oruvo counts on.
Result<std::vector<records::ModSearchHit>> list_oruvo_mods(const SourceProvider& p, const SearchQuery& q, std::uint64_t page,
                                                           const std::optional<std::uint64_t>& game, std::stop_token stop) {
  SourceUrl url(kOruvoSiteHost);
  url.fixed("/api/v3/mods")
      .query("page", std::to_string(page))
      .query("pageSize", std::to_string(q.limit))
      .query("order", "0")
      .query("search", q.query);
  if (game) url.query("gameId", std::to_string(*game));
  auto payload = read_oruvo_reply(p, url.text(), stop);
  if (!payload) return fail(std::move(payload.error()));
  const auto page_echo = optional_count(*payload, "page");
  const auto size_echo = optional_count(*payload, "pageSize");
  // The reply must echo the page and size that were asked for. If 30 were requested and the site
  // served pages of 20, the offset arithmetic of the caller would point at the wrong records.
  if (!page_echo || *page_echo != page || !size_echo || *size_echo != q.limit) return fail(field_error());
  auto records_list = required_array(*payload, "data");
  if (!records_list) return fail(std::move(records_list.error()));
  if ((*records_list)->size() > q.limit) return fail(field_error());
  std::vector<records::ModSearchHit> hits;
  for (const auto& record : **records_list) {
    auto hit = oruvo_mod_to_hit(record, game);
    if (!hit) return fail(std::move(hit.error()));
    hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace

// The site serves whole pages, while the query may start at any offset. A window that crosses a
// page border is put together from two neighbouring pages of the same size.
Result<ModSearchResult> search_oruvo(const SourceProvider& p, const SearchQuery& q, std::stop_token stop) {
  // The lower limit also protects the division and remainder below, which need a limit of at least
  // 1.
  if (util::character_count(q.query) > kMaxQueryCharacters || q.limit < 1 || q.limit > 100) {
    return fail(AppError::invalid("Oruvo 搜索最多 100 字，limit 1..100"));
  }
  std::optional<std::uint64_t> game;
  if (q.game_ids.oruvo) {
    auto parsed = parse_oruvo_id(*q.game_ids.oruvo);
    if (!parsed) return fail(std::move(parsed.error()));
    game = *parsed;
  }
  if (q.game_version || q.loader) {
    return ModSearchResult{{},
                           {source_status(p.id(), SourceState::Unsupported,
                                          "Oruvo 未提供可核验的游戏版本/加载器筛选；请移除筛选后人工核对兼容性")}};
  }
  // With offset 25 and limit 10 this gives page 3 and skip 5. Page 3 holds records 20 to 29, of
  // which 25 to 29 are kept, and the first five of page 4 add 30 to 34.
  const std::uint64_t page = q.offset / q.limit + 1;
  const std::uint64_t skip = q.offset % q.limit;
  auto first = list_oruvo_mods(p, q, page, game, stop);
  if (!first) return fail(std::move(first.error()));
  ModSearchResult result;
  const bool full = first->size() == q.limit;
  for (std::size_t i = skip; i < first->size(); ++i) result.mods.push_back(std::move((*first)[i]));
  // A short first page is the end of the list, and with skip 0 one page already covers the window;
  // in both cases the second request is left out.
  if (full && skip > 0) {
    auto second = list_oruvo_mods(p, q, page + 1, game, stop);
    if (!second) return fail(std::move(second.error()));
    // Taking at most skip records completes the window to exactly the limit: limit minus skip came
    // from the first page.
    for (std::size_t i = 0; i < std::min<std::size_t>(skip, second->size()); ++i)
      result.mods.push_back(std::move((*second)[i]));
  }
  // The two pages come from separate requests, so a list that changes in between can deliver a mod
  // twice. A repeated id, also within one page, refuses the result.
  std::set<std::string> ids;
  for (const auto& hit : result.mods) {
    if (!ids.insert(hit.project_id).second) return fail(field_error());
  }
  result.sources.push_back(p.status());
  return result;
}

// Parses the ids first, then reads the mod record with its resources, and offers a file only if
// one resource remains. An unclear choice leads to the mod's page; a contradiction in the reply is
// an error.
Result<ModResolution> resolve_oruvo(const SourceProvider& p, const ResolveRequest& r, std::stop_token stop) {
  auto mod_id = parse_oruvo_id(r.project_id);
  if (!mod_id) return fail(std::move(mod_id.error()));
  std::optional<std::uint64_t> game;
  if (r.game_id) {
    auto parsed = parse_oruvo_id(*r.game_id);
    if (!parsed) return fail(std::move(parsed.error()));
    game = *parsed;
  }
  std::optional<std::uint64_t> resource_id;
  if (r.version_id) {
    auto parsed = parse_oruvo_id(*r.version_id);
    if (!parsed) return fail(std::move(parsed.error()));
    resource_id = *parsed;
  }
  const std::string mod_text = std::to_string(*mod_id);
  const std::string homepage = SourceUrl(kOruvoSiteHost).fixed("/mod").segment(mod_text).text();
  const auto manual = [&](std::string_view text) {
    return resolution_without_file(p, SourceState::ManualDownload, text, homepage);
  };
  // Answered before any request, since no reply could confirm the compatibility asked for.
  if (r.game_version || r.loader) {
    return manual("Oruvo 未提供结构化兼容性信息，不能证明满足所选游戏版本/加载器；请在原始页面核对");
  }
  auto payload = read_oruvo_reply(p, SourceUrl(kOruvoSiteHost).fixed("/api/v3/mods").segment(mod_text).text(), stop);
  if (!payload) return fail(std::move(payload.error()));
  auto id = read_oruvo_id_field(member(*payload, "id"));
  if (!id || *id != *mod_id || oruvo_game_id_differs(game, *payload)) return fail(field_error());
  // The comparison above looks at the game only when one was requested; this makes a valid game_id
  // necessary in the other case too.
  if (auto g = read_oruvo_id_field(member(*payload, "game_id")); !g) return fail(std::move(g.error()));
  auto title = read_oruvo_text_field(*payload, "mods_title", 512);
  if (!title) return fail(std::move(title.error()));
  const auto* resources = member(*payload, "mods_resource");
  if (!resources || resources->is_null()) return manual("来源未提供资源，请在原始页面选择");
  if (!resources->is_array()) return fail(AppError::other(std::string(kListFormatText)));
  if (resources->size() > kMaxResources) return fail(field_error());
  std::set<std::uint64_t> seen;
  std::set<std::string> names;
  // These point into the resources held by payload, which must outlive them unchanged.
  std::vector<const json*> candidates;
  bool requested_found = false;
  for (const auto& resource : *resources) {
    auto rid = read_oruvo_id_field(member(resource, "id"));
    if (!rid) return fail(std::move(rid.error()));
    auto owner = read_oruvo_id_field(member(resource, "mods_id"));
    if (!owner) return fail(std::move(owner.error()));
    // The id, owner and duplicate checks cover every resource, also those that are not considered
    // further; one that belongs to another mod refuses the reply.
    if (*owner != *mod_id || !seen.insert(*rid).second) return fail(field_error());
    bool latest = false;
    if (const auto* flag = member(resource, "mods_resource_latest_version"); flag && !flag->is_null()) {
      if (!flag->is_boolean()) return fail(field_error());
      latest = flag->get<bool>();
    }
    // A requested id decides alone and its latest flag plays no part. Without a request, only
    // resources flagged as latest are considered, and a missing flag counts as not latest.
    const bool considered = resource_id ? *rid == *resource_id : latest;
    if (!considered) continue;
    if (resource_id) requested_found = true;
    auto name = read_oruvo_text_field(resource, "mods_resource_name", 512);
    if (!name) return fail(std::move(name.error()));
    if (auto v = read_oruvo_text_field(resource, "mods_resource_version", 128); !v) return fail(std::move(v.error()));
    auto address = read_oruvo_text_field(resource, "mods_resource_url", 8192);
    if (!address) return fail(std::move(address.error()));
    // The name is recorded before the address is judged. If "a.zip" has an accepted address and
    // "b.zip" a refused one, there is one candidate but two names, so the choice below goes to the
    // user.
    names.insert(*name);
    if (check_oruvo_download_url(*address)) candidates.push_back(&resource);
  }
  // A requested id that is absent is an error here. One that is present with a refused address
  // falls through to the next line, which sends the user to the page.
  if (resource_id && !requested_found) return fail(AppError::not_found("Oruvo 未找到指定资源 ID；不会回退到其他文件"));
  if (candidates.size() != 1 || names.size() != 1) return manual(kPickText);
  const json& chosen = *candidates.front();
  // The loop allowed 512 characters for the name as a label; here it becomes a file name, so it is
  // read again with the tighter limit and must pass the file name check.
  auto filename = read_oruvo_text_field(chosen, "mods_resource_name", kMaxFileNameCharacters);
  if (!filename || !check_download_file_name(*filename)) return fail(field_error());
  ResolvedFile file;
  file.source_id = "oruvo";
  file.project_id = mod_text;
  // The direct dereferences here and below rely on the loop, which has already checked these
  // members for each candidate.
  file.version_id = std::to_string(member(chosen, "id")->get<std::uint64_t>());
  file.name = std::move(*title);
  file.version = member(chosen, "mods_resource_version")->get<std::string>();
  // The same text passed this check in the loop, so the optional holds a value. It is called again
  // to store the parsed form of the address instead of the raw text.
  file.url = *check_oruvo_download_url(member(chosen, "mods_resource_url")->get<std::string>());
  file.filename = std::move(*filename);
  file.warnings = {"Oruvo 未提供可核验的精确字节数及文件 hash；下载后必须人工审查，尚未安装",
                   "未验证游戏版本、加载器及前置依赖兼容性；不要仅凭 latest 标记安装"};
  file.homepage_url = homepage;
  return complete_resolution(p, std::move(file));
}

}  // namespace vlm::sources::sites
