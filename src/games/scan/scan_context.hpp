// The state of one running scan and the operations its phases share: the scratch database in a
// private temporary folder, the probes with their discovery sources, the entry and directory
// budgets, and the warnings of the current page. Owned by the scan's worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/app_error.hpp"
#include "games/registry/candidate.hpp"
#include "games/scan/scan_records.hpp"
#include "records/adapter.hpp"
#include "records/discovery.hpp"
#include "storage/db/connection.hpp"

namespace vlm::games_scan {

inline constexpr std::size_t kMaxWarningsPerPage = 256;
inline constexpr std::string_view kScratchDbName = "scan.sqlite";

// A new folder ".tmpXXXXXX" (mode 0700) in the system's temporary folder, removed with all it
// holds when the owner goes; a failed removal is ignored.
class ScratchFolder {
 public:
  static Result<ScratchFolder> create();
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder();
  const std::string& path() const { return path_; }

 private:
  explicit ScratchFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Opens "scan.sqlite" in the folder, without journal or syncing, with the scan's tables, inside
// one transaction that is never committed.
Result<db::Connection> open_scan_database(const ScratchFolder& folder);

class ScanContext {
 public:
  ScanContext(db::Connection& scratch, const ScanOptions& options, std::span<const records::GameAdapter> adapters,
              std::stop_token token);

  db::Connection& scratch() { return scratch_; }
  // The statements of the scan's hot loops run against the scratch database once per directory;
  // each is compiled on first use and kept for the rest of the scan.
  Result<std::int64_t> execute(std::string_view sql, const db::Params& params);
  template <typename F>
  auto query_optional(std::string_view sql, const db::Params& params, F&& read)
      -> Result<std::optional<typename std::invoke_result_t<F, const db::Row&>::value_type>>;
  const ScanOptions& options() const { return options_; }
  std::span<const records::GameAdapter> adapters() const { return adapters_; }
  // The scan's own stop, or the program's end.
  bool cancelled() const;

  // Records the directory as a probe with its source. False when the directory budget refused a
  // new probe (noted as a limit). Invalid "扫描目录不是 Unicode 路径" for a non-UTF-8 path.
  Result<bool> add_scan_probe(std::string_view directory, const records::DiscoverySource& source);
  // Counts one more entry when the budget allows; otherwise notes the limit and answers false.
  // Cancelled when the token is set.
  Result<bool> count_scan_entry(std::string_view path);
  bool entry_budget_left() const { return entries_checked_ < options_.max_entries.value_or(kUnlimited); }

  void push_scan_warning(std::string_view path, NativeMessage message);
  void push_warning_key(std::string_view path, std::string_view key);
  void note_scan_limit(std::string_view path);
  void push_error_warning(std::string_view path, const AppError& error);

  // The page so far; take_page hands its lists over and starts the next page empty.
  ScanResult take_page();
  std::vector<games::GameCandidate>& candidates() { return candidates_; }
  std::size_t& page_bytes() { return page_bytes_; }

  std::uint64_t directories_checked() const { return directories_checked_; }
  std::uint64_t entries_checked() const { return entries_checked_; }
  bool truncated() const { return truncated_; }

 private:
  Result<db::Statement*> statement(std::string_view sql);

  db::Connection& scratch_;
  // Declared after the connection's reference and destroyed before the connection closes.
  std::unordered_map<std::string, db::Statement> statements_;
  // A walk records every directory with the same source; its text is written once.
  std::optional<std::pair<records::DiscoverySource, std::string>> last_source_;
  const ScanOptions& options_;
  std::span<const records::GameAdapter> adapters_;
  std::stop_token token_;
  std::vector<games::GameCandidate> candidates_;
  std::vector<ScanWarning> warnings_;
  std::size_t page_bytes_ = 0;
  std::uint64_t directories_checked_ = 0;
  std::uint64_t entries_checked_ = 0;
  bool truncated_ = false;
};

template <typename F>
auto ScanContext::query_optional(std::string_view sql, const db::Params& params, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, const db::Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, const db::Row&>::value_type;
  auto stmt = statement(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  std::optional<T> out;
  auto found = (*stmt)->first_row(params, [&](const db::Row& row) -> Status {
    auto value = read(row);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return {};
  });
  if (!found) return fail(std::move(found.error()));
  return out;
}

}  // namespace vlm::games_scan
