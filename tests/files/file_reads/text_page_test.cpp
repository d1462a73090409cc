/*
 * Exercises paged text reads through read_agent_path, with each test writing a file and asking for
 * part of it by line, by byte offset or by size limit. The pages have to fit together: the next
 * offset of one page is a valid start for the following one, and line numbers carry on across
 * them. Page edges may not split a UTF-8 character or a CRLF pair, so a requested start inside one
 * is refused, while an end that falls inside a character moves back. The last test checks that
 * backward step directly on snap_text_boundary.
 */
#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "files/file_reads/readable_reads.hpp"
#include "files/file_reads/text_page.hpp"

namespace vlm::file_reads {
namespace {

Result<std::string> as_given(std::string_view path) { return std::string(path); }

class TextPages : public ::testing::Test {
 protected:
  // Writes the content again on each call and overwrites the request's path, so a test that reads
  // several pages must pass the same content every time. A directory result would be recorded as a
  // failure and then throw in std::get.
  Result<TextPage> read(std::string_view content, AgentPathRequest request, std::stop_token stop = {}) {
    testing::write_file(dir_ / "file.txt", content);
    request.path = (dir_ / "file.txt").string();
    auto read = read_agent_path(as_given, request, stop);
    if (!read) return fail(read.error());
    EXPECT_TRUE(std::holds_alternative<TextPage>(*read));
    return std::get<TextPage>(std::move(*read));
  }

  testing::TempDir dir_;
};

std::vector<TextLine> lines(std::initializer_list<std::pair<std::uint64_t, std::string>> list) {
  std::vector<TextLine> out;
  for (const auto& [n, text] : list) out.push_back({n, text});
  return out;
}

TEST_F(TextPages, DefaultsGiveAllLinesWithoutPagingKeys) {
  auto page = read("a\r\nb\nc", {});
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->lines, lines({{1, "a"}, {2, "b"}, {3, "c"}}));
  EXPECT_FALSE(page->truncated);
  // The file fits in one page and no paging field was requested, so the paging keys stay hidden.
  EXPECT_FALSE(page->paging_shown);
}

TEST_F(TextPages, ByteOffsetMustNotSplitACrLfPair) {
  AgentPathRequest inside;
  // The bytes are a 0, CR 1, LF 2, b 3, LF 4, c 5. Offset 2 lies between CR and LF and is refused;
  // offset 3 is the first clean start after the pair.
  inside.byte_offset = 2;
  auto refused = read("a\r\nb\nc", inside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(refused.error().text(), "byte_offset 位于 UTF-8 字符或 CRLF 内部");

  AgentPathRequest after;
  after.byte_offset = 3;
  auto page = read("a\r\nb\nc", after);
  ASSERT_TRUE(page) << page.error().display();
  // The first line is numbered 2 although the page was asked for by bytes, so the line ends in
  // front of the offset are still counted.
  EXPECT_EQ(page->lines, lines({{2, "b"}, {3, "c"}}));
  EXPECT_FALSE(page->starts_mid_line);
  EXPECT_TRUE(page->paging_shown);
  EXPECT_EQ(page->byte_offset, 3u);
  EXPECT_EQ(page->end_byte_offset, 6u);
  EXPECT_FALSE(page->next_byte_offset);
}

TEST_F(TextPages, ALongLineContinuesOnTheNextPage) {
  // One line longer than a page. The first page takes 262144 bytes and the second the remaining
  // 37856.
  const std::string line(300000, 'x');
  auto first = read(line, {});
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->lines.size(), 1u);
  EXPECT_EQ(first->lines[0].text.size(), kMaxPageBytes);
  EXPECT_TRUE(first->truncated);
  EXPECT_TRUE(first->ends_mid_line);
  // The request left everything at its default, yet paging is shown, because a cut page must tell
  // the caller where to go on.
  EXPECT_TRUE(first->paging_shown);
  EXPECT_EQ(first->next_byte_offset, kMaxPageBytes);

  AgentPathRequest next;
  next.byte_offset = *first->next_byte_offset;
  auto second = read(line, next);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ(second->lines.size(), 1u);
  // The rest of the line keeps number 1, and starts_mid_line marks it as a continuation, so the
  // two parts can be joined.
  EXPECT_EQ(second->lines[0].line, 1u);
  EXPECT_EQ(second->lines[0].text.size(), 300000 - kMaxPageBytes);
  EXPECT_TRUE(second->starts_mid_line);
  EXPECT_FALSE(second->truncated);
}

TEST_F(TextPages, ByteLimitEndsThePageBeforeACutCharacter) {
  AgentPathRequest request;
  // "ab" takes bytes 0 and 1, the four-byte character bytes 2 to 5. A limit of 4 would end the
  // page inside it, so the page ends at 2 and returns fewer bytes than allowed.
  request.max_bytes = 4;
  auto page = read("ab\xF0\x9F\x98\x80 tail", request);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->lines, lines({{1, "ab"}}));
  EXPECT_EQ(page->end_byte_offset, 2u);
  EXPECT_TRUE(page->truncated);

  request.byte_offset = 3;  // inside the character
  auto refused = read("ab\xF0\x9F\x98\x80 tail", request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "byte_offset 位于 UTF-8 字符或 CRLF 内部");
}

TEST_F(TextPages, StartLineBeyondTheEndGivesAnEmptyPageAtTheFileSize) {
  AgentPathRequest request;
  // The file has two lines in 8 bytes. A start past them is no error: the page is empty and placed
  // at offset 8, the end of the file.
  request.start_line = 10;
  auto page = read("one\ntwo\n", request);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_TRUE(page->lines.empty());
  EXPECT_FALSE(page->truncated);
  EXPECT_EQ(page->byte_offset, 8u);
}

TEST_F(TextPages, LineLimitPagesContinueByStartLine) {
  AgentPathRequest request;
  request.max_lines = 2;
  auto first = read("1\n2\n3\n4\n5", request);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->lines, lines({{1, "1"}, {2, "2"}}));
  EXPECT_TRUE(first->truncated);
  EXPECT_FALSE(first->ends_mid_line);
  EXPECT_EQ(first->next_byte_offset, 4u);

  request.start_line = 3;
  auto second = read("1\n2\n3\n4\n5", request);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lines, lines({{3, "3"}, {4, "4"}}));
  EXPECT_EQ(second->byte_offset, 4u);

  AgentPathRequest by_offset;
  by_offset.byte_offset = 4;
  by_offset.max_lines = 2;
  auto same = read("1\n2\n3\n4\n5", by_offset);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->lines, second->lines);
}

TEST_F(TextPages, NulBytesBeforeOrInThePageAreRefusedButNotAfterIt) {
  AgentPathRequest before;
  before.start_line = 3;
  auto skipped = read(std::string("a\0b\nc\nd", 7), before);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().text(), "此文件是二进制内容，不能作为文本读取");
  EXPECT_FALSE(read(std::string("abc\0def", 7), {}));

  AgentPathRequest small;
  small.max_bytes = 4;
  // Here the NUL is at byte 8 and the page ends at 4. Content after the page does not make the
  // read fail.
  auto after = read(std::string("abcdefgh\0", 9), small);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->lines, lines({{1, "abcd"}}));
}

TEST_F(TextPages, InvalidUtf8IsReplaced) {
  // The byte FF cannot occur in UTF-8. It becomes the replacement character U+FFFD, three bytes
  // long, so the text returned can be longer than the bytes read.
  auto page = read("ok\xFF\n", {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->lines, lines({{1, "ok\xEF\xBF\xBD"}}));
}

struct BadRequest {
  AgentPathRequest request;
  std::string text;
};

TEST_F(TextPages, RequestLimitsHold) {
  auto with = [](auto setter) {
    AgentPathRequest request;
    setter(request);
    return request;
  };
  // For the fields that exclude each other, being given is what counts: byte_offset 0 clashes with
  // start_line, and offset 0 is refused for a file, although both zeros would change nothing.
  const std::vector<BadRequest> cases = {
      {with([](auto& r) { r.start_line = 0; }), "start_line 从 1 开始，不能与 byte_offset 同时使用"},
      {with([](auto& r) { r.start_line = 2, r.byte_offset = 0; }), "start_line 从 1 开始，不能与 byte_offset 同时使用"},
      {with([](auto& r) { r.max_lines = 0; }), "max_lines 必须在 1 到 2000 之间"},
      {with([](auto& r) { r.max_lines = 2001; }), "max_lines 必须在 1 到 2000 之间"},
      {with([](auto& r) { r.max_bytes = 3; }), "max_bytes 必须在 4 到 262144 之间"},
      {with([](auto& r) { r.max_bytes = kMaxPageBytes + 1; }), "max_bytes 必须在 4 到 262144 之间"},
      {with([](auto& r) { r.offset = 0; }), "offset 和 limit 仅适用于目录"},
      {with([](auto& r) { r.limit = 10; }), "offset 和 limit 仅适用于目录"},
  };
  for (const auto& [request, text] : cases) {
    auto refused = read("text", request);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid) << text;
    EXPECT_EQ(refused.error().text(), text);
  }
  // Both range ends are accepted. The smallest page of 4 bytes is as long as the longest UTF-8
  // character, so it can hold any one of them.
  AgentPathRequest edges;
  edges.max_lines = kMaxPageLines;
  edges.max_bytes = kMinPageBytes;
  EXPECT_TRUE(read("text", edges));
}

TEST_F(TextPages, ACancelledReadFails) {
  std::stop_source source;
  // The stop is requested before the read begins, so even a tiny file gives a cancellation error
  // instead of a page.
  source.request_stop();
  auto cancelled = read("text", {}, source.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

TEST(SnapTextBoundary, MovesBackOnlyOutOfCharactersAndCrLf) {
  const std::string text = "a\r\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\x80";
  // positions: a0 CR1 LF2 C3 3 A9 4 E2 5 82 6 AC 7 F0 8 9F 9 98 10 80 11 z12 stray80 13
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 0}, {1, 1}, {2, 1},  {3, 3},  {4, 3},   {5, 5},   {6, 5},   {7, 5},
      {8, 8}, {9, 8}, {10, 8}, {11, 8}, {12, 12}, {13, 13}, {14, 14}, {99, 99},
  };
  for (const auto& [position, expected] : cases) EXPECT_EQ(snap_text_boundary(text, position), expected) << position;
  // A character cut off by the end of the bytes still counts as reaching past the position.
  EXPECT_EQ(snap_text_boundary("\xF0\x9F\x98", 2), 0u);
}

}  // namespace
}  // namespace vlm::file_reads
