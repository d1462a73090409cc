// Feeds arbitrary bytes to the log reader's text side: byte-order-mark sniffing, the decoders
// (fed in uneven chunks) and the line splitter. Chunked decoding must agree with decoding the
// whole input, and no line may exceed the character limit or carry a line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "mods/diagnostics/log_lines.hpp"
#include "mods/diagnostics/text_decoding.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::size_t count_chars(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm::diagnostics;
  if (size < 1) return 0;
  const auto encodings = {TextEncoding::Utf8, TextEncoding::Utf16Le, TextEncoding::Utf16Be, TextEncoding::Windows1252,
                          TextEncoding::Windows1251};
  const std::size_t chunk = 1 + data[0] % 7;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const MarkKind mark = sniff_byte_order_mark(bytes);
  if (mark != MarkKind::None && mark != MarkKind::Utf32) {
    require(byte_order_mark_of(mark).length <= bytes.size());
  }
  for (const TextEncoding encoding : encodings) {
    const auto whole = decode_all(encoding, bytes);
    TextDecoder decoder(encoding);
    std::u32string pieces;
    bool ok = true;
    for (std::size_t at = 0; at < bytes.size() && ok; at += chunk) {
      const auto part = bytes.subspan(at, std::min(chunk, bytes.size() - at));
      ok = decoder.decode(part, at + part.size() == bytes.size(), pieces);
    }
    if (bytes.empty()) ok = decoder.decode({}, true, pieces);
    require(ok == whole.has_value());
    if (!whole) continue;
    require(pieces == *whole);
    for (char32_t c : *whole) require(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
    LineSplitter splitter(16);
    std::vector<SplitLine> lines;
    splitter.push_all(*whole, lines);
    splitter.finish(lines);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      require(lines[k].number == k + 1);
      require(count_chars(lines[k].text) <= 16);
      require(lines[k].text.find('\n') == std::string::npos && lines[k].text.find('\r') == std::string::npos);
    }
  }
  return 0;
}
