/*
 * Fills a scratch database from the lines of a plugin list, then judges the load order from it.
 * The lines must have gone through insert_row before bethesda_load_order takes the scratch by
 * value, since that call also ends its lifetime. The check pages through the enabled entries,
 * takes the masters from the plugin headers, and compares them with the table for listing and
 * order and with the data folder for presence. Trouble with a plugin file is recorded in the
 * report, while a database error, a stop request or a failed flush ends the run.
 */
#include "mods/diagnostics_bethesda/plugin_list.hpp"

#include <algorithm>
#include <optional>

#include "core/paths/on_disk_spelling.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/unicode_text.hpp"
#include "games/adapters/validate.hpp"
#include "games/scan/scan_context.hpp"
#include "mods/diagnostics_bethesda/tes4_header.hpp"
#include "storage/db/connection.hpp"

namespace vlm::diagnostics {
namespace fs = std::filesystem;

namespace {

// BEGIN has no matching COMMIT: inserts and later queries share one connection, so they see the
// rows inside the open transaction, and the data is thrown away afterwards. That is also why no
// rollback journal is needed. The index on (key,line) serves both queries below, which look for
// the lowest line of a key.
constexpr std::string_view kScratchSetup =
    "PRAGMA journal_mode=OFF; PRAGMA cache_size=-1024;\n"
    "            CREATE TABLE plugins(line INTEGER PRIMARY KEY,key TEXT NOT NULL,name TEXT NOT NULL,enabled INTEGER "
    "NOT NULL,ord INTEGER NOT NULL);\n"
    "            CREATE INDEX plugin_key ON plugins(key,line); BEGIN;";

// The first enabled line of every key, in line order, after `line`; one row more than a batch
// tells whether another batch follows.
constexpr std::string_view kFirstEnabledAfter =
    "SELECT name,line,ord FROM plugins AS p WHERE enabled AND line>?1 AND line=(SELECT MIN(line) FROM plugins "
    "WHERE key=p.key AND enabled) ORDER BY line LIMIT ?2";
constexpr std::string_view kFirstLineOfKey = "SELECT enabled,ord FROM plugins WHERE key=?1 ORDER BY line LIMIT 1";

constexpr std::string_view kIncompleteNote = "Plugins.txt 读取不完整；仅对已结束的物理行尝试解析。";
constexpr std::size_t kMaxNoteChars = 512;

// Folds A-Z and leaves other bytes alone, so UTF-8 sequences survive but accented letters keep
// their case. Keys are stored and looked up through this same function; a different folding on one
// side would make listed masters look unlisted.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first 512 characters, then "…" when the text was longer.
std::string cut_note(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes are not counted, so a three-byte character counts once and the cut
    // below falls on a character boundary.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the start of character 513; a text of exactly 512 characters is returned whole.
    if (chars == kMaxNoteChars) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The part after the last dot decides: "a.b.ESP" has the extension "esp", while ".esp" has no stem
// and is refused. A slash is refused too, so an entry names a file directly in the data folder.
bool is_plugin_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  if (extension != "esp" && extension != "esm" && extension != "esl") return false;
  if (!adapters::validate_package_relative_path(name, false)) return false;
  return name.find('/') == std::string_view::npos;
}

std::string header_note(const PluginHeaderError& error) {
  switch (error.kind) {
    case PluginHeaderError::Kind::Missing: return "Plugins.txt 声明的插件文件不存在";
    case PluginHeaderError::Kind::Unreadable: return "无法安全读取插件头: " + error.reason;
    case PluginHeaderError::Kind::Invalid: return "插件 TES4 头无效: " + error.reason;
    case PluginHeaderError::Kind::Limited: return "插件 TES4 头超出有界解析范围: " + error.reason;
  }
  return error.reason;
}

PluginHeaderStatus header_status(PluginHeaderError::Kind kind) {
  switch (kind) {
    case PluginHeaderError::Kind::Missing: return PluginHeaderStatus::Missing;
    case PluginHeaderError::Kind::Unreadable: return PluginHeaderStatus::Unreadable;
    case PluginHeaderError::Kind::Invalid: return PluginHeaderStatus::Invalid;
    case PluginHeaderError::Kind::Limited: return PluginHeaderStatus::Limited;
  }
  return PluginHeaderStatus::Invalid;
}

// Whether Data/<master> is a regular file: nothing when it is, "not found" or another failure.
std::optional<AppError> check_master_file(const DiagnosticRoots& roots, const fs::path& path) {
  if (auto ok = resolve_diagnostic_path(roots, path); !ok) return ok.error();
  auto fd = safe_fs::open_file_read(path.string());
  if (!fd) return fd.error();
  if (auto identity = safe_fs::query_regular_file_identity(fd->get(), path.string()); !identity) {
    return identity.error();
  }
  return std::nullopt;
}

// Separates a master that is absent, which becomes a finding, from one that could not be checked,
// which becomes a note.
bool is_not_found(const AppError& error) { return error.kind() == ErrorKind::Io && error.os_kind() == "not found"; }

}  // namespace

// Members are destroyed in reverse order, so the connection must stay declared after the folder
// that holds its database file.
struct PluginsScratch::State {
  games_scan::ScratchFolder folder;
  db::Connection conn;
  std::uint64_t enabled_lines = 0;
  bool incomplete = false;
};

PluginsScratch::PluginsScratch(std::unique_ptr<State> state) : state_(std::move(state)) {}
PluginsScratch::PluginsScratch(PluginsScratch&&) noexcept = default;
// Assignment deletes the old State without running the destructor below, so there the member order
// of State alone closes the connection before the folder goes.
PluginsScratch& PluginsScratch::operator=(PluginsScratch&&) noexcept = default;
PluginsScratch::~PluginsScratch() {
  // A moved-from scratch has no state left to close.
  if (!state_) return;
  // The connection closes before its folder goes.
  auto conn = std::move(state_->conn);
  (void)conn;
}

// When a later step fails, the locals already created are released on return, connection before
// folder.
Result<PluginsScratch> PluginsScratch::open() {
  auto folder = games_scan::ScratchFolder::create();
  if (!folder) return fail(std::move(folder.error()));
  auto conn = db::Connection::open(fs::path(folder->path()) / "plugins.sqlite");
  if (!conn) return fail(std::move(conn.error()));
  if (auto ok = conn->execute_batch(kScratchSetup); !ok) return fail(std::move(ok.error()));
  return PluginsScratch(std::unique_ptr<State>(new State{std::move(*folder), std::move(*conn)}));
}

bool PluginsScratch::incomplete() const { return state_->incomplete; }

Status PluginsScratch::insert_row(const LineRecord& line) {
  // A cut line may have lost part of its name, so it gives no row. The flag makes the later report
  // Partial and silences the check for unlisted masters.
  if (line.truncated) {
    state_->incomplete = true;
    return {};
  }
  std::string_view text = util::trim_white_space(line.text);
  if (text.empty() || text.front() == '#') return {};
  bool enabled = false;
  // A leading star marks an enabled plugin, and the second trim accepts "* A.esp" as well as
  // "*A.esp". A plain name is stored too, as disabled, so that a master can be told apart as
  // listed but off.
  if (text.front() == '*') {
    enabled = true;
    text = util::trim_white_space(text.substr(1));
  }
  if (!is_plugin_name(text)) return {};
  std::int64_t ord = 0;
  // The counter moves after the name was accepted, so refused lines leave no gap. Repeated names
  // do take a number: *A.esp, *B.esp, *A.esp, *C.esp get 1, 2, 3, 4, and C.esp keeps load order 4
  // although the second A.esp is not reported.
  if (enabled) ord = static_cast<std::int64_t>(++state_->enabled_lines);
  auto inserted = state_->conn.execute(
      "INSERT INTO plugins VALUES(?1,?2,?3,?4,?5)",
      {static_cast<std::int64_t>(line.number), ascii_lower(text), std::string(text), std::int64_t{enabled ? 1 : 0}, ord});
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

Result<ReadAlong::Result> bethesda_load_order(PluginsScratch scratch, const DiagnosticRoots& roots,
                                              const std::function<Result<fs::path>()>& data_root,
                                              const std::string& list_file, std::stop_token stop,
                                              const ReadAlong::Flush& flush) {
  auto& conn = scratch.state_->conn;
  const bool incomplete = scratch.state_->incomplete;
  struct Row {
    std::string name;
    std::int64_t line = 0;
    std::int64_t ord = 0;
  };
  std::int64_t after = 0;
  for (;;) {
    if (stop.stop_requested()) return fail(AppError::cancelled());
    auto rows = conn.query_all(kFirstEnabledAfter, {after, static_cast<std::int64_t>(kPluginBatchSize + 1)},
                               [](const db::Row& row) -> Result<Row> {
                                 auto name = row.get<std::string>(0);
                                 auto line = row.get<std::int64_t>(1);
                                 auto ord = row.get<std::int64_t>(2);
                                 if (!name || !line || !ord) return fail(AppError::db("Q1 列类型无效"));
                                 // Both values are cast to unsigned further down, where a negative
                                 // one would turn into a huge line or position.
                                 if (*line < 0 || *ord < 0) return fail(AppError::db("Q1 值为负数"));
                                 return Row{std::move(*name), *line, *ord};
                               });
    if (!rows) return fail(std::move(rows.error()));
    // With 40 distinct enabled names the queries return 17, 17 and 8 rows, which makes batches of
    // 16, 16 and 8.
    const bool more = rows->size() > kPluginBatchSize;
    if (more) rows->resize(kPluginBatchSize);

    // Built even when no row came back, so a list without enabled plugins still yields one report.
    ReadAlong::Result batch;
    auto& report = batch.report;
    report.status = incomplete ? BethesdaScanStatus::Partial : BethesdaScanStatus::Scanned;
    report.notes.emplace_back(kPluginScopeNote);
    if (incomplete) report.notes.emplace_back(kIncompleteNote);
    std::uint64_t budget = kTes4RunBudgetBytes;

    auto data = data_root();
    // Without a data root this batch carries no plugin entries, but the loop goes on and the next
    // batch asks for the root again.
    if (!data) {
      report.status = BethesdaScanStatus::Unavailable;
      report.notes.push_back("无法确认 Data 根: " + data.error().display());
    } else {
      for (const auto& row : *rows) {
        BethesdaPluginEntry entry;
        entry.name = row.name;
        // Plugins.txt and the headers name files as the game sees them, whatever their case.
        const fs::path plugin_path = paths::on_disk_spelling_or_join(*data, row.name);
        entry.path = record_path_text(plugin_path);
        entry.enabled = true;
        entry.list_line = static_cast<std::uint64_t>(row.line);
        entry.load_order = static_cast<std::uint64_t>(row.ord);
        if (budget == 0) {
          entry.header_status = PluginHeaderStatus::Limited;
          entry.notes.emplace_back("插件头总读取上限已用尽");
          report.status = BethesdaScanStatus::Partial;
          report.plugins.push_back(std::move(entry));
          continue;
        }
        auto masters = read_tes4_data(roots, plugin_path, budget);
        // A bad header costs this plugin its master checks, not its place in the report: the entry
        // keeps the full note and the report gets a shortened copy.
        if (!masters) {
          entry.header_status = header_status(masters.error().kind);
          const std::string note = header_note(masters.error());
          entry.notes.push_back(note);
          report.status = BethesdaScanStatus::Partial;
          report.notes.push_back(row.name + ": " + cut_note(note));
          report.plugins.push_back(std::move(entry));
          continue;
        }
        entry.masters = *masters;
        for (const auto& master : *masters) {
          struct First {
            bool enabled = false;
            std::int64_t ord = 0;
          };
          auto first = conn.query_optional(kFirstLineOfKey, {ascii_lower(master)}, [](const db::Row& r) -> Result<First> {
            auto enabled = r.get<bool>(0);
            auto ord = r.get<std::int64_t>(1);
            if (!enabled || !ord) return fail(AppError::db("Q2 列类型无效"));
            return First{*enabled, *ord};
          });
          if (!first) return fail(std::move(first.error()));
          // The outer result failing is a database error; an empty inner value means that no line
          // names this master.
          if (!*first) {
            // In an incomplete list the cut line might have been the one naming this master, so
            // nothing is claimed.
            if (!incomplete) entry.unlisted_masters.push_back(master);
          } else if (!(*first)->enabled) {
            entry.disabled_masters.push_back(master);
          } else if (static_cast<std::uint64_t>((*first)->ord) > entry.load_order) {
            entry.masters_after_plugin.push_back(master);
          }
          // Runs whatever the list said, so one master can be both unlisted and missing.
          if (auto failure = check_master_file(roots, paths::on_disk_spelling_or_join(*data, master))) {
            if (is_not_found(*failure)) {
              entry.missing_masters.push_back(master);
            } else {
              entry.notes.push_back(cut_note("无法核对主文件 " + master + ": " + failure->display()));
            }
          }
        }
        const auto finding = [&](MasterFinding::Kind kind, const std::vector<std::string>& masters_concerned) {
          batch.findings.push_back(
              MasterFinding{kind, entry.list_line, list_file, entry.path, entry.name, masters_concerned});
        };
        if (!entry.missing_masters.empty()) finding(MasterFinding::Kind::MissingMasters, entry.missing_masters);
        // Unlisted masters lower the status and leave a note but give no finding, because
        // something other than this list may supply them.
        if (!entry.unlisted_masters.empty()) {
          entry.notes.emplace_back("主文件未出现在当前 Plugins.txt；可能由其他配置、VFS 或游戏内置规则提供，未判定为故障。");
          report.status = BethesdaScanStatus::Partial;
        }
        if (!entry.disabled_masters.empty()) {
          entry.notes.push_back("主文件已列出但未启用: " + joined(entry.disabled_masters));
          report.status = BethesdaScanStatus::Partial;
          finding(MasterFinding::Kind::DisabledMasters, entry.disabled_masters);
        }
        if (!entry.masters_after_plugin.empty()) {
          entry.notes.push_back("主文件在当前 Plugins.txt 中排在插件之后: " + joined(entry.masters_after_plugin));
          report.status = BethesdaScanStatus::Partial;
          finding(MasterFinding::Kind::MastersAfterPlugin, entry.masters_after_plugin);
        }
        report.plugins.push_back(std::move(entry));
      }
    }
    if (!more) return batch;
    // The rows were already trimmed to the batch, so this is the line of the sixteenth. The extra
    // row was not handled and comes back first in the next query.
    after = rows->back().line;
    if (auto ok = flush(std::move(batch)); !ok) return fail(std::move(ok.error()));
  }
}

}  // namespace vlm::diagnostics
