/*
 * Reads a file in chunks and spreads its text over as many records and pages as the limits
 * require. The encoding is settled first; then each chunk is decoded, tested for binary content,
 * split into lines and stored in the current part. When a budget runs out, the part is added to
 * the page, the page is handed over and a new part goes on with the same decoder and splitter. The
 * page counters cover added records only, so the part being filled has to be counted separately.
 */
#include "mods/diagnostics/log_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/util/program_stop.hpp"
#include "mods/diagnostics/log_lines.hpp"

namespace vlm::diagnostics {
namespace fs = std::filesystem;

namespace {

// Stops at zero, because an unsigned difference would wrap to a huge budget once a limit is
// passed.
std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The issue text with control characters escaped as in lines, cut to 2,048 characters.
std::string issue_message_text(std::string_view message) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  const auto decoded = decode_all(TextEncoding::Utf8, bytes);
  if (!decoded) return std::string(message.substr(0, kMaxIssueMessageChars));
  // The line splitter's escaping, without its line breaks: CR and LF are escaped here too.
  std::u32string escaped;
  static constexpr char kHex[] = "0123456789abcdef";
  for (char32_t c : *decoded) {
    if (c == U'\n' || c == U'\r' || needs_line_escape(c)) {
      std::u32string hex;
      for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), static_cast<char32_t>(kHex[v & 0xF]));
      escaped += U"\\u{" + hex + U"}";
    } else {
      escaped.push_back(c);
    }
  }
  // Cut after escaping, so every character of an escape counts and the last escape may be
  // incomplete.
  if (escaped.size() > kMaxIssueMessageChars) escaped.resize(kMaxIssueMessageChars);
  return to_utf8(escaped);
}

// DEL and the C1 controls do not count as binary; they reach the line splitter, which escapes
// them.
bool has_binary_control(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char32_t c) { return c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r'; });
}

}  // namespace

std::string rfc3339_utc(const std::timespec& time) {
  std::tm tm{};
  const std::time_t seconds = time.tv_sec;
  ::gmtime_r(&seconds, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buffer;
  if (time.tv_nsec != 0) {
    char fraction[16];
    // Nine digits keep the leading zeros that give the fraction its value: 5,000,000 ns prints as
    // 005000000 and is trimmed to .005.
    std::snprintf(fraction, sizeof fraction, "%09ld", static_cast<long>(time.tv_nsec));
    std::string digits = fraction;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "+00:00";
}

ReadStatus status_of_file_error(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::Io:
      if (error.os_kind() == "not found") return ReadStatus::Missing;
      if (error.os_kind() == "permission denied") return ReadStatus::Denied;
      return ReadStatus::IoError;
    case ErrorKind::PathEscape:
    case ErrorKind::Denied: return ReadStatus::Denied;
    // A conflict, such as a file that changed while it was read, ends up here.
    default: return ReadStatus::IoError;
  }
}

// The state of one file across all its parts. The header holds what every part repeats (path,
// size, time, encoding, notes) and is copied to start each new part.
struct PageWriter::FileRead {
  OpenDiagnosticFile file;
  FileRecord header;
  FileRecord part;
  std::optional<TextDecoder> decoder;
  std::optional<LineSplitter> splitter;
  // Bytes of the file taken so far over all parts, byte order mark included; also the offset of
  // the next refill.
  std::uint64_t consumed = 0;
  // UTF-8 bytes of line text in the current part, not yet in the page's own counter.
  std::uint64_t part_line_text = 0;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadBufferBytes);
  std::size_t buffer_pos = 0;
  std::size_t buffer_len = 0;
  std::uint64_t buffer_offset = 0;  // file offset of buffer[0]
  std::optional<LegacyLogEncoding> legacy;
  ReadAlong* along = nullptr;

  // Fills an empty buffer from the file at `offset`. False with errno on a read failure.
  bool fill(std::uint64_t offset) {
    for (;;) {
      const ssize_t got = ::pread(file.fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      buffer_pos = 0;
      // Zero at the end of the file still counts as success, so callers must test for an empty
      // buffer themselves.
      buffer_len = static_cast<std::size_t>(got);
      buffer_offset = offset;
      return true;
    }
  }
};

PageWriter::PageWriter(DiagnosticRoots roots, ReadLimits limits, std::function<LogReport()> new_page, PageHandOver hand_over,
                       std::stop_token stop)
    : roots_(std::move(roots)),
      limits_(limits),
      new_page_(std::move(new_page)),
      hand_over_(std::move(hand_over)),
      stop_(std::move(stop)),
      page_(new_page_()) {}

bool PageWriter::page_full() const {
  // Tested only before a new file starts. Within a file, the budgets in read_file_body decide when
  // to move on.
  return page_records_ >= limits_.files || page_bytes_ >= limits_.bytes_per_page || page_lines_ >= limits_.lines_per_page;
}

void PageWriter::add_record(FileRecord record) {
  ++page_records_;
  page_bytes_ += record.bytes_read;
  page_lines_ += record.lines.size();
  for (const auto& line : record.lines) page_line_text_ += line.text.size();
  page_.bytes_read = page_bytes_;
  page_.truncated = page_.truncated || record.truncated;
  page_.files.push_back(std::move(record));
}

Status PageWriter::hand_over_page() {
  if (util::job_stopping(stop_)) return std::unexpected(AppError::cancelled());
  // The fresh page and the zeroed counters are in place before the hand-over, so the writer stays
  // usable even when that call returns an error.
  LogReport full = std::move(page_);
  page_ = new_page_();
  page_records_ = page_bytes_ = page_lines_ = page_line_text_ = 0;
  return hand_over_(std::move(full));
}

void PageWriter::record_read_issue(std::string root, std::string path, std::string_view message) {
  if (page_.issues.size() >= kMaxPageIssues) {
    page_.truncated = true;
    return;
  }
  page_.issues.push_back(ReadIssue{std::move(root), std::move(path), issue_message_text(message)});
}

Status PageWriter::flush_file_record(FileRead& read) {
  // A file spread over three parts gets continues on the first, both flags on the second and
  // continued on the third.
  read.part.continues = true;
  add_record(std::move(read.part));
  auto handed = hand_over_page();
  // The new part is set up even if the hand-over failed; the caller sees the error afterwards.
  read.part = read.header;
  read.part.continued = true;
  read.part_line_text = 0;
  return handed;
}

Status PageWriter::record_file_error(const fs::path& path, FileKind kind, const AppError& error) {
  // Cancellation says nothing about the file, so it leaves no record and goes up to end the run.
  if (error.kind() == ErrorKind::Cancelled) return std::unexpected(error);
  FileRecord record;
  record.file = record_path_text(path);
  record.kind = kind;
  record.path = path;
  record.status = status_of_file_error(error);
  record.notes.push_back(error.display());
  add_record(std::move(record));
  return {};
}

Status PageWriter::read_game_logs(const fs::path& path, FileKind kind, std::optional<LegacyLogEncoding> legacy,
                                  ReadAlong* along) {
  if (util::job_stopping(stop_)) return std::unexpected(AppError::cancelled());
  // Makes room before the file is opened. An error here is returned as it is, not recorded against
  // the file.
  if (page_full()) {
    if (auto handed = hand_over_page(); !handed) return handed;
  }
  FileRead read;
  read.header.file = record_path_text(path);
  read.header.kind = kind;
  read.header.path = path;
  read.legacy = legacy;
  read.along = along;

  // A failure of the file becomes its only record on the current page; only cancellation ends
  // the run.
  const auto fail_file = [&](const AppError& error) { return record_file_error(path, kind, error); };

  auto opened = open_diagnostic_file(roots_, path);
  if (!opened) return fail_file(opened.error());
  read.file = std::move(*opened);
  read.header.size = read.file.snapshot.size;
  read.header.modified_at = rfc3339_utc(read.file.snapshot.modified);

  auto body = read_file_body(read);
  // The unfinished part is dropped and a bare error record takes its place; parts already handed
  // over stay as they are.
  if (!body) return fail_file(body.error());
  return {};
}

Status PageWriter::read_file_body(FileRead& read) {
  // The size at opening bounds the whole reading, so bytes appended later are never decoded; the
  // re-checks report such growth as a conflict.
  const std::uint64_t size = read.file.snapshot.size;

  // The encoding: a byte order mark, else UTF-8, else (with a legacy encoding named and a file
  // that is not UTF-8 throughout) the legacy encoding.
  if (!read.fill(0)) return std::unexpected(AppError::io_from_errno(errno, "读取日志"));
  const std::span<const std::uint8_t> head(read.buffer.data(), std::min<std::size_t>(read.buffer_len, size));
  const MarkKind mark = sniff_byte_order_mark(head);
  if (mark == MarkKind::Utf32) {
    read.header.status = ReadStatus::UnknownEncoding;
    read.header.notes.emplace_back(kUtf32Note);
    add_record(std::move(read.header));
    return {};
  }
  TextEncoding encoding = TextEncoding::Utf8;
  std::uint64_t mark_length = 0;
  if (mark != MarkKind::None) {
    const auto bom = byte_order_mark_of(mark);
    encoding = bom.encoding;
    mark_length = bom.length;
    // Steps over the mark so that it is not decoded as text.
    read.buffer_pos = bom.length;
  } else if (read.legacy) {
    // A trial pass over the whole file, since the first invalid byte may come late. The decoded
    // text is thrown away. Without a legacy encoding there is no such pass, and invalid UTF-8
    // shows up in the main loop.
    TextDecoder check(TextEncoding::Utf8);
    std::u32string scratch;
    std::uint64_t checked = 0;
    bool valid = true;
    while (checked < size) {
      if (util::job_stopping(stop_)) return std::unexpected(AppError::cancelled());
      if (read.buffer_pos == read.buffer_len) {
        if (!read.fill(checked)) return std::unexpected(AppError::io_from_errno(errno, "读取日志"));
        if (read.buffer_len == 0) return std::unexpected(AppError::conflict("文件在编码检查期间缩短"));
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(read.buffer_len - read.buffer_pos, size - checked));
      scratch.clear();
      // The flag marks the final piece: a 40,000-byte file read in full buffers gives 16,384,
      // 16,384 and 7,232 bytes, and only the third sets it.
      if (!check.decode(std::span(read.buffer).subspan(read.buffer_pos, n), checked + n == size, scratch)) {
        valid = false;
        break;
      }
      checked += n;
      read.buffer_pos += n;
    }
    if (!valid) encoding = to_text_encoding(*read.legacy);
    // The trial pass has used up the buffer; marking it empty makes the main loop read again from
    // offset 0.
    read.buffer_pos = read.buffer_len = 0;
  }

  if (auto ok = recheck_diagnostic_file(roots_, read.file); !ok) return ok;
  read.header.encoding = std::string(encoding_name(encoding));
  if (read.legacy && encoding == to_text_encoding(*read.legacy)) {
    read.header.notes.emplace_back(kLegacyEncodingNote);
  }

  read.part = read.header;
  // What may still be read into this part. With 100 bytes per page and 50 per part, 70 on the page
  // and 20 in the part, the page leaves 10 and the part 30, so the result is 10.
  const auto budget_now = [&] {
    return std::min(floor_sub(limits_.bytes_per_page, page_bytes_ + read.part.bytes_read),
                    floor_sub(limits_.bytes_per_part, read.part.bytes_read));
  };
  if (mark_length > 0) {
    if (budget_now() == 0) {
      if (auto ok = recheck_diagnostic_file(roots_, read.file); !ok) return ok;
      if (auto handed = flush_file_record(read); !handed) return handed;
    }
    // The mark is counted whole even if less budget is left; the next budget is then zero and
    // closes the part.
    read.part.bytes_read += mark_length;
    read.consumed = mark_length;
  }
  // Both last for the whole file, not for one part, so line numbers run on and a line may begin on
  // one page and end on the next.
  read.decoder.emplace(encoding);
  read.splitter.emplace(limits_.line_chars);

  std::vector<SplitLine> finished;
  const auto take_lines = [&]() -> Status {
    for (auto& line : finished) {
      // Tested before the line is stored, so a line that does not fit opens the next page. Its
      // bytes were already counted in the part that read the chunk, so a part's byte count and its
      // lines need not match exactly.
      if (read.part.lines.size() + page_lines_ >= limits_.lines_per_page ||
          page_line_text_ + read.part_line_text + line.text.size() > kMaxPageLineTextBytes) {
        if (auto ok = recheck_diagnostic_file(roots_, read.file); !ok) return ok;
        if (auto handed = flush_file_record(read); !handed) return handed;
      }
      LineRecord record{line.number, std::move(line.text), line.truncated};
      if (read.along && read.along->line) {
        // Called before the text is moved into the part, while the record is still complete.
        if (auto ok = read.along->line(record); !ok) return ok;
      }
      read.part.truncated = read.part.truncated || record.truncated;
      read.part_line_text += record.text.size();
      read.part.lines.push_back(std::move(record));
    }
    finished.clear();
    return {};
  };
  // Ends the file at a chunk that cannot be used. Its bytes are counted, but the lines gathered in
  // this part are removed; the final steps of a check reading along are not run.
  const auto end_unreadable = [&](std::uint64_t n, ReadStatus status) {
    read.part.bytes_read += n;
    read.part.lines.clear();
    read.part.status = status;
    read.part.notes.emplace_back(kBinaryNote);
    add_record(std::move(read.part));
  };

  std::u32string decoded;
  while (read.consumed < size) {
    if (util::job_stopping(stop_)) return std::unexpected(AppError::cancelled());
    if (read.buffer_pos == read.buffer_len) {
      if (!read.fill(read.consumed)) return std::unexpected(AppError::io_from_errno(errno, "读取日志"));
    }
    const std::uint64_t available = std::min<std::uint64_t>(size - read.consumed, read.buffer_len - read.buffer_pos);
    // Bytes are still due according to the size at opening, yet the read returned none.
    if (available == 0) return std::unexpected(AppError::conflict("读取期间文件缩短；请重新开始诊断"));
    const std::uint64_t budget = budget_now();
    if (budget == 0) {
      if (auto ok = recheck_diagnostic_file(roots_, read.file); !ok) return ok;
      if (auto handed = flush_file_record(read); !handed) return handed;
      // Goes round again to work out the budget for the new page; the bytes left in the buffer are
      // kept.
      continue;
    }
    const auto n = static_cast<std::size_t>(std::min(available, budget));
    decoded.clear();
    const bool last = read.consumed + n == size;
    if (!read.decoder->decode(std::span(read.buffer).subspan(read.buffer_pos, n), last, decoded)) {
      end_unreadable(n, ReadStatus::UnknownEncoding);
      return {};
    }
    // Comes before the chunk is passed on, so neither the splitter nor a check reading along
    // receives binary text.
    if (has_binary_control(decoded)) {
      end_unreadable(n, ReadStatus::Binary);
      return {};
    }
    read.part.bytes_read += n;
    read.consumed += n;
    read.buffer_pos += n;
    // A check gets the chunk's text before the lines that end in it.
    if (read.along && read.along->text) read.along->text(to_utf8(decoded));
    read.splitter->push_all(decoded, finished);
    if (auto ok = take_lines(); !ok) return ok;
  }
  // Delivers a last line without a break; storing it may open one more page.
  read.splitter->finish(finished);
  if (auto ok = take_lines(); !ok) return ok;
  if (auto ok = recheck_diagnostic_file(roots_, read.file); !ok) return ok;
  if (read.along && read.along->finish) {
    auto last = read.along->finish([&](ReadAlong::Result batch) -> Status {
      // Each batch is attached only after the file has proved unchanged, then leaves with the
      // current part; the next part starts without it.
      if (auto ok = recheck_diagnostic_file(roots_, read.file); !ok) return ok;
      read.part.bethesda = std::move(batch.report);
      read.part.master_findings = std::move(batch.findings);
      return flush_file_record(read);
    });
    if (!last) return std::unexpected(last.error());
    read.part.bethesda = std::move(last->report);
    read.part.master_findings = std::move(last->findings);
    // The final step may have taken a while or handed pages over, so the file is proved unchanged
    // once more.
    if (auto ok = recheck_diagnostic_file(roots_, read.file); !ok) return ok;
  }
  if (read.along && read.along->finish_part) {
    // The part is passed by reference and a flush refills that same object, so after continue_file
    // the callee's reference already names the next part.
    auto finished = read.along->finish_part(read.part, [&]() -> Status {
      if (auto ok = recheck_diagnostic_file(roots_, read.file); !ok) return ok;
      return flush_file_record(read);
    });
    if (!finished) return finished;
  }
  // The last part, or the only one for an empty file, stays on the current page; the page goes out
  // when a later file finds it full or its owner takes it.
  add_record(std::move(read.part));
  return {};
}

}  // namespace vlm::diagnostics
