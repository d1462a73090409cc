#include "web/http/sse_reader.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vlm::http {
namespace {

std::vector<SseEvent> parse_in_pieces(std::string_view stream, std::size_t piece) {
  SseReader parser;
  std::vector<SseEvent> events;
  for (std::size_t i = 0; i < stream.size(); i += piece) {
    EXPECT_TRUE(parser.feed(stream.substr(i, piece), [&](const SseEvent& e) { events.push_back(e); }));
  }
  return events;
}

TEST(SseReader, JoinsDataLinesAndSkipsCommentsWhateverTheChunking) {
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

TEST(SseReader, RefusesALineOrEventPastItsBudget) {
  SseReader endless_line(64);
  // The budget counts the capacity each buffer grows to, beyond what a string holds inline.
  const auto line = endless_line.feed(std::string(80, 'x'), [](const SseEvent&) {});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), kSseBudgetExceededText);

  // Many short data lines of one event add up the same way.
  SseReader growing_event(64);
  Status status;
  for (int i = 0; i < 20 && status; ++i) status = growing_event.feed("data: 0123456789\n", [](const SseEvent&) {});
  ASSERT_FALSE(status);

  // Finished events free their bytes: a long stream of small events stays within the budget.
  SseReader steady(64);
  int seen = 0;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(steady.feed("data: 0123456789\n\n", [&](const SseEvent&) { ++seen; }));
  EXPECT_EQ(seen, 100);
}

}  // namespace
}  // namespace vlm::http
