#include "mods/installs/file_ownership.hpp"

#include <charconv>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/text_predicates.hpp"
#include "mods/installs/install_status.hpp"
#include "storage/schema/install_origin_sql.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::installs {

namespace {

constexpr std::string_view kNexusSource = "nexus";
constexpr std::string_view kOwnedFileHead = "涉及其他已安装或部分恢复 Mod「";
constexpr std::string_view kOwnedFileMiddle = "」的文件：";
constexpr std::string_view kOwnedFileCheck = "。请用 inspect_install 核对安装记录 ";
constexpr std::string_view kOwnedFileTail = " 的文件归属。";
constexpr std::string_view kDuplicateProjectText = "同一游戏还有此项目的其他安装，请先解决重复版本";

// The installs other than the excluded ones that could refuse: those with a file key equal to a
// wanted key or to a folder of one (?3: the keys and their folders), those with a file below a
// wanted key (?4: the keys), those whose list has no keys and is always read here, and with a
// project (?5 its game, ?6 its source, ?7 its project) those of its game whose origin may be the
// same project or whose metadata does not read. Only these rows are read: reading every install's
// list and metadata made each check cost more with every install ever made. They are then
// checked exactly as they read; the keys and origins only pick the rows. Their status is derived
// only for the few whose files or project would refuse.
constexpr std::string_view kOwners =
    "SELECT i.game_id,i.files_json,i.metadata_json,i.id,i.name FROM (\n"
    "  SELECT install_id AS id FROM install_path_keys WHERE path_key IS NULL\n"
    "  UNION SELECT install_id FROM install_path_keys WHERE path_key IN (SELECT value FROM json_each(?3))\n"
    "  UNION SELECT k.install_id FROM json_each(?4) AS j JOIN install_path_keys AS k\n"
    "    ON k.path_key>=j.value||'/' AND k.path_key<j.value||'0'\n"
    "  UNION SELECT id FROM installs WHERE game_id=?5 AND NOT json_valid(metadata_json)\n"
    "  UNION SELECT id FROM installs WHERE game_id=?5 AND json_valid(metadata_json) AND " VLM_ORIGIN_SOURCE_SQL
    "=?6 AND " VLM_ORIGIN_PROJECT_SQL
    "=?7\n"
    "  UNION SELECT id FROM installs INDEXED BY idx_installs_legacy_nexus_origin WHERE ?6='nexus' AND game_id=?5 AND json_valid(metadata_json) AND " VLM_ORIGIN_LEGACY_NEXUS_SQL
    ") AS c\n"
    "CROSS JOIN installs AS i ON i.id=c.id\n"
    "WHERE (?1 IS NULL OR i.id<>?1) AND (?2 IS NULL OR i.id<>?2) ORDER BY i.rowid";
constexpr std::string_view kActiveTail = " IN ('enabled','installed','partially_restored') FROM installs WHERE id=?1";

// A positive decimal number without a leading zero that fits in 64 bits.
std::optional<std::uint64_t> positive_decimal(std::string_view text) {
  if (text.empty() || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest != end || value == 0) return std::nullopt;
  return value;
}

bool same_project(const records::DownloadOrigin& recorded, const records::DownloadOrigin& wanted) {
  if (recorded.source_id == wanted.source_id && recorded.project_id == wanted.project_id) return true;
  // A Nexus record from before game domains were kept names the bare mod number.
  if (recorded.source_id != kNexusSource || wanted.source_id != kNexusSource) return false;
  if (is_reliable_download_origin(recorded)) return false;
  const auto slash = wanted.project_id.find('/');
  if (slash == std::string::npos) return false;
  return util::decimal_ids_equal(recorded.project_id, std::string_view(wanted.project_id).substr(slash + 1));
}

struct OwnerRow {
  std::string game_id;
  std::string files_json;
  std::string metadata_json;
  std::string id;
  std::string name;
};

Status check_owner(const OwnerRow& owner, const PathKeySet& keys, const std::optional<OwnedProject>& project) {
  auto files = records::read_installed_files(owner.files_json);
  if (!files) return fail(std::move(files.error()));
  for (const auto& file : *files) {
    if (!path_key_overlaps(download_tasks::path_key(file.path), keys)) continue;
    std::string text(kOwnedFileHead);
    text += owner.name;
    text += kOwnedFileMiddle;
    text += file.path;
    text += kOwnedFileCheck;
    text += owner.id;
    text += kOwnedFileTail;
    return fail(AppError::conflict(std::move(text)));
  }
  if (!project || owner.game_id != project->game_id) return {};
  auto metadata = json::read_record<nlohmann::json>(owner.metadata_json);
  if (!metadata) return fail(std::move(metadata.error()));
  const auto recorded = records::metadata_download_origin(*metadata);
  if (recorded && same_project(*recorded, project->origin)) {
    return fail(AppError::conflict(std::string(kDuplicateProjectText)));
  }
  return {};
}

Status check_keys(const db::ManagerDb& db, const std::optional<std::string>& excluded,
                  const std::optional<std::string>& other_excluded, const PathKeySet& keys,
                  const std::optional<OwnedProject>& project) {
  auto guard = db.lock();
  return check_install_file_ownership(guard.conn(), excluded, other_excluded, keys, project);
}

}  // namespace

bool path_key_overlaps(std::string_view key, const PathKeySet& keys) {
  if (keys.contains(key)) return true;
  for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
    if (keys.contains(key.substr(0, slash))) return true;
  }
  std::string folder(key);
  folder += '/';
  const auto below = keys.lower_bound(folder);
  return below != keys.end() && below->starts_with(folder);
}

bool is_reliable_download_origin(const records::DownloadOrigin& origin) {
  if (origin.source_id != kNexusSource) return true;
  const auto slash = origin.project_id.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  return positive_decimal(std::string_view(origin.project_id).substr(slash + 1)).has_value();
}

Status check_install_file_ownership(db::Connection& conn, const std::optional<std::string>& excluded,
                                    const std::optional<std::string>& other_excluded, const PathKeySet& keys,
                                    const std::optional<OwnedProject>& project) {
  auto statement = conn.prepare(kOwners);
  if (!statement) return fail(std::move(statement.error()));
  // A file of an install overlaps a wanted key when its key is that key or one of its folders,
  // or lies below it: the same three cases as path_key_overlaps.
  PathKeySet keys_and_folders;
  for (const auto& key : keys) {
    keys_and_folders.insert(key);
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      keys_and_folders.emplace(key.substr(0, slash));
    }
  }
  const auto json_list = [](const PathKeySet& set) {
    return nlohmann::json(set).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::optional<std::string> project_game;
  std::optional<std::string> project_source;
  std::optional<std::string> project_id;
  if (project) {
    project_game = project->game_id;
    project_source = project->origin.source_id;
    project_id = project->origin.project_id;
  }
  std::string active_sql = "SELECT ";
  active_sql += install_status_sql;
  active_sql += kActiveTail;
  // The first refusal is kept apart from the database's own errors so that it can end the scan.
  std::optional<AppError> refusal;
  auto ran = statement->for_each(
      {excluded, other_excluded, json_list(keys_and_folders), json_list(keys), project_game, project_source, project_id},
      [&](const db::Row& row) -> Status {
        OwnerRow owner;
        auto read = [&row](int index, std::string& out) -> Status {
          auto text = row.get<std::string>(index);
          if (!text) return fail(std::move(text.error()));
          out = std::move(*text);
          return {};
        };
        if (auto ok = read(0, owner.game_id); !ok) return ok;
        if (auto ok = read(1, owner.files_json); !ok) return ok;
        if (auto ok = read(2, owner.metadata_json); !ok) return ok;
        if (auto ok = read(3, owner.id); !ok) return ok;
        if (auto ok = read(4, owner.name); !ok) return ok;
        auto checked = check_owner(owner, keys, project);
        if (checked) return {};
        // Only an enabled, installed or partially restored install refuses, or fails the check
        // with a text that does not read.
        auto active = conn.query_scalar<bool>(active_sql, {owner.id});
        if (!active) return fail(std::move(active.error()));
        if (!*active) return {};
        refusal = std::move(checked.error());
        return fail(AppError::cancelled());
      });
  if (refusal) return fail(std::move(*refusal));
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

Status check_plan_against_other_installs(const db::ManagerDb& db, const std::optional<std::string>& excluded,
                                         const std::optional<std::string>& other_excluded,
                                         const std::vector<records::PlannedEntry>& entries,
                                         const std::optional<OwnedProject>& project) {
  PathKeySet keys;
  for (const auto& entry : entries) {
    std::visit([&keys](const auto& op) { keys.insert(download_tasks::path_key(op.dst)); }, entry.operation);
  }
  return check_keys(db, excluded, other_excluded, keys, project);
}

Status check_paths_against_other_installs(const db::ManagerDb& db, const std::optional<std::string>& excluded,
                                          const std::optional<std::string>& other_excluded,
                                          const std::vector<std::string>& paths,
                                          const std::optional<OwnedProject>& project) {
  PathKeySet keys;
  for (const auto& path : paths) keys.insert(download_tasks::path_key(path));
  return check_keys(db, excluded, other_excluded, keys, project);
}

}  // namespace vlm::installs
