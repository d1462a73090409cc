/*
 * Extracts the master names from the head of a plugin file. The reader checks the path, loads a
 * bounded prefix, charges it to the caller's budget and compares the file's state before and
 * after, then hands the bytes to the parser. The parser walks the subrecords of the first record
 * and either returns the full list of masters or an error; a partial list is not returned. The
 * small read helpers do no bounds checks, so the parser tests the remaining length before it calls
 * them.
 */
#include "mods/diagnostics_bethesda/tes4_header.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "core/safe_fs/file_ops.hpp"
#include "core/util/utf8.hpp"
#include "games/adapters/validate.hpp"
#include "mods/diagnostics/text_decoding.hpp"

namespace vlm::diagnostics {
namespace {

using Kind = PluginHeaderError::Kind;

std::unexpected<PluginHeaderError> fail(Kind kind, std::string reason) {
  return std::unexpected(PluginHeaderError{kind, std::move(reason)});
}

// Little-endian whatever the host: 10 01 00 00 gives 272. The caller guarantees four bytes from
// `at`. Widening before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Needs four bytes from `at` and a `type` of at least four characters.
bool type_is(std::span<const std::uint8_t> b, std::size_t at, std::string_view type) {
  for (std::size_t k = 0; k < 4; ++k) {
    if (b[at + k] != static_cast<std::uint8_t>(type[k])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Names are UTF-8 where they are valid UTF-8; otherwise a byte order mark picks UTF-8 or
// UTF-16, and anything else is windows-1252.
std::optional<std::string> decode_master_name(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A name that passes is returned byte for byte; the steps below see just the names that fail
  // here.
  if (util::is_valid_utf8(text)) return std::string(text);
  const MarkKind mark = sniff_byte_order_mark(bytes);
  TextEncoding encoding = TextEncoding::Windows1252;
  std::size_t skip = 0;
  if (mark == MarkKind::Utf8 || mark == MarkKind::Utf16Le || mark == MarkKind::Utf16Be) {
    const ByteOrderMark bom = byte_order_mark_of(mark);
    encoding = bom.encoding;
    skip = bom.length;
  } else if (mark == MarkKind::Utf32 && bytes[0] == 0xFF) {
    // Only the first two bytes (FF FE) are a mark here: UTF-32 is not looked for.
    encoding = TextEncoding::Utf16Le;
    skip = 2;
  }
  auto decoded = decode_all(encoding, bytes.subspan(skip));
  // Malformed input already makes decoding fail, so the search catches a U+FFFD that the encoded
  // name itself contains.
  if (!decoded || decoded->find(U'\uFFFD') != std::u32string::npos) return std::nullopt;
  return to_utf8(*decoded);
}

// Accepts a bare file name with a stem and one of the three extensions: "A.b.ESM" has a fitting
// form, "Sub/A.esm" and ".esm" do not. Refusing both slashes keeps a master directly inside the
// folder its name is later joined to.
bool is_safe_plugin_name(const std::string& name) {
  if (!adapters::validate_package_relative_path(name, false)) return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = ascii_lower(std::string_view(name).substr(dot + 1));
  return extension == "esp" || extension == "esm" || extension == "esl";
}

}  // namespace

PluginHeaderError tes4_size_overflow_error() { return PluginHeaderError{Kind::Invalid, "TES4 子记录大小溢出"}; }

// The record starts with a 24-byte header: type at 0, data size at 4, flags at 8. Its data is a
// run of subrecords, each a four-byte type, a 16-bit size and that many bytes.
Tes4Masters parse_tes4_header(std::span<const std::uint8_t> bytes, std::uint64_t file_size) {
  if (bytes.size() < 24) return fail(Kind::Invalid, "文件短于 TES4 记录头");
  if (!type_is(bytes, 0, "TES4")) return fail(Kind::Invalid, "首个记录不是 TES4");
  const std::uint32_t data_size = read_u32(bytes, 4);
  const std::uint32_t flags = read_u32(bytes, 8);
  if ((flags & kTes4CompressedFlag) != 0) return fail(Kind::Limited, "TES4 记录带压缩标记，未解压解析");
  if (data_size > kTes4MaxDataBytes) {
    return fail(Kind::Limited,
                "TES4 数据区 " + std::to_string(data_size) + " 字节超过 " + std::to_string(kTes4MaxDataBytes) + " 字节");
  }
  // Suppose 1,000 bytes were passed and the data size is 2,000, so 2,024 are needed. With a file
  // size of 5,000 the prefix was too short, which is Limited; with a file size of 1,000 the file
  // itself is cut, which is Invalid. The 64-bit sum cannot wrap.
  if (24 + static_cast<std::uint64_t>(data_size) > bytes.size()) {
    if (bytes.size() < file_size) return fail(Kind::Limited, "TES4 数据区超过读取前缀");
    return fail(Kind::Invalid, "TES4 数据区被截断");
  }

  const auto data = bytes.subspan(24, data_size);
  std::size_t i = 0;
  std::size_t subrecords = 0;
  // Size announced by an XXXX subrecord for the one that follows it, where 16 bits are too few.
  std::optional<std::uint32_t> size_override;
  std::set<std::string> keys;
  std::vector<std::string> masters;
  for (;;) {
    // The one successful exit: the subrecords must fill the data exactly. Empty data gives an
    // empty list.
    if (i == data.size()) {
      if (size_override) return fail(Kind::Invalid, "XXXX 后缺少目标子记录");
      return masters;
    }
    if (subrecords == kTes4MaxSubrecords) {
      return fail(Kind::Limited, "TES4 子记录超过 " + std::to_string(kTes4MaxSubrecords) + " 项");
    }
    // `i` never passes the end of the data, so this subtraction cannot wrap.
    if (data.size() - i < 6) return fail(Kind::Invalid, "TES4 子记录头被截断");
    const std::uint16_t field_size = read_u16(data, i + 4);
    if (type_is(data, i, "XXXX")) {
      if (field_size != 4 || data.size() - i - 6 < 4) return fail(Kind::Invalid, "XXXX 子记录长度无效");
      size_override = read_u32(data, i + 6);
      // Six header bytes plus the four-byte size.
      i += 10;
      ++subrecords;
      continue;
    }
    // After an XXXX holding 70,000, the next subrecord spans 70,000 bytes whatever its own size
    // field says. The reset limits this to that single subrecord.
    const std::uint64_t size = size_override.value_or(field_size);
    size_override.reset();
    const std::uint64_t end = static_cast<std::uint64_t>(i) + 6 + size;
    if (end < i) return std::unexpected(tes4_size_overflow_error());
    if (end > data.size()) return fail(Kind::Invalid, "TES4 子记录数据被截断");
    if (!type_is(data, i, "MAST")) {
      i = static_cast<std::size_t>(end);
      ++subrecords;
      continue;
    }
    if (masters.size() == kTes4MaxMasters) {
      return fail(Kind::Limited, "MAST 数量超过 " + std::to_string(kTes4MaxMasters) + " 项");
    }
    // The length includes the closing NUL.
    if (size == 0 || size > 256) return fail(Kind::Invalid, "MAST 文件名长度无效");
    ++subrecords;
    const auto field = data.subspan(i + 6, static_cast<std::size_t>(size));
    std::size_t nul = 0;
    while (nul < field.size() && field[nul] != 0) ++nul;
    if (nul == field.size()) return fail(Kind::Invalid, "MAST 缺少结尾 NUL");
    if (nul == 0) return fail(Kind::Invalid, "MAST NUL 后仍有非零数据");
    // Padding with further NULs is accepted, but any other byte after the first NUL is refused.
    for (std::size_t k = nul; k < field.size(); ++k) {
      if (field[k] != 0) return fail(Kind::Invalid, "MAST NUL 后仍有非零数据");
    }
    auto name = decode_master_name(field.first(nul));
    if (!name) return fail(Kind::Invalid, "MAST 文件名编码无效");
    if (!is_safe_plugin_name(*name)) return fail(Kind::Invalid, "MAST 不是安全的插件文件名");
    // Compared without ASCII case, so "Base.esm" and "BASE.ESM" are duplicates; the list keeps the
    // spelling of the file.
    if (!keys.insert(ascii_lower(*name)).second) return fail(Kind::Invalid, "MAST 主文件重复");
    masters.push_back(std::move(*name));
    i = static_cast<std::size_t>(end);
  }
}

Tes4Masters read_tes4_data(const DiagnosticRoots& roots, const std::filesystem::path& path, std::uint64_t& budget) {
  if (auto ok = resolve_diagnostic_path(roots, path); !ok) return fail(Kind::Unreadable, ok.error().display());
  auto fd = safe_fs::open_file_read(path.string());
  if (!fd) {
    if (fd.error().kind() == ErrorKind::Io && fd.error().os_kind() == "not found") return fail(Kind::Missing, "");
    return fail(Kind::Unreadable, fd.error().display());
  }
  const auto before = snapshot_of(fd->get());
  if (!before) return fail(Kind::Unreadable, before.error().text());
  const std::uint64_t n = std::min(before->size, budget);
  if (n == 0) return fail(Kind::Limited, "读取预算为零");
  // A 1 MiB file reads 262,144 bytes while the budget allows it, and 100,000 when that is all that
  // is left.
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(n, kTes4PrefixBytes));
  std::vector<std::uint8_t> bytes(length, 0);
  std::size_t done = 0;
  // pread may deliver fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until the prefix is full. Zero bytes before then means the file became shorter.
  while (done < length) {
    const ssize_t got = ::pread(fd->get(), bytes.data() + done, length - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Kind::Unreadable, std::strerror(errno));
    if (got == 0) return fail(Kind::Unreadable, "文件在读取时提前结束");
    done += static_cast<std::size_t>(got);
  }
  // Charged once the prefix is complete: a failed read costs nothing, a file rejected further down
  // still counts.
  budget -= length;
  if (auto identity = safe_fs::query_regular_file_identity(fd->get(), path.string()); !identity) {
    return fail(Kind::Unreadable, identity.error().display());
  }
  const auto after = snapshot_of(fd->get());
  if (!after) return fail(Kind::Unreadable, after.error().text());
  // A write during the read could mix old and new bytes in the buffer, so a changed size or
  // modification time discards it.
  if (after->size != before->size || after->modified.tv_sec != before->modified.tv_sec ||
      after->modified.tv_nsec != before->modified.tv_nsec) {
    return fail(Kind::Unreadable, "读取期间文件发生变化");
  }
  return parse_tes4_header(bytes, before->size);
}

}  // namespace vlm::diagnostics
