/*
 * Feeds text to an SseReader and checks the events it hands to the callback, in its default line
 * mode and in the DataOnly mode. The same stream is cut into pieces of several sizes, and the
 * events must not depend on where the cuts fall, so the reader has to carry unfinished lines, line
 * ends and characters from one feed to the next. Small budgets show when that carried text makes a
 * feed fail.
 */
#include "web/http/sse_reader.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vlm::http {
namespace {

// The piece size must not be zero, or the loop would never advance; substr shortens the last
// piece. A failed feed is reported with EXPECT_TRUE because GoogleTest's ASSERT macros need a
// function that returns void.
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
  // Size 1 puts the two bytes of each CRLF into separate feeds, which must not count as two line
  // ends; 1000 exceeds the stream, so it arrives whole.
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
  // No blank line ends the event, so its data piles up: each line fits in 64 bytes, but twenty
  // would hold 200 bytes of data. The loop stops at the first failure, which keeps that status for
  // the check.
  for (int i = 0; i < 20 && status; ++i) status = growing_event.feed("data: 0123456789\n", [](const SseEvent&) {});
  ASSERT_FALSE(status);

  // Finished events free their bytes: a long stream of small events stays within the budget.
  SseReader steady(64);
  int seen = 0;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(steady.feed("data: 0123456789\n\n", [&](const SseEvent&) { ++seen; }));
  EXPECT_EQ(seen, 100);
}

// The chat-completions streams: line feeds alone end lines and only "data:" lines count.
struct DataOnlyCase {
  std::string name;
  std::string stream;
  std::vector<std::string> events;  // the data of each event, in order
  // When set, the stream must fail, and events lists what was delivered before the bad bytes.
  bool invalid_utf8 = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DataOnlyCase.
void PrintTo(const DataOnlyCase& c, std::ostream* out) { *out << c.name; }

class DataOnlyLines : public ::testing::TestWithParam<DataOnlyCase> {};

TEST_P(DataOnlyLines, ReadTheSameWhateverTheChunking) {
  const auto& c = GetParam();
  // For the three-byte characters that start at offset 6, size 7 cuts the first after one byte and
  // size 2 after two.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    SseReader reader(kDefaultSseBudgetBytes, SseLines::DataOnly);
    std::vector<std::string> events;
    Status status;
    for (std::size_t i = 0; i < c.stream.size() && status; i += piece) {
      status = reader.feed(std::string_view(c.stream).substr(i, piece), [&](const SseEvent& e) {
        EXPECT_TRUE(e.type.empty());
        EXPECT_TRUE(e.id.empty());
        events.push_back(e.data);
      });
    }
    if (c.invalid_utf8) {
      ASSERT_FALSE(status) << piece;
      EXPECT_EQ(status.error(), AppError::invalid(std::string(kSseUtf8Text))) << piece;
    } else {
      ASSERT_TRUE(status) << piece << ": " << status.error().display();
    }
    // Checked after a failure too: events completed ahead of the invalid bytes must arrive even
    // when one feed holds both.
    EXPECT_EQ(events, c.events) << piece;
  }
}

// Only one space after the colon is dropped, and an empty data line still adds its line feed: "a",
// "b", " c" and "" join to "a\nb\n c\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, DataOnlyLines,
    ::testing::Values(
        DataOnlyCase{"LineFeeds", "data: a\n\ndata: b\n\n", {"a", "b"}},
        DataOnlyCase{"CarriageReturnLineFeeds", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
        DataOnlyCase{"ALoneCarriageReturnEndsNoLine", "data: a\rdata: b\r\rdata: c\n\n", {"a\rdata: b\r\rdata: c"}},
        DataOnlyCase{"TrailingCarriageReturnsAreDropped", "data: a\r\r\r\n\r\r\n", {"a"}},
        DataOnlyCase{"DataLinesJoinWithLineFeeds", "data: a\ndata:b\ndata:  c\ndata:\n\n", {"a\nb\n c\n"}},
        DataOnlyCase{"ABareDataLineIsPassedOver", "data\n\ndata\ndata: a\n\n", {"a"}},
        DataOnlyCase{"OtherFieldsAndCommentsArePassedOver",
                     ": keep-alive\nevent: message\nid: 7\nretry: 10\nDATA: x\n data: y\ndata :z\n\ndata: a\n\n",
                     {"a"}},
        DataOnlyCase{"AnEventWithoutDataIsNoEvent", "event: ping\n\n\n\ndata: a\n\n", {"a"}},
        DataOnlyCase{"AnUnfinishedLastLineIsNoEvent", "data: a\n\ndata: b\n", {"a"}},
        DataOnlyCase{"ACharacterSplitAcrossChunks", "data: \xe6\xa8\xa1\xe5\x9e\x8b\n\n", {"\xe6\xa8\xa1\xe5\x9e\x8b"}},
        DataOnlyCase{"InvalidUtf8InData", "data: a\n\ndata: \xff\n\n", {"a"}, true},
        DataOnlyCase{"InvalidUtf8InAComment", ": \xc3\x28\n\ndata: a\n\n", {}, true},
        DataOnlyCase{"InvalidUtf8InAnEventName", "event: \xed\xa0\x80\ndata: a\n\n", {}, true},
        DataOnlyCase{"InvalidUtf8BeforeALoneCarriageReturn", "data: a\r: \xfe\ndata: b\n\n", {}, true}),
    [](const auto& info) { return info.param.name; });

// The event-stream format of the other peers keeps its own line ends.
TEST(SseReader, StandardLinesStillEndAtALoneCarriageReturn) {
  std::vector<std::string> data;
  SseReader reader;
  ASSERT_TRUE(reader.feed("data: a\rdata: b\r\rdata\n\n", [&](const SseEvent& e) { data.push_back(e.data); }));
  // The doubled carriage return is the blank line that ends the first event. The bare "data" line
  // counts here as a field with an empty value, giving the second event, whereas DataOnly passes
  // it over.
  EXPECT_EQ(data, (std::vector<std::string>{"a\nb", ""}));
}

}  // namespace
}  // namespace vlm::http
