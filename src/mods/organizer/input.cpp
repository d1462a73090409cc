// The organiser input of the next due job: what the mod has been called, where its archive came
// from, which files it installed and which tags exist, every text through the safety rules.
#include <map>
#include <set>

#include "core/util/ascii_text.hpp"
#include "core/util/utf8.hpp"
#include "mods/installs/install_queries.hpp"
#include "mods/organizer/jobs.hpp"
#include "mods/organizer/text_safety.hpp"

namespace vlm::mod_organizer {

namespace {

using nlohmann::json;

// Bounds the records looked at, whereas kMaxRelativePaths bounds the distinct paths kept.
constexpr std::size_t kMaxFileRecords = 256;
constexpr std::size_t kMaxRelativePaths = 24;
constexpr std::size_t kMaxRelativePathBytes = 240;
constexpr std::string_view kSecretNames[] = {".ssh", ".aws", "private", "credentials", "secrets.json", "credentials.json"};

// Absent text and text that model_safe_text refuses both become JSON null, so the reader of the
// input cannot tell them apart.
json safe_or_null(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return nullptr;
  auto safe = model_safe_text(*text, limit);
  return safe ? json(*safe) : json(nullptr);
}

// Stricter than safe_or_null: the text that model_safe_text returns must also pass
// is_trusted_display_name, or the result is null.
json trusted_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto safe = model_safe_text(*text, kNameCharLimit);
  if (!safe || !is_trusted_display_name(*safe)) return nullptr;
  return *safe;
}

// Accepts any JSON value, including one that failed to parse, and gives none unless it is an
// object holding a string under the key. The callers rely on this to read metadata without
// checking it first.
std::optional<std::string> text_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Keeps empty parts: "/a" gives an empty part and "a". relative_file_path depends on this to
// refuse absolute paths and doubled slashes.
std::vector<std::string> split_slash(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto cut = text.find('/', start);
    parts.push_back(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return parts;
}

std::string slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The path below the install root, or none when a component is no plain, safe name.
std::optional<std::string> relative_file_path(const std::optional<std::string>& root, const std::string& raw) {
  std::string path = slashes(raw);
  if (root && !root->empty()) {
    // Trailing slashes on the root leave empty parts, which are dropped so that "C:/g/mods/" and
    // "C:/g/mods" compare alike.
    auto root_parts = split_slash(*root);
    while (!root_parts.empty() && root_parts.back().empty()) root_parts.pop_back();
    const auto parts = split_slash(path);
    // The path needs more parts than the root, so the root itself is not under it. Whole
    // components are compared, with case, so "C:/g/mod" is no parent of "C:/g/mods/a.dds".
    bool under = parts.size() > root_parts.size();
    for (std::size_t i = 0; under && i < root_parts.size(); ++i) under = parts[i] == root_parts[i];
    if (under) {
      // With the root "C:/g/mods", the file "C:\g\mods\tex\a.dds" ends up as "tex/a.dds".
      std::string rest;
      for (std::size_t i = root_parts.size(); i < parts.size(); ++i) rest += (rest.empty() ? "" : "/") + parts[i];
      path = rest;
    }
  }
  // A path outside the root arrives here whole. If it is absolute, the loop below refuses it, by
  // the colon of its drive or the empty part before its leading slash. The byte limit applies to
  // what is left after the root is removed.
  if (path.empty() || path.size() > kMaxRelativePathBytes) return std::nullopt;
  for (const auto& part : split_slash(path)) {
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos) return std::nullopt;
    // One refused component drops the whole path; it is not shortened or masked.
    if (!util::is_valid_utf8(part) || !model_safe_text(part, kPathComponentCharLimit)) return std::nullopt;
    const std::string lower = util::ascii_lowercase(part);
    for (const auto secret : kSecretNames) {
      if (lower == secret) return std::nullopt;
    }
    // A prefix test, so ".env.local" is refused as well as ".env"; the names above must match a
    // whole component.
    if (std::string_view(lower).starts_with(".env")) return std::nullopt;
  }
  return path;
}

struct SourceRow {
  std::string name;
  std::string filename;
  std::string source_id;
};

// No row gives null; a row gives an object whose three fields can each be null on their own.
json source_record(const std::optional<SourceRow>& row) {
  if (!row) return nullptr;
  json record = json::object();
  record["fileName"] = [&]() -> json {
    auto name = file_name_of_path(row->filename);
    return name ? json(*name) : json(nullptr);
  }();
  record["provider"] = safe_or_null(row->source_id, kTagCharLimit);
  record["title"] = trusted_or_null(row->name);
  return record;
}

Result<SourceRow> read_source_row(const db::Row& row) {
  SourceRow out;
  // The order must follow the column order name, filename, source_id that both queries select.
  std::string* fields[] = {&out.name, &out.filename, &out.source_id};
  for (int i = 0; i < 3; ++i) {
    auto text = row.get<std::string>(i);
    if (!text) return fail(std::move(text.error()));
    *fields[i] = std::move(*text);
  }
  return out;
}

json safe_tags(const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& name : names) {
    // A refused tag is left out, unlike the single fields, which turn into null.
    if (auto safe = model_safe_text(name, kTagCharLimit)) out.push_back(*safe);
  }
  return out;
}

}  // namespace

// Only reads: the job stays pending, so a second call can return the same one until its row is
// changed elsewhere. The result is empty when nothing is due, and an error when a query or the job
// row cannot be read.
Result<std::optional<OrganizationJob>> next_due_organization_job(db::Connection& conn) {
  struct Due {
    std::string install_id, game_id, locale;
    std::int64_t attempts = 0;
    std::string game_name, name, source;
    std::optional<std::string> root;
    std::string files, metadata;
    std::optional<std::string> display;
  };
  // The LEFT JOIN keeps installs that have no display name yet, while the status condition can
  // hold back a job whose time has come. The earliest ready_at wins, and rowid settles ties.
  const std::string sql =
      "SELECT installs.id,installs.game_id,j.locale,j.attempts,g.name,installs.name,installs.source,"
      "installs.install_root,installs.files_json,installs.metadata_json,o.display_name FROM mod_organization_jobs j "
      "JOIN installs ON installs.id=j.install_id JOIN games g ON g.id=installs.game_id LEFT JOIN install_organizations "
      "o ON o.install_id=installs.id WHERE j.status='pending' AND j.ready_at<=unixepoch() AND " +
      installs::build_install_status_sql() + " ORDER BY j.ready_at,j.rowid LIMIT 1";
  auto due = conn.query_optional(sql, {}, [](const db::Row& row) -> Result<Due> {
    Due d;
    auto a = row.get<std::string>(0), b = row.get<std::string>(1), c = row.get<std::string>(2);
    auto n = row.get<std::int64_t>(3);
    auto e = row.get<std::string>(4), f = row.get<std::string>(5), g = row.get<std::string>(6);
    auto h = row.get<std::optional<std::string>>(7);
    auto i = row.get<std::string>(8), k = row.get<std::string>(9);
    auto l = row.get<std::optional<std::string>>(10);
    if (!a || !b || !c || !n || !e || !f || !g || !h || !i || !k || !l) {
      return fail(AppError::db("organisation job row unreadable"));
    }
    return Due{*a, *b, *c, *n, *e, *f, *g, *h, *i, *k, *l};
  });
  if (!due) return fail(std::move(due.error()));
  if (!*due) return std::optional<OrganizationJob>{};
  const Due& d = **due;
  // Parsing does not throw here and tolerates comments. Broken text gives a value that is neither
  // object nor array, so the job goes on without those details instead of failing.
  const json metadata = json::parse(d.metadata, nullptr, false, true);
  const json files = json::parse(d.files, nullptr, false, true);

  // The set removes duplicates and sorts. Which paths get in depends on manifest order, but they
  // are written out alphabetically.
  std::set<std::string> paths;
  if (files.is_array()) {
    std::optional<std::string> root;
    if (d.root) root = slashes(*d.root);
    std::size_t seen = 0;
    for (const auto& file : files) {
      // seen also counts records without a usable path, so a long list of refused files still ends
      // after 256.
      if (seen++ >= kMaxFileRecords || paths.size() >= kMaxRelativePaths) break;
      auto path = text_at(file, "path");
      if (!path) continue;
      if (auto kept = relative_file_path(root, *path)) paths.insert(*kept);
    }
  }

  json suggested = nullptr;
  if (metadata.is_object() && metadata.contains("organization")) {
    const auto& block = metadata["organization"];
    // A suggestion made for another locale is ignored, as is one that names no locale.
    if (text_at(block, "locale") == d.locale) suggested = trusted_or_null(text_at(block, "displayName"));
  }

  const json origin = metadata.is_object() && metadata.contains("downloadOrigin") ? metadata["downloadOrigin"] : json();
  // Id and hash must both match, so an entry that now holds different content is not taken as the
  // source.
  auto entry = conn.query_optional(
      "SELECT name,filename,source_id FROM mod_library_entries WHERE id=?1 AND sha256=?2 AND state='ready'",
      {text_at(metadata, "libraryEntryId"), text_at(metadata, "artifactSha256")}, read_source_row);
  if (!entry) return fail(std::move(entry.error()));
  // A receipt matches by all four origin ids, or by file path for web downloads. The hash is
  // compared only when artifact_json is valid JSON; valid JSON without a sha256 does not match,
  // because SQL's comparison with NULL is not true.
  auto receipt = conn.query_optional(
      "SELECT name,filename,source_id FROM download_artifacts WHERE ((id=?1 AND source_id=?2 AND project_id=?3 AND "
      "version_id=?4) OR (source_id='web' AND path=?5)) AND (NOT json_valid(artifact_json) OR "
      "json_extract(artifact_json,'$.sha256')=?6) ORDER BY id LIMIT 1",
      {text_at(origin, "artifactId"), text_at(origin, "sourceId"), text_at(origin, "projectId"),
       text_at(origin, "versionId"), text_at(metadata, "artifactPath"), text_at(metadata, "artifactSha256")},
      read_source_row);
  if (!receipt) return fail(std::move(receipt.error()));
  const auto names = [&](std::string_view sql, db::Params params) {
    return conn.query_all(sql, params, [](const db::Row& row) { return row.get<std::string>(0); });
  };
  // Tags are limited to the install's game. Sorting by name_key before the limit makes the same 16
  // come back as long as the tags do not change.
  auto assigned = names(
      "SELECT t.name FROM install_mod_tags l JOIN mod_tags t ON t.id=l.tag_id WHERE l.install_id=?1 AND t.game_id=?2 "
      "ORDER BY t.name_key LIMIT 16",
      {d.install_id, d.game_id});
  if (!assigned) return fail(std::move(assigned.error()));
  auto existing = names("SELECT name FROM mod_tags WHERE game_id=?1 ORDER BY name_key LIMIT 40", {d.game_id});
  if (!existing) return fail(std::move(existing.error()));

  json file_name = nullptr;
  // Tried in order: library entry, receipt, then the path in the metadata. A candidate from which
  // file_name_of_path gets no name gives way to the next.
  for (const auto& candidate :
       {entry->has_value() ? std::optional((*entry)->filename) : std::nullopt,
        receipt->has_value() ? std::optional((*receipt)->filename) : std::nullopt, text_at(metadata, "artifactPath")}) {
    if (!candidate) continue;
    if (auto name = file_name_of_path(*candidate)) {
      file_name = *name;
      break;
    }
  }

  // nlohmann's object keeps its keys sorted, so the input is written in ascending key order.
  json input = json::object();
  input["assignedTags"] = safe_tags(*assigned);
  input["currentDisplayName"] = trusted_or_null(d.display);
  input["downloadReceipt"] = source_record(*receipt);
  input["existingTags"] = safe_tags(*existing);
  input["fileName"] = file_name;
  input["gameName"] = safe_or_null(d.game_name, kNameCharLimit);
  input["libraryEntry"] = source_record(*entry);
  input["modType"] = safe_or_null(text_at(metadata, "modType"), kTagCharLimit);
  input["originalTitle"] = safe_or_null(d.name, kNameCharLimit);
  input["relativeFilePaths"] = json(std::vector<std::string>(paths.begin(), paths.end()));
  input["source"] = safe_or_null(d.source, kTagCharLimit);
  input["suggestedDisplayName"] = suggested;
  return std::optional<OrganizationJob>(OrganizationJob{d.install_id, d.game_id, d.locale, std::move(input), d.attempts});
}

}  // namespace vlm::mod_organizer
