/*
 * Walks a tar stream block by block and passes the data of accepted files and folders to the
 * shared budget check. read_tar_catalog peeks at the first bytes, rewinds, and puts a gzip or
 * bzip2 decoder in front when the magic calls for one; parse_tar_stream then loops over headers
 * until a zero block. ParserState carries what an extension header announced to the next real
 * entry, together with the metadata budget that headers, extension payloads and padding share. The
 * stream is read forward once, so each step must use up exactly its own bytes, or the next header
 * is read from the wrong place.
 */
#include "files/archive/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "core/util/program_stop.hpp"
#include "core/util/utf8.hpp"
#include "files/archive/codecs.hpp"

namespace vlm::archive {

namespace {

constexpr std::size_t kBlock = 512;

AppError unsafe(const char* text) { return AppError::unsafe_archive(text); }
AppError bad_number() { return AppError::io("tar header holds an invalid number", "invalid data"); }

// An octal field (spaces and NULs around it allowed), or base-256 when the high bit is set.
Result<std::uint64_t> parse_number(const std::uint8_t* field, std::size_t len, bool allow_binary) {
  // Base-256: the low six bits of the first byte lead and the other bytes follow in big-endian
  // order, so a field ending in 01 00 with zeros before it gives 256. The test before each shift
  // refuses a value whose top byte would be lost.
  if (allow_binary && (field[0] & 0x80) != 0) {
    if ((field[0] & 0x40) != 0) return fail(bad_number());  // negative
    std::uint64_t value = field[0] & 0x3F;
    for (std::size_t i = 1; i < len; ++i) {
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return fail(bad_number());
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < len && (field[i] == ' ' || field[i] == 0)) ++i;
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (i < len && field[i] >= '0' && field[i] <= '7') {
    // The top three bits must be free before the shift. Digits 0000644 give 6*64 + 4*8 + 4 = 420.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return fail(bad_number());
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
    ++i;
    ++digits;
  }
  while (i < len && (field[i] == ' ' || field[i] == 0)) ++i;
  // Only spaces and NULs may follow the digits, so "12 7" fails. A blank field is an error, not
  // zero.
  if (i != len || digits == 0) return fail(bad_number());
  return value;
}

// A name that fills its field has no closing NUL, so len also bounds the scan.
std::string c_string(const std::uint8_t* field, std::size_t len) {
  std::size_t n = 0;
  while (n < len && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// The pending values belong to the next real entry and are cleared after it; the budget runs on
// for the whole stream.
struct ParserState {
  std::uint64_t header_budget = kTarHeaderBudget;
  std::optional<std::string> pending_name;
  std::optional<std::uint64_t> pending_size;
  // Kept apart from the pending values because a PAX header may set neither path nor size, yet it
  // still needs an entry after it and may not repeat.
  bool pax_seen = false;
};

Status read_padding(ByteReader& stream, ParserState& state, std::uint64_t size) {
  // The outer modulo turns a full block into none: size 700 gives 512 - 188 = 324, size 1024 gives
  // 512 % 512 = 0.
  const std::uint64_t p = (kBlock - size % kBlock) % kBlock;
  if (p > state.header_budget) return fail(unsafe("tar 扩展头与填充超过元数据预算"));
  state.header_budget -= p;
  std::array<std::uint8_t, kBlock> pad{};
  if (auto s = read_exact(stream, std::span(pad.data(), static_cast<std::size_t>(p))); !s) return s;
  for (std::size_t i = 0; i < p; ++i) {
    if (pad[i] != 0) return fail(unsafe("tar 条目填充包含非零数据"));
  }
  return {};
}

Result<std::uint64_t> parse_pax_size(std::string_view value) {
  if (!util::is_valid_utf8(value)) return fail(unsafe("tar PAX 大小无效"));
  // One leading plus sign is accepted; a plus sign alone then fails as empty.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return fail(unsafe("tar PAX 大小无效"));
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return fail(unsafe("tar PAX 大小无效"));
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return fail(unsafe("tar PAX 大小无效"));
    }
  }
  return n;
}

// A record is a decimal length, a space, key=value and a newline, and the length counts the whole
// record with its own digits. For "12 path=a/b" plus newline, space is 2 and len is 12, so body
// takes 12 - 2 - 2 = 8 characters from index 3.
Status apply_pax(ParserState& state, std::string_view payload) {
  auto malformed = [] { return AppError::io("malformed pax extended header record", "invalid data"); };
  while (!payload.empty()) {
    const std::size_t space = payload.find(' ');
    if (space == std::string_view::npos || space == 0) return fail(malformed());
    std::uint64_t len = 0;
    for (char c : payload.substr(0, space)) {
      if (c < '0' || c > '9') return fail(malformed());
      if (__builtin_mul_overflow(len, 10, &len) || __builtin_add_overflow(len, static_cast<std::uint64_t>(c - '0'), &len)) {
        return fail(malformed());
      }
    }
    // The lower bound leaves room for the space, one character and the newline, which keeps the
    // subtraction for body from wrapping.
    if (len > payload.size() || len < space + 3) return fail(malformed());
    const std::string_view record = payload.substr(0, static_cast<std::size_t>(len));
    if (record.back() != '\n') return fail(malformed());
    const std::string_view body = record.substr(space + 1, record.size() - space - 2);
    const std::size_t eq = body.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail(malformed());
    const std::string_view key = body.substr(0, eq);
    const std::string_view value = body.substr(eq + 1);
    if (key == "path") {
      // An 'L' header fills the same field, so a GNU long name followed by a PAX path is refused
      // just like two paths.
      if (state.pending_name) return fail(unsafe("tar PAX 路径或大小重复/不受支持"));
      state.pending_name = std::string(value);
    } else if (key == "size") {
      if (state.pending_size) return fail(unsafe("tar PAX 路径或大小重复/不受支持"));
      auto size = parse_pax_size(value);
      if (!size) return fail(size.error());
      state.pending_size = *size;
    } else if (key == "linkpath" || key == "SCHILY.realsize") {
      return fail(unsafe("tar PAX 路径或大小重复/不受支持"));
    } else if (key.size() >= 10 && key.starts_with("GNU.sparse")) {
      return fail(unsafe("不支持稀疏 tar 条目"));
    }
    // Keys not named above, mtime for instance, are passed over without an error.
    payload.remove_prefix(static_cast<std::size_t>(len));
  }
  return {};
}

// Reads to the end of the stream, which also drives the decoder of a compressed tar to its end.
// The zero block that ended the header loop is not counted in seen.
Status read_trailer(ByteReader& stream, const std::stop_token& cancel) {
  std::vector<std::uint8_t> chunk(65'536);
  std::uint64_t seen = 0;
  for (;;) {
    if (util::job_stopping(cancel)) return fail(AppError::cancelled());
    auto n = stream.read(chunk);
    if (!n) {
      // Cancellation keeps its kind; other read errors become io errors with the same text.
      if (n.error().kind() == ErrorKind::Cancelled) return fail(n.error());
      return fail(AppError::io(n.error().text()));
    }
    if (*n == 0) return {};
    seen += *n;
    if (seen > kTarLongestTrailer) return fail(unsafe("tar 结束标记后有非零数据或异常填充"));
    for (std::size_t i = 0; i < *n; ++i) {
      if (chunk[i] != 0) return fail(unsafe("tar 结束标记后有非零数据或异常填充"));
    }
  }
}

}  // namespace

Status parse_tar_stream(ByteReader& stream, ArchiveCatalog& catalog) {
  ParserState state;
  std::array<std::uint8_t, kBlock> block{};
  for (;;) {
    if (util::job_stopping(catalog.cancel)) return fail(AppError::cancelled());
    // Tested before the read, so endless headers stop here: 134217728 / 512 allows at most 262144
    // of them, fewer once payloads and padding draw on the budget.
    if (state.header_budget < kBlock) return fail(unsafe("tar 扩展头与填充超过元数据预算"));
    if (auto s = read_exact(stream, block); !s) return s;
    bool zero = true;
    for (auto b : block) zero = zero && b == 0;
    if (zero) {
      // An extension must be followed by the entry it describes, so the end marker may not come
      // while one is waiting.
      if (state.pending_name || state.pending_size || state.pax_seen) return fail(unsafe("tar 扩展头没有对应条目"));
      return read_trailer(stream, catalog.cancel);
    }
    state.header_budget -= kBlock;
    auto chksum = parse_number(block.data() + 148, 8, false);
    if (!chksum) return fail(chksum.error());
    // The checksum is defined with its own eight bytes taken as spaces, 8 * 32 = 256, so the loop
    // leaves out bytes 148 to 155.
    std::uint64_t sum = 256;
    for (std::size_t i = 0; i < kBlock; ++i) {
      if (i < 148 || i >= 156) sum += block[i];
    }
    if (sum != *chksum) return fail(unsafe("tar 头校验和不符"));
    const std::uint8_t type = block[156];
    if (type == 0 || type == '0' || type == '5') {
      // The prefix field counts only with the POSIX magic and version "00"; GNU headers use those
      // bytes for other data.
      const bool posix = std::equal(block.begin() + 257, block.begin() + 263, "ustar\0") && block[263] == '0' &&
                         block[264] == '0';
      std::string name;
      if (state.pending_name) {
        name = *state.pending_name;
      } else {
        name = c_string(block.data(), 100);
        const std::string prefix = c_string(block.data() + 345, 155);
        if (posix && !prefix.empty()) name = prefix + "/" + name;
      }
      std::uint64_t size = 0;
      // A PAX size replaces the header field, which is then not even parsed.
      if (state.pending_size) {
        size = *state.pending_size;
      } else {
        auto parsed = parse_number(block.data() + 124, 12, true);
        if (!parsed) return fail(parsed.error());
        size = *parsed;
      }
      if (!util::is_valid_utf8(name)) return fail(unsafe("tar 条目名不是 UTF-8"));
      ArchiveEntry entry{std::move(name), size, 0, type == '5'};
      // LimitedReader ends the entry at size. Nothing here skips a remainder, so the data must be
      // used up before read_padding runs.
      LimitedReader data(stream, size);
      if (auto s = check_metadata_budget(catalog, entry, data); !s) return s;
      // Only the remaining budget survives; a name or size left behind would be applied to the
      // following entry.
      state = ParserState{state.header_budget, std::nullopt, std::nullopt, false};
      if (auto s = read_padding(stream, state, size); !s) return s;
      continue;
    }
    if (type == 'L' || type == 'x') {
      auto parsed = parse_number(block.data() + 124, 12, true);
      if (!parsed) return fail(parsed.error());
      const std::uint64_t size = *parsed;
      // Both limits are tested before the allocation, so a declared size cannot make payload
      // larger than 65536 bytes.
      if (size > kTarLongestExtension) return fail(unsafe("tar 扩展头超过元数据预算"));
      if (size > state.header_budget) return fail(unsafe("tar 扩展头与填充超过元数据预算"));
      state.header_budget -= size;
      std::string payload(static_cast<std::size_t>(size), '\0');
      if (auto s = read_exact(stream, std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size())); !s) {
        return s;
      }
      if (type == 'L') {
        if (state.pending_name) return fail(unsafe("tar 条目名称重复声明"));
        // GNU tar stores a long name with a closing NUL; just one is dropped.
        if (!payload.empty() && payload.back() == '\0') payload.pop_back();
        state.pending_name = std::move(payload);
      } else {
        if (state.pax_seen) return fail(unsafe("tar PAX 头重复"));
        if (auto s = apply_pax(state, payload); !s) return s;
        state.pax_seen = true;
      }
      if (auto s = read_padding(stream, state, size); !s) return s;
      continue;
    }
    // Accepted types are listed above, so an unknown type byte is refused rather than skipped.
    return fail(unsafe("tar 链接、设备或特殊条目被拒绝"));
  }
}

Status read_tar_catalog(BudgetedReader& reader, ArchiveCatalog& catalog) {
  if (util::job_stopping(catalog.cancel)) return fail(AppError::cancelled());
  std::array<std::uint8_t, 6> head{};
  auto n = reader.read(head);
  if (!n) return fail(n.error());
  if (util::job_stopping(catalog.cancel)) return fail(AppError::cancelled());
  // The peeked bytes belong to the first tar header or to the compressed stream's own header, so
  // parsing must start at 0 again.
  if (auto at = reader.seek(BudgetedReader::From::Start, 0); !at) return fail(at.error());
  const std::size_t got = *n;
  if (got >= 2 && head[0] == 0x1F && head[1] == 0x8B) {
    auto stream = make_inflate_reader(reader, InflateFormat::Gzip, true, 32 * 1024);
    return parse_tar_stream(*stream, catalog);
  }
  if (got >= 3 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h') {
    auto stream = make_bzip2_reader(reader, true, 8 * 1024);
    return parse_tar_stream(*stream, catalog);
  }
  // xz is recognised only to report it as unsupported instead of failing later on a meaningless
  // tar header.
  if (got >= 6 && head[0] == 0xFD && head[1] == '7' && head[2] == 'z' && head[3] == 'X' && head[4] == 'Z') {
    return fail(AppError::unsupported("暂不支持 tar.xz"));
  }
  return parse_tar_stream(reader, catalog);
}

}  // namespace vlm::archive
