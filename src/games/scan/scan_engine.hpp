// A whole game scan: checks the options, reads the enabled adapters once, collects directories
// from the launchers, the folder walks and the common roots into a private scratch database,
// weighs every directory against the adapters and hands the candidates over page by page.
// Runs on the scan's page-task worker; takes the database lock only to read the adapters and,
// per directory, the registered game.
#pragma once

#include "core/error/app_error.hpp"
#include "games/scan/scan_records.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/page_tasks/page_task.hpp"

namespace vlm::games_scan {

inline constexpr std::size_t kMaxCandidatesPerPage = 64;
inline constexpr std::size_t kMaxPageCandidateBytes = 524288;
inline constexpr std::size_t kMaxSourcesPerCandidate = 256;

inline constexpr std::string_view kNonPositiveLimitText = "扫描目录和条目范围必须为正数";
inline constexpr std::string_view kRelativeScanPathText = "扫描位置必须为绝对路径";

// The scan of `options`; every page but the last goes through `worker`, the last is returned.
Result<ScanResult> run_game_scan(const db::ManagerDb& db, const ScanOptions& options,
                                 page_tasks::PageWorker<ScanResult>& worker);

// One page of a scan of the shared scan registry (started, continued or cancelled by the
// options' page request) for the given owner key.
Result<ScanResult> run_scan_games_page(const db::ManagerDb& db, const ScanOptions& options, std::string_view owner_key,
                                       std::stop_token token);

// The command's body: a page for the desktop, answered as JSON text.
Result<std::string> scan_games(const db::ManagerDb& db, const ScanOptions& options);

}  // namespace vlm::games_scan
