// Nexus Mods: a name search through its GraphQL interface or an exact look-up by numeric mod id,
// and the resolve of one file through the file list and its download link.
#include <nlohmann/json.hpp>
#include <set>

#include "core/util/ascii_text.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"
#include "web/sources/field_rules.hpp"
#include "web/sources/site_operations.hpp"
#include "web/sources/source_sites.hpp"
#include "web/sources/source_url.hpp"

namespace vlm::sources::sites {
namespace {

using nlohmann::json;
using records::SourceState;

constexpr std::string_view kNeedsDomainText = "需要 Nexus 游戏 domain_name";
constexpr std::string_view kNexusResultScopeText = "Nexus 搜索结果格式或游戏范围无效";
constexpr std::string_view kPickFileText = "请在官网选择文件，或指定 version_id=file_id";
constexpr std::string_view kHashWarning = "来源未提供 SHA-256/SHA-512；下载链接可能过期，请审查归档";
// These limits are compared with std::string::size, so they count UTF-8 bytes and not characters:
// a name of three-byte characters reaches 512 after 170 of them. Only name_search applies them,
// where a longer field refuses the whole reply instead of being cut.
constexpr std::size_t kMaxNameBytes = 512;
constexpr std::size_t kMaxSummaryBytes = 2048;
constexpr std::size_t kMaxAuthorBytes = 512;

// The refusal of a search reply that does not read as the expected GraphQL response, belongs to
// another game, fails a field check or does not fit the page asked for.
AppError nexus_result_scope_error() { return AppError::other(std::string(kNexusResultScopeText)); }

// The query of a name search, 448 bytes, sent as it stands.
constexpr std::string_view kFindModsQuery =
    "\n"
    "query FindMods($game: String!, $term: String!, $count: Int!, $offset: Int!) {\n"
    "  mods(\n"
    "    viewUploaderHidden: false\n"
    "    filter: { op: AND, filter: [\n"
    "      { gameDomainName: { value: $game, op: EQUALS } }\n"
    "      { nameStemmed: { value: $term, op: MATCHES } }\n"
    "    ] }\n"
    "    sort: [{ relevance: { direction: DESC } }]\n"
    "    count: $count\n"
    "    offset: $offset\n"
    "  ) {\n"
    "    totalCount\n"
    "    nodes { modId name summary downloads author game { domainName } }\n"
    "  }\n"
    "}\n";

// A control character (U+0000-U+001F, U+007F-U+009F) other than tab, line feed and carriage return.
bool has_control_beyond_line_breaks(std::string_view text) {
  // Works by removal: the three permitted characters are taken out of a copy and the general check
  // judges what is left. "a\nb" becomes "ab" and passes, while a NUL stays in and is reported.
  // Erasing single bytes cannot split a multi-byte UTF-8 character, whose bytes are all 0x80 or
  // above.
  std::string stripped(text);
  std::erase_if(stripped, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return util::contains_control_character(stripped);
}

std::string mod_page(std::string_view domain, std::string_view id) {
  return SourceUrl(kNexusSiteHost).segment(domain).fixed("/mods").segment(id).text();
}

// Fills in the fields that follow from the game and the id; name, summary and the rest are left to
// the caller. The project_id has the form "domain/id", for example "somegame/42", which
// resolve_nexus splits again, so a hit can be resolved without a separate game id. Both parts must
// be normalised before the call.
records::ModSearchHit hit_of(const SourceProvider& p, const std::string& domain, const std::string& id) {
  records::ModSearchHit hit;
  hit.source_id = std::string(p.id());
  hit.project_id = domain + "/" + id;
  hit.game_id = domain;
  hit.homepage_url = mod_page(domain, id);
  return hit;
}

// A refusal of this kind is a successful Result with no mods and one status entry, not an error,
// so the caller receives the explanation as the state of this source.
ModSearchResult limited(const SourceProvider& p, std::string_view text) {
  return ModSearchResult{{}, {source_status(p.id(), SourceState::Limited, text)}};
}

// Reached only when the trimmed term consists of ASCII digits. It asks for one mod and returns one
// hit, so both refusals at the top come before any request is sent.
Result<ModSearchResult> lookup_by_id(const SourceProvider& p, const SearchQuery& q, const std::string& domain,
                                     std::string_view term, std::stop_token stop) {
  auto id = positive_source_id_decimal(term);
  if (!id) return limited(p, "Nexus 数字 mod ID 无效");
  // The look-up has a single result at offset 0, so any later page would lie past its end.
  // Answering with the same hit again would show it twice to a caller that pages through results.
  if (q.offset != 0) return limited(p, "数字 mod ID 查询只有一项");
  auto url = SourceUrl(kNexusApiHost).fixed("/v1/games").segment(domain).fixed("/mods").segment(*id + ".json").text();
  auto reply = p.get(std::move(url), stop);
  if (!reply) return fail(std::move(reply.error()));
  // The name is the one field a hit cannot do without, and its absence fails the look-up. For the
  // fields below, a missing summary becomes an empty string, while author, icon and downloads stay
  // unset.
  auto name = required_text(*reply, "name");
  if (!name) return fail(std::move(name.error()));
  auto hit = hit_of(p, domain, *id);
  hit.name = std::move(*name);
  hit.summary = optional_text(*reply, "summary").value_or("");
  hit.author = optional_text(*reply, "author");
  hit.icon_url = optional_url(*reply, "picture_url");
  hit.downloads = optional_count(*reply, "mod_downloads");
  return ModSearchResult{{std::move(hit)}, {source_status(p.id(), SourceState::Limited, "按数字 mod ID 精确查询")}};
}

// Absent and null both mean "no value" and leave the flag alone; a value of another type also
// returns nothing but sets it. The flag is never cleared here, so a caller can pass one flag
// through several reads and test it once, provided it starts as false.
std::optional<std::string> optional_string_member(const json& node, std::string_view key, bool& bad) {
  const auto* v = member(node, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return v->get<std::string>();
}

// Sends one GraphQL request and accepts the page as a whole or not at all: a single node that
// breaks a rule refuses the reply, so no partial list is returned. Types are tested before values
// are read, because the json getters throw on a mismatch.
Result<ModSearchResult> name_search(const SourceProvider& p, const SearchQuery& q, const std::string& domain,
                                    std::string_view term, std::stop_token stop) {
  // The query has variables for game, term, count and offset only. A version or loader filter
  // could not be honoured, so it is answered as unsupported before the request instead of
  // returning unfiltered mods.
  if (q.game_version || q.loader) {
    return ModSearchResult{
        {},
        {source_status(p.id(), SourceState::Unsupported, "Nexus 搜索不支持游戏版本或加载器筛选；请清除筛选后按名称搜索")}};
  }
  // Nested braces whose entries are pairs starting with a string become JSON objects. The term
  // travels as a GraphQL variable and is escaped by dump, so quotes or braces in it stay data and
  // cannot change the query text.
  const json body = {{"query", kFindModsQuery},
                     {"variables", {{"game", domain}, {"term", term}, {"count", q.limit}, {"offset", q.offset}}}};
  auto reply = p.post_json(SourceUrl(kNexusApiHost).fixed("/v2/graphql").text(), body.dump(), stop);
  if (!reply) return fail(std::move(reply.error()));
  const auto unreadable = [] { return fail(nexus_result_scope_error()); };
  if (!reply->is_object()) return unreadable();
  const auto* errors = member(*reply, "errors");
  if (errors && !errors->is_null() && !errors->is_array()) return unreadable();
  const auto* data = member(*reply, "data");
  if (data && !data->is_null() && !data->is_object()) return unreadable();
  // The shapes of both members are tested first, so a malformed reply gets the format message and
  // a well-formed refusal gets this one. A non-empty error list wins even if data came with it,
  // which discards partial data. A null or empty list counts as no error.
  if (errors && errors->is_array() && !errors->empty()) return fail(AppError::other("Nexus 搜索接口拒绝或未完成查询"));
  if (!data || data->is_null()) return unreadable();
  const auto* mods = member(*data, "mods");
  if (!mods || !mods->is_object()) return unreadable();
  const auto* total_member = member(*mods, "totalCount");
  const auto* nodes = member(*mods, "nodes");
  // The json parser stores non-negative integers as unsigned, so a negative count, a fraction or a
  // number sent as a string is refused here and the later arithmetic works on unsigned values.
  if (!total_member || !total_member->is_number_unsigned() || !nodes || !nodes->is_array()) return unreadable();
  const std::uint64_t total = total_member->get<std::uint64_t>();
  const std::uint64_t count = nodes->size();
  // The page must agree with its own total. With limit 20, offset 40 and total 45, five nodes
  // pass; six would exceed the total, and none would contradict an offset still inside it. An
  // empty page is accepted once the offset has reached the total.
  if (count > q.limit) return unreadable();
  if (count == 0 && q.offset < total) return unreadable();
  if (count > 0 && q.offset + count > total) return unreadable();
  std::set<std::uint64_t> seen;
  ModSearchResult result;
  for (const auto& node : *nodes) {
    const auto* mod_id = member(node, "modId");
    const auto* name = member(node, "name");
    const auto* game = member(node, "game");
    const auto* game_domain = game ? member(*game, "domainName") : nullptr;
    bool bad = false;
    auto summary = optional_string_member(node, "summary", bad);
    auto author = optional_string_member(node, "author", bad);
    const auto* downloads = member(node, "downloads");
    if (downloads && !downloads->is_null() && !downloads->is_number_unsigned()) bad = true;
    if (bad || !mod_id || !mod_id->is_number_unsigned() || !name || !name->is_string() || !game_domain ||
        !game_domain->is_string()) {
      return unreadable();
    }
    const auto id = mod_id->get<std::uint64_t>();
    const auto& name_text = name->get_ref<const std::string&>();
    // The order matters: the optional texts are dereferenced only behind their own presence test,
    // and the type checks above make get_ref valid. The domain compare is exact against the
    // lower-cased value from search_nexus. The set insert both records the id and detects a
    // repeat, which refuses the page.
    if (game_domain->get_ref<const std::string&>() != domain || id == 0 || !seen.insert(id).second ||
        util::trim_white_space(name_text).empty() || name_text.size() > kMaxNameBytes ||
        util::contains_control_character(name_text) ||
        (summary && (summary->size() > kMaxSummaryBytes || has_control_beyond_line_breaks(*summary))) ||
        (author && (author->size() > kMaxAuthorBytes || util::contains_control_character(*author)))) {
      return unreadable();
    }
    auto hit = hit_of(p, domain, std::to_string(id));
    // Trimming served only the emptiness test; the name is kept as received, with any white space
    // around it.
    hit.name = name_text;
    hit.summary = summary.value_or("");
    hit.author = author;
    if (downloads && downloads->is_number_unsigned()) hit.downloads = downloads->get<std::uint64_t>();
    result.mods.push_back(std::move(hit));
  }
  // Even a successful search reports Limited, since its text carries the note on account
  // permissions. The choice of text uses the total: offset 0 with 20 of 45 nodes announces more
  // results, offset 40 with the last 5 does not.
  result.sources.push_back(source_status(p.id(), SourceState::Limited,
                                         q.offset + count < total
                                             ? "已按游戏搜索 Mod 名称；还有更多结果。直接下载受账户权限限制"
                                             : "已按游戏搜索 Mod 名称；直接下载受账户权限限制"));
  return result;
}

}  // namespace

// Checks and normalises the game domain and the term, then chooses between the two kinds of
// search. A missing domain is a state to configure, while a malformed one is an error.
Result<ModSearchResult> search_nexus(const SourceProvider& p, const SearchQuery& q, std::stop_token stop) {
  if (!q.game_ids.nexus)
    return ModSearchResult{{}, {source_status(p.id(), SourceState::NeedsConfiguration, kNeedsDomainText)}};
  auto checked = check_source_identifier(*q.game_ids.nexus);
  if (!checked) return fail(std::move(checked.error()));
  const std::string domain = util::ascii_lowercase(*checked);
  // This is a view into q.query, so it stays valid only as long as the query object does.
  const std::string_view term = util::trim_white_space(q.query);
  if (term.empty() || util::contains_control_character(term)) return limited(p, "Nexus 搜索词为空或包含不可用字符");
  // The empty term has to be turned away before this test, since all_of is true for an empty
  // range. A name made only of digits, such as "2077", is taken as a mod id and never searched by
  // name.
  if (std::ranges::all_of(term, [](char c) { return c >= '0' && c <= '9'; })) {
    return lookup_by_id(p, q, domain, term, stop);
  }
  return name_search(p, q, domain, term, stop);
}

// Finds the mod, picks one file from its list and only then asks for a download link. Situations
// the user can settle on the site come back as a resolution without a file; malformed input and
// replies, and other failed requests, come back as errors.
Result<ModResolution> resolve_nexus(const SourceProvider& p, const ResolveRequest& r, std::stop_token stop) {
  std::string domain_text;
  std::string mod_text;
  // The split is at the first slash: "somegame/42" gives the domain and "42", and any further
  // slash stays in the id text for the id check to judge. An id without a slash depends on
  // game_id.
  if (const auto slash = r.project_id.find('/'); slash != std::string::npos) {
    domain_text = r.project_id.substr(0, slash);
    mod_text = r.project_id.substr(slash + 1);
    // The compare ignores case because the domain is lower-cased only further down; "SomeGame" and
    // "somegame" are the same game.
    if (r.game_id && !util::equal_ignoring_ascii_case(*r.game_id, domain_text)) {
      return fail(AppError::conflict("Nexus 项目所属游戏与请求游戏不一致"));
    }
  } else {
    if (!r.game_id) return resolution_without_file(p, SourceState::NeedsConfiguration, kNeedsDomainText);
    domain_text = *r.game_id;
    mod_text = r.project_id;
  }
  auto checked = check_source_identifier(domain_text);
  if (!checked) return fail(std::move(checked.error()));
  const std::string domain = util::ascii_lowercase(*checked);
  auto mod_id = positive_source_id_decimal(mod_text);
  if (!mod_id) return fail(std::move(mod_id.error()));
  const std::string homepage = mod_page(domain, *mod_id);
  const auto manual = [&](std::string_view text) {
    return resolution_without_file(p, SourceState::ManualDownload, text, homepage);
  };
  // A fresh builder is made for each call, because SourceUrl appends to itself; one shared object
  // would carry the path of the first request into the second.
  const auto mod_base = [&] {
    return SourceUrl(kNexusApiHost).fixed("/v1/games").segment(domain).fixed("/mods").segment(*mod_id);
  };
  auto list = p.get(mod_base().fixed("/files.json").text(), stop);
  if (!list) return fail(std::move(list.error()));
  auto files = required_array(*list, "files");
  if (!files) return fail(std::move(files.error()));
  // This points into the reply held by list, which must stay alive and unmodified until the last
  // field of the file has been read.
  const json* chosen = nullptr;
  // Without a requested file, one is chosen only if exactly one entry has category 1 and
  // is_primary equal to the boolean true. With two matches the pointer holds the later one, so it
  // is reset below and the user has to pick.
  if (!r.version_id) {
    std::size_t count = 0;
    for (const auto& f : **files) {
      const auto* category = member(f, "category_id");
      const auto* primary = member(f, "is_primary");
      if (category && category->is_number_unsigned() && category->get<std::uint64_t>() == 1 && primary && *primary == true) {
        chosen = &f;
        ++count;
      }
    }
    if (count != 1) chosen = nullptr;
  } else {
    if (auto ok = check_positive_source_id(*r.version_id); !ok) return fail(std::move(ok.error()));
    for (const auto& f : **files) {
      const auto* id = member(f, "file_id");
      // The ids are compared as decimal text, so a requested "12" finds file 12 and "012" could
      // not. No match leaves the pointer null, and no other file takes its place.
      if (id && id->is_number_unsigned() && std::to_string(id->get<std::uint64_t>()) == *r.version_id) {
        chosen = &f;
        break;
      }
    }
  }
  if (!chosen) return manual(kPickFileText);
  // This matters only for a file requested by id, since the automatic choice already demands
  // category 1. It stands before the link request, so none is made for such a file.
  if (const auto* category = member(*chosen, "category_id");
      category && category->is_number_unsigned() &&
      (category->get<std::uint64_t>() == 6 || category->get<std::uint64_t>() == 7)) {
    return manual("文件已归档或移除");
  }
  if (r.game_version || r.loader) {
    return resolution_without_file(p, SourceState::Unsupported, "Nexus 文件 API 不提供统一游戏版本/loader 兼容性筛选",
                                   homepage);
  }
  auto file_id = required_number(*chosen, "file_id");
  if (!file_id) return fail(std::move(file_id.error()));
  auto links = p.get(mod_base().fixed("/files").segment(*file_id).fixed("/download_link.json").text(), stop);
  if (!links) {
    // Only a Denied error is turned into advice to use the site, because there the file exists but
    // the account may not fetch it directly. Other errors are passed on unchanged.
    if (links.error().kind() == ErrorKind::Denied) return manual("账户不具备直接下载权限；请通过 Nexus 网站发起下载");
    return fail(std::move(links.error()));
  }
  if (!links->is_array()) return fail(AppError::other(std::string(kListFormatText)));
  // An empty list must be handled before the first entry is read by index below, as indexing past
  // the end of a json array is undefined.
  if (links->empty()) return manual("来源未提供下载链接");
  auto name = required_text(*chosen, "name");
  if (!name) return fail(std::move(name.error()));
  auto version = required_text(*chosen, "version");
  if (!version) return fail(std::move(version.error()));
  auto filename = required_text(*chosen, "file_name");
  if (!filename) return fail(std::move(filename.error()));
  auto address = required_text((*links)[0], "URI");
  if (!address) return fail(std::move(address.error()));
  ResolvedFile file;
  file.size = optional_count(*chosen, "size_in_bytes");
  file.source_id = std::string(p.id());
  file.project_id = domain + "/" + *mod_id;
  file.version_id = std::move(*file_id);
  file.name = std::move(*name);
  file.version = std::move(*version);
  file.url = std::move(*address);
  file.filename = std::move(*filename);
  // No hash is filled in for this source, so each resolved file carries this warning. The size
  // stays unset when the list does not give one.
  file.warnings = {std::string(kHashWarning)};
  file.homepage_url = homepage;
  return complete_resolution(p, std::move(file));
}

}  // namespace vlm::sources::sites
