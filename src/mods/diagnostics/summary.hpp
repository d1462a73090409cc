// Turning a page of the reading into a `DiagnosticSummary`: causes found in log lines (a fixed
// phrase table, negative phrases first), the plugin list's own checks, the findings the family
// checks left with the file records (Fabric dependencies, Bethesda masters), what could not be
// established (`unknowns`), fixed advice per cause kind, and the cutting of a summary into pages
// by evidence and by the Fabric mod list. Pure apart from the plugin-list checks, which look up
// files under the game's Data folder without following links.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/error/app_error.hpp"
#include "mods/diagnostics/diagnostic_paths.hpp"
#include "mods/diagnostics/report.hpp"
#include "records/adapter.hpp"

namespace vlm::diagnostics {

inline constexpr std::string_view kPlaceholderCauseText =
    "未在已检查的有限证据中识别到受支持模式；不表示游戏健康或故障已解决";
inline constexpr std::string_view kUnknownsFullText = "未知项达到 64 条上限；其他不可验证项已省略。";
inline constexpr std::size_t kMaxUnknowns = 64;
inline constexpr std::size_t kMaxUnknownChars = 2048;
inline constexpr std::size_t kFabricModsPerPage = 64;

// What a summary needs of the game and its adapter.
struct SummaryContext {
  std::string game_id;
  std::string adapter_slug;
  records::LoadOrderKind load_order_kind = records::LoadOrderKind::None;
  std::filesystem::path game_root;
  DiagnosticRoots roots;
  // The adapter's "data" install root, resolved when the plugin list is checked.
  std::function<Result<std::filesystem::path>()> data_root;
  // A fresh page's `LogReport` (game, adapter and limitations set, nothing read).
  std::function<LogReport()> new_log_page;
};

struct SummaryLimits {
  std::size_t line_chars = 8192;
  std::size_t evidence_page = 128;
};

// `maxLineChars` capped at 8192, `maxEvidence` clamped to 1..128.
SummaryLimits summary_limits(std::uint64_t max_line_chars, std::uint64_t max_evidence);

// Control characters other than tab, U+007F-U+009F and the bidirectional controls escaped as
// "\u{hex}", then cut to `max_chars` characters; the flag tells whether it was cut.
std::pair<std::string, bool> sanitize_diagnostic_text(std::string_view text, std::size_t max_chars);

// Records one piece of evidence ("e" + its number) and files it under the cause of the same
// kind, basis and summary text (a new cause when there is none). Past `evidence_limit` entries
// only the reading is marked cut.
void add_evidence(DiagnosticSummary& summary, std::size_t line_chars, std::size_t evidence_limit, CauseKind kind,
                  Basis basis, std::string file, std::optional<std::uint64_t> line, std::string_view text,
                  std::string source, std::string_view cause_summary);

// Records something that could not be established; at most 64 entries, the last one saying the
// list is full.
void add_unknown(DiagnosticSummary& summary, std::string_view text);

// Rebuilds the placeholder cause, the advice and the status from the causes. Idempotent.
void diagnostic_advice(DiagnosticSummary& summary);

DiagnosticSummary new_diagnostic_summary(const SummaryContext& context);

// The summary of one page of files.
Result<DiagnosticSummary> diagnostic_summary(const SummaryContext& context, const SummaryLimits& limits, LogReport page,
                                             std::stop_token stop);

// Cuts the summary into pages of at most `page_size` evidence entries; every page but the last
// goes to `hand_over`, the last is returned.
using SummaryHandOver = std::function<Status(DiagnosticSummary page)>;
Result<DiagnosticSummary> split_summary_by_evidence(const SummaryContext& context, DiagnosticSummary summary,
                                                    std::size_t page_size, const SummaryHandOver& hand_over);

// Cuts a Fabric mod list longer than 64 entries into pages of 64; every page but the last goes
// to `hand_over`.
Result<DiagnosticSummary> page_fabric_mods(const SummaryContext& context, DiagnosticSummary summary,
                                           const SummaryHandOver& hand_over);

}  // namespace vlm::diagnostics
