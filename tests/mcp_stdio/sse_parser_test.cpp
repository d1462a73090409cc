/*
 * Feeds one fixed stream, mixing LF and CRLF line ends, to the parser in pieces of 1, 2, 7 and
 * 1000 bytes, and expects the same three events each time. A line or event split between two feed
 * calls must therefore survive inside the parser.
 */
#include "mcp_stdio/sse_parser.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vlm::mcp_stdio {
namespace {

std::vector<SseEvent> parse_in_pieces(std::string_view stream, std::size_t piece) {
  SseParser parser;
  std::vector<SseEvent> events;
  // A piece of zero would never advance this loop.
  for (std::size_t i = 0; i < stream.size(); i += piece) {
    parser.feed(stream.substr(i, piece), [&](const SseEvent& e) { events.push_back(e); });
  }
  return events;
}

TEST(SseParser, JoinsDataLinesAndSkipsCommentsWhateverTheChunking) {
  const std::string_view stream =
      ": keep-alive\n\nid: 1\ndata: {\"a\":\ndata: 1}\n\r\nevent: message\r\ndata:{\"b\":2}\r\n\r\n"
      "id: 3\ndata:\n\n";
  for (std::size_t piece : {1u, 2u, 7u, 1000u}) {
    auto events = parse_in_pieces(stream, piece);
    ASSERT_EQ(events.size(), 3u) << piece;
    EXPECT_EQ(events[0].data, "{\"a\":\n1}");
    EXPECT_EQ(events[0].id, "1");
    EXPECT_EQ(events[1].type, "message");
    EXPECT_EQ(events[1].data, "{\"b\":2}");
    EXPECT_EQ(events[2].data, "");  // a priming event without content
  }
}

}  // namespace
}  // namespace vlm::mcp_stdio
