// Feeds arbitrary bytes to the local MCP endpoint's head reader and chunk decoder, each whole
// and in two pieces cut where the input's first two bytes say. What they accept must hold their
// own rules: the same verdict however the bytes arrive; no head past its byte bound and no field
// list past its cap; a head that is accepted parses the same after it is written out again; a
// chunked body that decodes is never longer than the input it was taken from, nor than its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/local_server/http_head.hpp"

namespace {

using vlm::local_mcp::ChunkedBodyDecoder;
using vlm::local_mcp::HeadScanner;
using vlm::local_mcp::HttpHead;

void require(bool condition) {
  if (!condition) std::abort();
}

// The head as a peer would send it, with CRLF line ends.
std::string written_out(const HttpHead& head) {
  std::string text = head.method + " " + head.target + " HTTP/" + std::to_string(head.version_major) + "." +
                     std::to_string(head.version_minor) + "\r\n";
  for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

bool same(const HttpHead& a, const HttpHead& b) {
  return a.method == b.method && a.target == b.target && a.version_major == b.version_major &&
         a.version_minor == b.version_minor && a.headers == b.headers;
}

void check_head(std::string_view text, std::size_t cut) {
  HeadScanner whole;
  const auto state = whole.scan(text);
  HeadScanner pieces;
  auto arrived = pieces.scan(text.substr(0, cut));
  if (arrived == HeadScanner::State::Incomplete) arrived = pieces.scan(text);
  require(arrived == state);
  if (state == HeadScanner::State::Incomplete) require(text.size() <= vlm::local_mcp::kMaxHeadBytes);
  if (state == HeadScanner::State::Complete) {
    require(whole.length() <= vlm::local_mcp::kMaxHeadBytes && whole.length() <= text.size());
    require(pieces.length() == whole.length());
    if (const auto head = vlm::local_mcp::parse_http_head(text.substr(0, whole.length()))) {
      require(head->headers.size() <= vlm::local_mcp::kMaxHeaderFields);
      const auto again = vlm::local_mcp::parse_http_head(written_out(*head));
      require(again && same(*again, *head));
    }
  }
  // Whatever the parser accepts, scanned or not, keeps to the cap.
  if (const auto head = vlm::local_mcp::parse_http_head(text)) {
    require(head->headers.size() <= vlm::local_mcp::kMaxHeaderFields);
  }
}

void check_chunked(std::string_view text, std::size_t cut, std::size_t max_body) {
  ChunkedBodyDecoder whole(max_body);
  std::string body;
  std::size_t taken = 0;
  const auto state = whole.decode(text, taken, body);
  require(taken <= text.size());
  if (state == ChunkedBodyDecoder::State::Complete) require(body.size() <= taken && body.size() <= max_body);

  ChunkedBodyDecoder pieces(max_body);
  std::string pieces_body;
  std::string pending(text.substr(0, cut));
  std::size_t step = 0;
  auto arrived = pieces.decode(pending, step, pieces_body);
  pending.erase(0, step);
  std::size_t consumed = step;
  if (arrived == ChunkedBodyDecoder::State::Incomplete) {
    pending += text.substr(cut);
    arrived = pieces.decode(pending, step, pieces_body);
    consumed += step;
  }
  require(arrived == state);
  if (state == ChunkedBodyDecoder::State::Complete) require(pieces_body == body && consumed == taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t seed = data[0] | (static_cast<std::size_t>(data[1]) << 8);
  const std::size_t cut = seed % (text.size() + 1);
  check_head(text, cut);
  // A small limit that chunks reach often, and the endpoint's own.
  check_chunked(text, cut, (data[1] & 0x80) != 0 ? 64 : 524'288);
  return 0;
}
