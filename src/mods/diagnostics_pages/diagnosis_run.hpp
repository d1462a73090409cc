// The paged diagnostic reads behind `read_logs` and `diagnose_game`: a worker thread per task
// loads the game's file scope, keeps a scratch database of the files it has read, walks the
// adapter's load-order and log paths in order, and hands each full page to the waiting call;
// the scope is confirmed before every page and at the end. `diagnose_game` pages carry the
// summary of their reading; the last ones also the mods folder and layout checks.
// Reads only; the calls block on the page registry (run them on the blocking pool).
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "mods/diagnostics/read_options.hpp"
#include "mods/diagnostics/report.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::diagnostics {

// The owner label of the front end's diagnostic pages.
inline constexpr std::string_view kDesktopOwnerLabel = "desktop";
inline constexpr std::string_view kScratchDbName = "diagnostics.sqlite";

// One `diagnose_game` page; the cursor is written inside the page's `logs`.
struct DiagnosisPage {
  DiagnosticSummary summary;
  std::optional<std::string> next_cursor;
};

// One page of the game's reading; `next_cursor` is set while more pages follow. `owner_label`
// separates the front end's tasks from the agent's ("desktop" for the commands).
Result<LogReport> read_logs_page(const db::ManagerDb& db, std::string_view game_id, const ReadOptions& options,
                                 std::string_view owner_label, std::stop_token token);
Result<DiagnosisPage> diagnose_game_page(const db::ManagerDb& db, std::string_view game_id, const ReadOptions& options,
                                         std::string_view owner_label, std::stop_token token);

// The command replies: the compact JSON text of the page.
std::string read_logs_reply(const LogReport& page);
std::string diagnose_game_reply(const DiagnosisPage& page);

}  // namespace vlm::diagnostics
