/*
 * Checks how an HTTP request is read from raw bytes, one step at a time: HeadScanner finds where
 * the head ends, parse_http_head splits the head into fields, body_framing tells from those fields
 * how the body is delimited, and parse_chunk_size and ChunkedBodyDecoder read chunked bodies.
 * Tables of cases drive most of it, each feeding one parameterised test. The scanner and the
 * decoder take input that is still arriving, so their tests run every case both whole and byte by
 * byte and expect one verdict. Inputs at a bound are built from the named limits, so they follow
 * when a limit changes.
 */
#include <gtest/gtest.h>

#include "mcp/local_server/http_head.hpp"

namespace vlm::local_mcp {
namespace {

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A case of the tables below shows as its name when a test fails.
template <typename Case>
requires requires(const Case& c) { c.name; }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case types. The constraint keeps it away from types that have no name to print.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

struct HeadCase {
  // Also becomes part of the test's own name through the lambda that ends each table, so within a
  // table it must be unique and made of letters, digits and underscores.
  std::string name;
  std::string text;
  // When false, the members below keep their defaults and are never compared.
  bool valid;
  std::string method = {};
  std::string target = {};
  int major = 1;
  int minor = 1;
  Headers headers = {};
};

class ParseHttpHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ParseHttpHead, TakesOnlyWellFormedHeads) {
  const HeadCase& c = GetParam();
  const auto head = parse_http_head(c.text);
  // An assertion rather than an expectation: on a mismatch the test stops here, before an empty
  // result could be dereferenced below.
  ASSERT_EQ(head.has_value(), c.valid);
  // Reached without a head only when the case expects a refusal, so there is nothing left to
  // compare.
  if (!head) return;
  EXPECT_EQ(head->method, c.method);
  EXPECT_EQ(head->target, c.target);
  EXPECT_EQ(head->version_major, c.major);
  EXPECT_EQ(head->version_minor, c.minor);
  EXPECT_EQ(head->headers, c.headers);
}

// A request line and `count` fields "Xn: n", in order.
std::string head_with_fields(std::size_t count) {
  std::string head = "GET / HTTP/1.1\r\n";
  // Each field is distinct and numbered, so a lost, repeated or reordered one shows up in the
  // comparison with fields().
  for (std::size_t i = 0; i < count; ++i) head += "X" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  return head + "\r\n";
}

// The headers that head_with_fields(count) should parse to: for 2, {"X0", "0"} and {"X1", "1"}.
// The two functions must change together.
Headers fields(std::size_t count) {
  Headers headers;
  for (std::size_t i = 0; i < count; ++i) headers.emplace_back("X" + std::to_string(i), std::to_string(i));
  return headers;
}

// The cap on fields is inclusive. Blanks and tabs around a value are dropped but kept inside it,
// so "  a, b " gives "a, b". A well-formed version other than 1.1 and an unfamiliar method both
// parse, so judging them is not the parser's part. The text must end at the blank line: a single
// byte more is refused, which is why a head has to be cut at its length first. The NUL case needs
// the s suffix, as a plain literal would end at the NUL and test a shorter text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHttpHead,
    ::testing::Values(HeadCase{"fields_at_the_cap", head_with_fields(kMaxHeaderFields), true, "GET", "/", 1, 1,
                               fields(kMaxHeaderFields)},
                      HeadCase{"fields_over_the_cap", head_with_fields(kMaxHeaderFields + 1), false},
                      HeadCase{"crlf",
                               "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:9\r\nAccept:  a, b \r\n\r\n",
                               true,
                               "POST",
                               "/mcp",
                               1,
                               1,
                               {{"Host", "127.0.0.1:9"}, {"Accept", "a, b"}}},
                      HeadCase{"bare_lf", "GET /x?y HTTP/1.0\nA: 1\n\n", true, "GET", "/x?y", 1, 0, {{"A", "1"}}},
                      HeadCase{"empty_lines_first", "\r\n\nOPTIONS * HTTP/2.0\r\n\r\n", true, "OPTIONS", "*", 2, 0},
                      HeadCase{"empty_value_and_tab",
                               "BREW /p HTTP/1.1\r\nX-Empty:\r\nX-Tab:\ta\tb\t\r\n\r\n",
                               true,
                               "BREW",
                               "/p",
                               1,
                               1,
                               {{"X-Empty", ""}, {"X-Tab", "a\tb"}}},
                      HeadCase{"high_bytes_in_a_value",
                               "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n",
                               true,
                               "GET",
                               "/",
                               1,
                               1,
                               {{"X", "caf\xc3\xa9"}}},
                      HeadCase{"folded_line", "GET / HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", false},
                      HeadCase{"space_before_colon", "GET / HTTP/1.1\r\nA : 1\r\n\r\n", false},
                      HeadCase{"no_colon", "GET / HTTP/1.1\r\nA\r\n\r\n", false},
                      HeadCase{"empty_name", "GET / HTTP/1.1\r\n: 1\r\n\r\n", false},
                      HeadCase{"control_in_value", std::string("GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n"), false},
                      HeadCase{"carriage_return_in_value", "GET / HTTP/1.1\r\nA: x\ry\r\n\r\n", false},
                      HeadCase{"nul_in_value", "GET / HTTP/1.1\r\nA: x\0y\r\n\r\n"s, false},
                      HeadCase{"no_version", "GET /\r\n\r\n", false},
                      HeadCase{"lower_case_version", "GET / http/1.1\r\n\r\n", false},
                      HeadCase{"two_digit_version", "GET / HTTP/11.1\r\n\r\n", false},
                      HeadCase{"double_space", "GET  / HTTP/1.1\r\n\r\n", false},
                      HeadCase{"tab_separator", "GET\t/ HTTP/1.1\r\n\r\n", false},
                      HeadCase{"trailing_word", "GET / HTTP/1.1 x\r\n\r\n", false},
                      HeadCase{"method_not_a_token", "GE(T / HTTP/1.1\r\n\r\n", false},
                      HeadCase{"target_not_ascii", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", false},
                      HeadCase{"bytes_after_the_blank_line", "GET / HTTP/1.1\r\n\r\nx", false}),
    [](const auto& info) { return info.param.name; });

// Field names match in any letter case, and values() keeps the order of arrival, so first() gives
// "a" and not "b". lists() looks at the separate items of a comma-separated value, also in any
// case: "keep-alive, Close" holds "close". An absent field gives nullopt from first() and false
// from lists().
TEST(HttpHead, FindsHeadersAndTokensInAnyLetterCase) {
  const auto head = parse_http_head(
      "GET / HTTP/1.1\r\nconnection: keep-alive, Close\r\nAUTHORIZATION: a\r\nAuthorization: b\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->values("authorization"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(head->first("Authorization"), "a");
  EXPECT_EQ(head->first("Host"), std::nullopt);
  EXPECT_TRUE(head->lists("Connection", "close"));
  EXPECT_TRUE(head->lists("Connection", "keep-alive"));
  EXPECT_FALSE(head->lists("Connection", "upgrade"));
  EXPECT_FALSE(head->lists("Expect", "100-continue"));
}

struct ScanCase {
  std::string name;
  std::string arriving;  // what has arrived so far
  HeadScanner::State state;
  // Counts from the first byte given, including empty lines before the request line and the blank
  // line that ends the head, but nothing after it. Compared only for Complete.
  std::size_t length = 0;
};

class ScanHead : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanHead, RefusesALineOrHeadOverItsBoundBeforeItsEnd) {
  const ScanCase& c = GetParam();
  HeadScanner scanner;
  // Byte by byte, as a slow peer sends it, and all at once: the same verdict.
  HeadScanner::State dripped = HeadScanner::State::Incomplete;
  // Each call gets the whole prefix again, one byte longer, not just the new byte. The loop stops
  // at the first verdict, so a head that completes early is never scanned with the body bytes
  // behind it.
  for (std::size_t size = 1; size <= c.arriving.size() && dripped == HeadScanner::State::Incomplete; ++size) {
    dripped = scanner.scan(std::string_view(c.arriving).substr(0, size));
  }
  EXPECT_EQ(dripped, c.state);
  HeadScanner at_once;
  EXPECT_EQ(at_once.scan(c.arriving), c.state);
  if (c.state == HeadScanner::State::Complete) {
    EXPECT_EQ(scanner.length(), c.length);
    EXPECT_EQ(at_once.length(), c.length);
  }
}

// Exactly at the bound without its line end: "GET /" is 5 bytes and " HTTP/1.1" is 9, which makes
// the 14 taken off. One more byte puts it over.
const std::string kLine = "GET /" + std::string(kMaxRequestLineBytes - 14, 'a') + " HTTP/1.1";
// Exactly at the bound for a header line, again without the line end; "X: " is the 3 bytes taken
// off.
const std::string kHeader = "X: " + std::string(kMaxHeaderLineBytes - 3, 'b');

// Builds a head of exactly size bytes, blank line included. The filler is split into fields of
// 4,000 bytes (3 + 3,995 + 2) so that the total, not one long line, is what a case tests.
std::string head_of_size(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\n";
  while (head.size() + 2 + 4'000 + 2 < size) head += "X: " + std::string(3'995, 'c') + "\r\n";
  // Takes up the remainder: 3 bytes for "Y: " and 4 for the two line ends. The subtraction is
  // unsigned, so at least 7 bytes must be left at this point.
  head += "Y: " + std::string(size - head.size() - 3 - 4, 'd') + "\r\n\r\n";
  return head;
}

// Line bounds leave out the line end, hence kLine.size() + 4 for a request line at its bound
// followed by two CRLFs. In the first case 17 + 6 + 2 gives 25, and the body "{}" is not counted.
// The "unended" cases show that a refusal does not wait for the end of the line or head. For the
// whole head, cutting 2 bytes from one of kMaxHeadBytes + 3 removes the blank line and leaves one
// byte too many.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanHead,
    ::testing::Values(
        ScanCase{"complete_with_body_after", "POST / HTTP/1.1\r\nA: 1\r\n\r\n{}", HeadScanner::State::Complete, 25},
        ScanCase{"bare_lf", "GET / HTTP/1.1\n\nGET", HeadScanner::State::Complete, 16},
        ScanCase{"empty_lines_first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadScanner::State::Complete, 22},
        ScanCase{"still_arriving", "GET / HTTP/1.1\r\nA: 1\r\n", HeadScanner::State::Incomplete},
        ScanCase{"request_line_at_its_bound", kLine + "\r\n\r\n", HeadScanner::State::Complete, kLine.size() + 4},
        ScanCase{"request_line_over_its_bound_unended", kLine + "xx", HeadScanner::State::TooLarge},
        ScanCase{"request_line_over_its_bound", kLine + "x\r\n\r\n", HeadScanner::State::TooLarge},
        ScanCase{"header_at_its_bound", "GET / HTTP/1.1\r\n" + kHeader + "\r\n\r\n", HeadScanner::State::Complete,
                 16 + kHeader.size() + 4},
        ScanCase{"header_over_its_bound_unended", "GET / HTTP/1.1\r\n" + kHeader + "bb", HeadScanner::State::TooLarge},
        ScanCase{"head_at_its_bound", head_of_size(kMaxHeadBytes), HeadScanner::State::Complete, kMaxHeadBytes},
        ScanCase{"head_over_its_bound", head_of_size(kMaxHeadBytes + 1), HeadScanner::State::TooLarge},
        ScanCase{"head_over_its_bound_unended", head_of_size(kMaxHeadBytes + 3).substr(0, kMaxHeadBytes + 1),
                 HeadScanner::State::TooLarge},
        ScanCase{"fields_at_the_cap", head_with_fields(kMaxHeaderFields), HeadScanner::State::Complete,
                 head_with_fields(kMaxHeaderFields).size()},
        // Refused once the field past the cap has ended, before the head has.
        ScanCase{"fields_over_the_cap_unended",
                 head_with_fields(kMaxHeaderFields + 1).substr(0, head_with_fields(kMaxHeaderFields + 1).size() - 2),
                 HeadScanner::State::TooLarge},
        ScanCase{"empty_fields_over_the_cap",
                 "GET / HTTP/1.1\r\n" +
                     [] {
                       std::string many;
                       // The <= makes one field more than the cap. They are as short as a field
                       // can be, so the count is exceeded with few bytes.
                       for (std::size_t i = 0; i <= kMaxHeaderFields; ++i) many += "a:\r\n";
                       return many;
                     }(),
                 HeadScanner::State::TooLarge}),
    [](const auto& info) { return info.param.name; });

struct FramingCase {
  std::string name;
  Headers headers;
  BodyFraming::Kind kind;
  // Compared for every kind, so a framing other than Length must report 0.
  std::uint64_t length = 0;
};

class BodyFramings : public ::testing::TestWithParam<FramingCase> {};

TEST_P(BodyFramings, AreReadFromTheHead) {
  HttpHead head;
  // The head is filled by hand, without the parser, so the verdict rests on the headers alone.
  head.headers = GetParam().headers;
  const BodyFraming framing = body_framing(head);
  EXPECT_EQ(framing.kind, GetParam().kind);
  EXPECT_EQ(framing.length, GetParam().length);
}

using Kind = BodyFraming::Kind;

// A length of 0 counts as no body. Repeated lengths pass if they agree, while a list in one field
// does not, even with equal items. A length too large for 64 bits stays a Length at UINT64_MAX, so
// a later comparison with a limit still sees it as too big. Chunked together with a length is
// refused, as the two could disagree on where the body ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyFramings,
    ::testing::Values(
        FramingCase{"none", {{"Host", "h"}}, Kind::None}, FramingCase{"zero_length", {{"Content-Length", "0"}}, Kind::None},
        FramingCase{"length", {{"content-length", "524289"}}, Kind::Length, 524'289},
        FramingCase{"same_length_twice", {{"Content-Length", "5"}, {"Content-Length", "5"}}, Kind::Length, 5},
        FramingCase{"two_lengths", {{"Content-Length", "5"}, {"Content-Length", "6"}}, Kind::Unreadable},
        FramingCase{"length_list", {{"Content-Length", "5, 5"}}, Kind::Unreadable},
        FramingCase{"signed_length", {{"Content-Length", "+5"}}, Kind::Unreadable},
        FramingCase{"empty_length", {{"Content-Length", ""}}, Kind::Unreadable},
        FramingCase{"huge_length", {{"Content-Length", "99999999999999999999999"}}, Kind::Length, UINT64_MAX},
        FramingCase{"chunked", {{"Transfer-Encoding", "Chunked"}}, Kind::Chunked},
        FramingCase{"chunked_with_a_length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "2"}}, Kind::Unreadable},
        FramingCase{"other_coding_first", {{"Transfer-Encoding", "gzip, chunked"}}, Kind::Unreadable},
        FramingCase{
            "chunked_twice", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, Kind::Unreadable}),
    [](const auto& info) { return info.param.name; });

// Digits are hexadecimal, so "10" is 16. Blanks may stand before the semicolon of an extension,
// but other text after them is refused. A size past 64 bits gives UINT64_MAX, while text without a
// leading digit gives nullopt, which keeps a bad line apart from the valid size 0.
TEST(ParseChunkSize, ReadsHexadecimalDigitsAndSkipsExtensions) {
  EXPECT_EQ(parse_chunk_size("0"), 0u);
  EXPECT_EQ(parse_chunk_size("1aF"), 0x1afu);
  EXPECT_EQ(parse_chunk_size("10;name=value"), 16u);
  EXPECT_EQ(parse_chunk_size("10 ;x"), 16u);
  EXPECT_EQ(parse_chunk_size("ffffffffffffffffffff"), UINT64_MAX);
  // One digit past 64 bits: wrapped, it would read as 5.
  EXPECT_EQ(parse_chunk_size("10000000000000005"), UINT64_MAX);
  EXPECT_EQ(parse_chunk_size(""), std::nullopt);
  EXPECT_EQ(parse_chunk_size(";x"), std::nullopt);
  EXPECT_EQ(parse_chunk_size("zz"), std::nullopt);
  EXPECT_EQ(parse_chunk_size("10 x"), std::nullopt);
  EXPECT_EQ(parse_chunk_size("-1"), std::nullopt);
}

struct ChunkedCase {
  std::string name;
  std::string input;
  // Inclusive: five bytes pass with a limit of 5.
  std::size_t max_body;
  ChunkedBodyDecoder::State state;
  std::string body = {};
  std::size_t taken = 0;  // for Complete: where the body ends in the input
};

class DecodeChunkedBody : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(DecodeChunkedBody, TakesTheChunksWithinTheirBoundsAsTheyArrive) {
  const ChunkedCase& c = GetParam();
  // All at once, and byte by byte as a slow peer sends it: the same verdict and body.
  ChunkedBodyDecoder at_once(c.max_body);
  std::string body;
  std::size_t taken = 0;
  // taken and body are outputs, and are compared only for Complete.
  EXPECT_EQ(at_once.decode(c.input, taken, body), c.state);
  if (c.state == ChunkedBodyDecoder::State::Complete) {
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(taken, c.taken);
  }
  ChunkedBodyDecoder dripped(c.max_body);
  std::string dripped_body;
  std::string pending;
  std::size_t consumed = 0;
  auto state = ChunkedBodyDecoder::State::Incomplete;
  for (std::size_t at = 0; at < c.input.size() && state == ChunkedBodyDecoder::State::Incomplete; ++at) {
    pending += c.input[at];
    std::size_t step = 0;
    state = dripped.decode(pending, step, dripped_body);
    // The decoder reports how much it used, and the caller must drop just that and offer the rest
    // again with the next byte. The decoder itself remembers where it is between calls, and
    // dripped_body keeps growing across them.
    pending.erase(0, step);
    consumed += step;
  }
  EXPECT_EQ(state, c.state);
  if (c.state == ChunkedBodyDecoder::State::Complete) {
    EXPECT_EQ(dripped_body, c.body);
    EXPECT_EQ(consumed, c.taken);
  }
}

using Chunked = ChunkedBodyDecoder::State;

// In the first case the body ends at 30: 7 + 5 for the first chunk, 2 + 3 for the second, 3 for
// the zero size, 8 for the trailer field and 2 for the blank line. "GET" stays untaken for the
// next request. CRLF and a bare LF may be mixed. The limit applies to the sum of the chunks: 3 + 3
// exceeds 5 although each chunk fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeChunkedBody,
    ::testing::Values(ChunkedCase{"two_chunks_a_trailer_and_the_next_request",
                                  "3;x=y\r\nabc\r\n2\nde\n0\r\nX-T: 1\r\n\r\nGET", 10, Chunked::Complete, "abcde", 30},
                      ChunkedCase{"at_the_limit", "5\r\nabcde\r\n0\r\n\r\n", 5, Chunked::Complete, "abcde", 15},
                      ChunkedCase{"still_arriving", "5\r\nabc", 10, Chunked::Incomplete},
                      ChunkedCase{"over_the_limit", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5, Chunked::Unreadable},
                      ChunkedCase{"a_size_past_64_bits", "ffffffffffffffffffff\r\n", 10, Chunked::Unreadable},
                      // Read with its top digit dropped, the size is 5 and the five bytes after it would pass.
                      ChunkedCase{"a_size_that_wraps_64_bits_to_a_small_one", "10000000000000005\r\nabcde\r\n0\r\n\r\n", 10,
                                  Chunked::Unreadable},
                      ChunkedCase{"bad_size_line", "zz\r\n", 10, Chunked::Unreadable},
                      ChunkedCase{"data_longer_than_its_size", "2\r\nabc\r\n0\r\n\r\n", 10, Chunked::Unreadable},
                      ChunkedCase{"size_line_over_its_bound", "1;" + std::string(kMaxChunkLineBytes, 'x') + "\r\n", 10,
                                  Chunked::Unreadable},
                      ChunkedCase{"size_line_over_its_bound_unended", "1;" + std::string(kMaxChunkLineBytes, 'x'), 10,
                                  Chunked::Unreadable},
                      ChunkedCase{"trailer_over_its_bound",
                                  "0\r\n" +
                                      [] {
                                        std::string trailer;
                                        // Adds fields of 1,005 bytes until the bound is passed. No
                                        // blank line follows, so the refusal has to come from the
                                        // size and not from the trailer's end.
                                        while (trailer.size() <= kMaxTrailerBytes)
                                          trailer += "X: " + std::string(1'000, 't') + "\r\n";
                                        return trailer;
                                      }(),
                                  10, Chunked::Unreadable}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::local_mcp
