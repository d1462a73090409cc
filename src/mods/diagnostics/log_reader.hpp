// Reading one declared file into a diagnosis' pages (`read_game_logs`): the diagnostic open,
// the encoding (byte order mark, or a caller's legacy encoding when the file is not UTF-8), the
// strict decoding in chunks, line splitting, and the byte, line and record budgets that close a
// page and continue the file on the next one. Every part boundary re-checks the open file. The
// run's stop, or the program's end, ends the reading at its next chunk or page. Reads the disk;
// never writes to a game folder. Runs on the diagnosis worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/error/app_error.hpp"
#include "mods/diagnostics/diagnostic_paths.hpp"
#include "mods/diagnostics/read_options.hpp"
#include "mods/diagnostics/report.hpp"
#include "mods/diagnostics/text_decoding.hpp"

namespace vlm::diagnostics {

// Line text kept on one page at most (UTF-8 bytes).
inline constexpr std::uint64_t kMaxPageLineTextBytes = 524'288;
inline constexpr std::size_t kReadBufferBytes = 16'384;
inline constexpr std::size_t kMaxPageIssues = 64;
inline constexpr std::size_t kMaxIssueMessageChars = 2048;

inline constexpr std::string_view kLegacyEncodingNote = "使用调用方选择或顺序文件规定的旧编码。";
inline constexpr std::string_view kBinaryNote = "检测到二进制内容或无效编码，未从此批次生成证据。";
inline constexpr std::string_view kUtf32Note = "不支持 UTF-32 日志";

// Hands a full page over and waits until the next one is asked for. An error ends the reading
// as the algorithm says (Cancelled always ends the run).
using PageHandOver = std::function<Status(LogReport page)>;

// A check that reads along with one file: every finished line, then, after the last one and the
// end re-check, a final step that may continue the file over further parts through `flush`
// (which keeps the given report in the current part, re-checks the file and hands the page
// over) and returns what the last part keeps.
struct ReadAlong {
  struct Result {
    BethesdaPluginReport report;
    std::vector<MasterFinding> findings;
  };
  using Flush = std::function<Status(Result)>;
  std::function<Status(const LineRecord&)> line;
  std::function<vlm::Result<Result>(const Flush&)> finish;
  // Every decoded chunk of the file's text, in order, before it is split into lines.
  std::function<void(std::string_view text)> text;
  // Once the whole file is read: fills the current part's own slots (the Fabric analysis, the
  // mod settings findings); `continue_file` re-checks the file, hands the current part over
  // and makes `part` the next one.
  std::function<Status(FileRecord& part, const std::function<Status()>& continue_file)> finish_part;
};

// The pages of one run: the current page with its counters, and what starts a fresh one.
class PageWriter {
 public:
  PageWriter(DiagnosticRoots roots, ReadLimits limits, std::function<LogReport()> new_page, PageHandOver hand_over,
             std::stop_token stop);

  // Reads one file into one or more records. Errors of the file become its record; the result
  // is an error only when the run must end (cancellation, or a failed hand-over before the file).
  Status read_game_logs(const std::filesystem::path& path, FileKind kind, std::optional<LegacyLogEncoding> legacy_encoding,
                        ReadAlong* along = nullptr);
  // A file that could not be read at all, as its only record (Cancelled ends the run instead).
  Status record_file_error(const std::filesystem::path& path, FileKind kind, const AppError& error);

  // An entry that could not be resolved; at most 64 per page, later ones only mark the page cut.
  void record_read_issue(std::string root, std::string path, std::string_view message);

  // Hands the current page over and starts a fresh one.
  Status hand_over_page();

  const LogReport& page() const { return page_; }
  LogReport take_page() { return std::move(page_); }

 private:
  struct FileRead;
  friend struct FileRead;
  bool page_full() const;
  void add_record(FileRecord record);
  Status flush_file_record(FileRead& read);
  Status read_file_body(FileRead& read);

  DiagnosticRoots roots_;
  ReadLimits limits_;
  std::function<LogReport()> new_page_;
  PageHandOver hand_over_;
  std::stop_token stop_;
  LogReport page_;
  std::uint64_t page_records_ = 0;
  std::uint64_t page_bytes_ = 0;
  std::uint64_t page_lines_ = 0;
  std::uint64_t page_line_text_ = 0;
};

// The status a file's error gives its record: not found "missing", permission or path refusals
// "denied", everything else "io_error".
ReadStatus status_of_file_error(const AppError& error);

// A last-write time as RFC 3339 in UTC with "+00:00", fractional seconds only as needed.
std::string rfc3339_utc(const std::timespec& time);

}  // namespace vlm::diagnostics
