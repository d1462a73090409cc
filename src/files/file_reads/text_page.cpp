#include "files/file_reads/text_page.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/util/utf8.hpp"

namespace vlm::file_reads {

namespace {

constexpr std::string_view kBinaryText = "此文件是二进制内容，不能作为文本读取";
constexpr std::string_view kDirectoryKeysText = "offset 和 limit 仅适用于目录";
constexpr std::string_view kStartLineText = "start_line 从 1 开始，不能与 byte_offset 同时使用";
constexpr std::string_view kMaxLinesText = "max_lines 必须在 1 到 2000 之间";
constexpr std::string_view kMaxBytesText = "max_bytes 必须在 4 到 262144 之间";
constexpr std::string_view kInsideCharacterText = "byte_offset 位于 UTF-8 字符或 CRLF 内部";
// Bytes kept from before the page, so its first byte can be judged against them.
constexpr std::size_t kKeptBytes = 3;
// Bytes read past the limit, so a character cut by the limit can be recognised.
constexpr std::size_t kLookaheadBytes = 4;
constexpr std::size_t kMaxCharacterLookBack = 3;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the character a lead byte starts; 0 for a byte that starts none of 2 to 4 bytes.
std::size_t lead_length(unsigned char c) {
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

// Reads the file through one buffer of kSkipBufferBytes.
class Chunks {
 public:
  explicit Chunks(int fd) : fd_(fd) {}

  // The unread bytes of the buffer, refilled when it is used up; empty at the end of the file.
  Result<std::string_view> peek() {
    if (pos_ == len_ && !eof_) {
      ssize_t got = 0;
      do {
        got = ::read(fd_, buffer_.data(), buffer_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) return fail(AppError::io_from_errno(errno, "read"));
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      eof_ = got == 0;
    }
    return std::string_view(buffer_.data() + pos_, len_ - pos_);
  }
  void consume(std::size_t count) { pos_ += count; }

 private:
  int fd_;
  std::array<char, kSkipBufferBytes> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

class LastBytes {
 public:
  void remember(std::string_view part) {
    for (char c : part) {
      bytes_[0] = bytes_[1];
      bytes_[1] = bytes_[2];
      bytes_[2] = c;
    }
  }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

 private:
  std::array<char, kKeptBytes> bytes_{};  // zero bytes stand in for what was not consumed
};

}  // namespace

std::size_t snap_text_boundary(std::string_view bytes, std::size_t position) {
  if (position >= bytes.size()) return position;
  const auto at = static_cast<unsigned char>(bytes[position]);
  if (at == '\n' && position > 0 && bytes[position - 1] == '\r') return position - 1;
  if (!is_continuation(at)) return position;
  const std::size_t floor = position >= kMaxCharacterLookBack ? position - kMaxCharacterLookBack : 0;
  for (std::size_t lead = position; lead-- > floor;) {
    const auto c = static_cast<unsigned char>(bytes[lead]);
    if (is_continuation(c)) continue;
    const std::size_t length = lead_length(c);
    if (length == 0) return position;
    std::size_t end = lead + 1;
    while (end < bytes.size() && end < lead + length && is_continuation(static_cast<unsigned char>(bytes[end]))) ++end;
    return end > position ? lead : position;
  }
  return position;
}

Status reject_nul_bytes(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return fail(AppError::invalid(std::string(kBinaryText)));
  return {};
}

Status check_text_page_request(const TextPageRequest& request, bool directory_keys_given) {
  if (directory_keys_given) return fail(AppError::invalid(std::string(kDirectoryKeysText)));
  if ((request.start_line && *request.start_line == 0) || (request.start_line && request.byte_offset)) {
    return fail(AppError::invalid(std::string(kStartLineText)));
  }
  const auto max_lines = request.max_lines.value_or(kMaxPageLines);
  if (max_lines < 1 || max_lines > kMaxPageLines) return fail(AppError::invalid(std::string(kMaxLinesText)));
  const auto max_bytes = request.max_bytes.value_or(kMaxPageBytes);
  if (max_bytes < kMinPageBytes || max_bytes > kMaxPageBytes) return fail(AppError::invalid(std::string(kMaxBytesText)));
  return {};
}

std::vector<TextLine> split_text_lines(std::string_view bytes, std::uint64_t first_number, std::size_t max_lines) {
  std::vector<TextLine> lines;
  std::size_t pos = 0;
  while (pos < bytes.size() && lines.size() < max_lines) {
    const auto lf = bytes.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
    std::string_view content = bytes.substr(pos, end - pos);
    if (content.ends_with('\n')) content.remove_suffix(1);
    if (content.ends_with('\r') && lf != std::string_view::npos) content.remove_suffix(1);
    lines.push_back(TextLine{first_number + lines.size(), util::utf8_lossy(content)});
    pos = end;
  }
  return lines;
}

Result<TextPage> read_text_page(int fd, const TextPageRequest& request, std::stop_token stop) {
  const std::size_t max_lines = request.max_lines.value_or(kMaxPageLines);
  const std::size_t max_bytes = request.max_bytes.value_or(kMaxPageBytes);
  Chunks chunks(fd);
  LastBytes last;
  std::uint64_t line_number = 1;
  std::uint64_t consumed = 0;

  // Skip to the page's start, counting the line feeds passed.
  const auto take = [&](std::string_view part) -> Status {
    if (auto ok = reject_nul_bytes(part); !ok) return ok;
    line_number += static_cast<std::uint64_t>(std::count(part.begin(), part.end(), '\n'));
    last.remember(part);
    consumed += part.size();
    chunks.consume(part.size());
    return {};
  };
  const std::uint64_t target_line = request.start_line.value_or(1);
  while (request.byte_offset ? consumed < *request.byte_offset : line_number < target_line) {
    if (stop.stop_requested()) return fail(AppError::cancelled());
    auto chunk = chunks.peek();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    std::string_view part = *chunk;
    if (request.byte_offset) {
      part = part.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), *request.byte_offset - consumed)));
    } else {
      // Up to and including the line feed that reaches the start line, if it is in this chunk.
      std::size_t pos = 0;
      std::uint64_t reached = line_number;
      while (reached < target_line) {
        const auto lf = part.find('\n', pos);
        if (lf == std::string_view::npos) {
          pos = part.size();
          break;
        }
        pos = lf + 1;
        ++reached;
      }
      part = part.substr(0, pos);
    }
    if (auto ok = take(part); !ok) return fail(ok.error());
  }

  if (stop.stop_requested()) return fail(AppError::cancelled());
  std::string buffer(last.view());
  const std::size_t wanted = max_bytes + kLookaheadBytes;
  while (buffer.size() - kKeptBytes < wanted) {
    auto chunk = chunks.peek();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    const std::size_t count = std::min(chunk->size(), wanted - (buffer.size() - kKeptBytes));
    buffer.append(chunk->substr(0, count));
    chunks.consume(count);
  }

  if (snap_text_boundary(buffer, kKeptBytes) != kKeptBytes) {
    return fail(AppError::invalid(std::string(kInsideCharacterText)));
  }
  const std::size_t end = snap_text_boundary(buffer, std::min(kKeptBytes + max_bytes, buffer.size()));
  const std::string_view page = std::string_view(buffer).substr(kKeptBytes, end - kKeptBytes);
  if (auto ok = reject_nul_bytes(page); !ok) return fail(ok.error());

  TextPage result;
  result.lines = split_text_lines(page, line_number, max_lines);
  std::size_t used = 0;
  for (std::size_t i = 0; i < result.lines.size(); ++i) {
    const auto lf = page.find('\n', used);
    used = lf == std::string_view::npos ? page.size() : lf + 1;
  }
  const std::size_t used_end = kKeptBytes + used;
  result.truncated = used_end < buffer.size();
  result.byte_offset = consumed;
  result.end_byte_offset = consumed + used;
  if (result.truncated) result.next_byte_offset = result.end_byte_offset;
  result.starts_mid_line = used > 0 && consumed > 0 && buffer[kKeptBytes - 1] != '\n';
  result.ends_mid_line = result.truncated && buffer[used_end - 1] != '\n';
  result.paging_shown = request.start_line || request.byte_offset || request.max_lines || request.max_bytes ||
                        result.truncated;
  return result;
}

}  // namespace vlm::file_reads
