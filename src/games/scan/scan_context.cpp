/*
 * Keeps the working state of one scan in a throwaway SQLite database plus a few counters. A
 * ScratchFolder comes first, open_scan_database puts the tables into it, and a ScanContext borrows
 * that connection, so the folder must outlive the connection and the connection the context. The
 * scan's phases record folders with add_scan_probe and count what they look at with
 * count_scan_entry, both against budgets that run for the whole scan. Warnings and candidates
 * gather in a page until take_page hands it over.
 */
#include "games/scan/scan_context.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/paths/paths.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/utf8.hpp"

namespace vlm::games_scan {
namespace {

// The scan runs inside one transaction it never commits: nothing of the scratch file needs to
// survive, so there is no journal and no syncing, and the page cache is kept at 2 MiB.
constexpr std::string_view kScratchSchema = R"sql(
PRAGMA cache_size=-2048; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;
CREATE TABLE probes (root TEXT PRIMARY KEY, hint INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sources (root TEXT NOT NULL, source TEXT NOT NULL, UNIQUE(root, source));
CREATE TABLE listings (root TEXT PRIMARY KEY, hint INTEGER NOT NULL);
CREATE TABLE children (root TEXT NOT NULL, path TEXT NOT NULL, PRIMARY KEY(root, path));
CREATE TABLE queue (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, level INTEGER NOT NULL,
                    remaining INTEGER NOT NULL, pending INTEGER NOT NULL DEFAULT 1);
CREATE INDEX queue_pending ON queue(pending, id);
CREATE TABLE steam_queue (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, pending INTEGER NOT NULL DEFAULT 1);
CREATE INDEX steam_pending ON steam_queue(pending, id);
CREATE TABLE steam_seen (path TEXT NOT NULL PRIMARY KEY);
CREATE TABLE steam_non_game_dirs (common TEXT PRIMARY KEY, roots TEXT NOT NULL);
BEGIN;
)sql";

}  // namespace

Result<ScratchFolder> ScratchFolder::create() {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(AppError::io("temporary folder: " + ec.message()));
  std::string pattern = (temp / ".tmpXXXXXX").string();
  // mkdtemp replaces the X's in place, so after success pattern holds the real folder name and is
  // what the owner must keep for the removal.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(AppError::io_from_errno(errno, "create " + pattern));
  return ScratchFolder(std::move(pattern));
}

ScratchFolder::~ScratchFolder() {
  // The move constructor leaves an empty path behind, so a moved-from folder deletes nothing and
  // only the last owner removes it.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Result<db::Connection> open_scan_database(const ScratchFolder& folder) {
  auto conn = db::Connection::open(std::filesystem::path(folder.path()) / kScratchDbName);
  if (!conn) return conn;
  if (auto ok = conn->execute_batch(kScratchSchema); !ok) return fail(std::move(ok.error()));
  return conn;
}

// Scratch, options and adapters are borrowed, not copied, and must outlive the context; only the
// stop token is its own.
ScanContext::ScanContext(db::Connection& scratch, const ScanOptions& options, std::span<const records::GameAdapter> adapters,
                         std::stop_token token)
    : scratch_(scratch), options_(options), adapters_(adapters), token_(std::move(token)) {}

bool ScanContext::cancelled() const { return util::job_stopping(token_); }

Result<db::Statement*> ScanContext::statement(std::string_view sql) {
  const std::string key(sql);
  if (auto found = statements_.find(key); found != statements_.end()) return &found->second;
  auto prepared = scratch_.prepare(sql);
  if (!prepared) return fail(std::move(prepared.error()));
  // The returned pointer stays good while more statements are added, because an unordered_map does
  // not move its elements when it rehashes. The key is the exact SQL text.
  return &statements_.emplace(key, std::move(*prepared)).first->second;
}

Result<std::int64_t> ScanContext::execute(std::string_view sql, const db::Params& params) {
  auto stmt = statement(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  return (*stmt)->execute(params);
}

Result<bool> ScanContext::add_scan_probe(std::string_view directory, const records::DiscoverySource& source) {
  if (!util::is_valid_utf8(directory)) return fail(AppError::invalid("扫描目录不是 Unicode 路径"));
  if (directories_checked_ >= options_.max_directories.value_or(kUnlimited)) {
    // A spent budget refuses only new folders. With a limit of 2 and /a and /b stored, /a is still
    // accepted and may gain another source, while /c notes the limit and gives false.
    auto known = query_optional("SELECT EXISTS(SELECT 1 FROM probes WHERE root = ?1)", {directory},
                                [](const db::Row& r) { return r.get<bool>(0); });
    if (!known) return fail(std::move(known.error()));
    if (!known->value_or(false)) {
      note_scan_limit(directory);
      return false;
    }
  }
  auto inserted = execute("INSERT OR IGNORE INTO probes(root) VALUES (?1)", {directory});
  if (!inserted) return fail(std::move(inserted.error()));
  // The insert yields 1 for a new root and 0 for an ignored duplicate, so a folder reported by two
  // launchers uses up the budget once.
  directories_checked_ += static_cast<std::uint64_t>(*inserted);
  if (!last_source_ || last_source_->first != source) {
    last_source_.emplace(source, records::write_discovery_source(source));
  }
  // The same source reported twice for a root is dropped by UNIQUE(root, source), which compares
  // the written text.
  auto stored = execute("INSERT OR IGNORE INTO sources(root, source) VALUES (?1, ?2)", {directory, last_source_->second});
  if (!stored) return fail(std::move(stored.error()));
  return true;
}

Result<bool> ScanContext::count_scan_entry(std::string_view path) {
  // Cancellation is tested before the budget, so a stopped scan ends with an error even when no
  // entries are left to count.
  if (cancelled()) return fail(AppError::cancelled());
  if (entry_budget_left()) {
    ++entries_checked_;
    return true;
  }
  note_scan_limit(path);
  return false;
}

void ScanContext::push_scan_warning(std::string_view path, NativeMessage message) {
  // Warnings past the 256th of a page are dropped silently; there is room again once take_page has
  // emptied the list.
  if (warnings_.size() >= kMaxWarningsPerPage) return;
  warnings_.push_back(ScanWarning{paths::display_path(std::filesystem::path(path)), std::move(message.key),
                                  std::move(message.args), std::move(message.message)});
}

void ScanContext::push_warning_key(std::string_view path, std::string_view key) {
  push_scan_warning(path, localize_native_message_key(key));
}

void ScanContext::note_scan_limit(std::string_view path) {
  // The flag is set apart from the warning, so the result still shows the cut when the page has no
  // room for the message.
  truncated_ = true;
  push_warning_key(path, "scan.limit");
}

void ScanContext::push_error_warning(std::string_view path, const AppError& error) {
  push_scan_warning(path, app_error_to_native_message(error));
}

// Only the lists move out. The two counters and the truncated flag are copied and keep running, so
// each page reports totals since the scan began.
ScanResult ScanContext::take_page() {
  ScanResult page{.candidates = std::move(candidates_),
                  .warnings = std::move(warnings_),
                  .directories_checked = directories_checked_,
                  .entries_checked = entries_checked_,
                  .truncated = truncated_};
  candidates_.clear();
  warnings_.clear();
  // Must be reset together with the candidates: candidate_phase adds to it to decide when the next
  // page is full.
  page_bytes_ = 0;
  return page;
}

}  // namespace vlm::games_scan
