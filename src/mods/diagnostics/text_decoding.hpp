// Strict text decoders for the encodings a diagnosis reads (UTF-8, UTF-16LE/BE, the legacy
// single-byte code pages and GBK, Big5 and Shift_JIS as the Encoding Standard decodes them),
// byte-order-mark detection and the encodings' names. Malformed input
// is an error, never a replacement character. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vlm::diagnostics {

enum class TextEncoding { Utf8, Utf16Le, Utf16Be, Windows1252, Windows1251, Gbk, Big5, ShiftJis };

// The legacy encodings a caller may name for logs without a byte order mark.
enum class LegacyLogEncoding { Windows1252, Windows1251, Gbk, Big5, ShiftJis };

TextEncoding to_text_encoding(LegacyLogEncoding legacy);

// The standard name in lower case: "utf-8", "utf-16le", ..., "shift_jis".
std::string_view encoding_name(TextEncoding encoding);
std::string_view legacy_encoding_name(LegacyLogEncoding legacy);
// The option's wire form: the same names; nothing for any other text.
std::optional<LegacyLogEncoding> parse_legacy_log_encoding(std::string_view name);

// A streaming decoder: bytes go in chunk by chunk, code points come out. Sequences split
// across chunks are carried over. The first malformed sequence stops it for good.
class TextDecoder {
 public:
  explicit TextDecoder(TextEncoding encoding);

  // Appends the decoded code points of `bytes` to `out`. `last` marks the end of the input:
  // an unfinished sequence then is malformed. False at malformed input (what came before it
  // stays in `out`).
  bool decode(std::span<const std::uint8_t> bytes, bool last, std::u32string& out);

  TextEncoding encoding() const { return encoding_; }
  bool failed() const { return failed_; }

 private:
  bool decode_utf8(std::uint8_t byte, std::u32string& out);
  bool decode_utf16(std::uint8_t byte, std::u32string& out);
  bool decode_gb18030(std::uint8_t byte, std::u32string& out);
  bool decode_big5(std::uint8_t byte, std::u32string& out);
  bool decode_shift_jis(std::uint8_t byte, std::u32string& out);

  TextEncoding encoding_;
  bool failed_ = false;
  // UTF-8 state.
  char32_t code_point_ = 0;
  int bytes_needed_ = 0;
  int bytes_seen_ = 0;
  std::uint8_t lower_ = 0x80;
  std::uint8_t upper_ = 0xBF;
  // UTF-16 state.
  std::optional<std::uint8_t> lead_byte_;
  std::optional<char16_t> lead_surrogate_;
  // GBK, Big5 and Shift_JIS state: the bytes of the unfinished sequence (gb18030 has up to
  // three before its last).
  std::uint8_t first_ = 0;
  std::uint8_t second_ = 0;
  std::uint8_t third_ = 0;
};

// Decodes a whole buffer; nothing when it is malformed.
std::optional<std::u32string> decode_all(TextEncoding encoding, std::span<const std::uint8_t> bytes);

// UTF-8 bytes of the code points.
std::string to_utf8(std::u32string_view text);

// What the first bytes of a file say about its encoding.
struct ByteOrderMark {
  TextEncoding encoding = TextEncoding::Utf8;
  std::size_t length = 0;
};
enum class MarkKind { None, Utf8, Utf16Le, Utf16Be, Utf32 };
// UTF-32 marks (00 00 FE FF, FF FE 00 00) are told apart so the reader can refuse them.
MarkKind sniff_byte_order_mark(std::span<const std::uint8_t> prefix);
// The mark's encoding and length, for the kinds other than None and Utf32.
ByteOrderMark byte_order_mark_of(MarkKind kind);

}  // namespace vlm::diagnostics
