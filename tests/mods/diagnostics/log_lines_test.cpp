/*
 * Feeds decoded text to LineSplitter and checks the numbered, length-limited lines that come out.
 * Complete lines are appended during push_all, and finish hands over a last line that has no
 * break. The splitter keeps its state between pushes, so a chunk may end anywhere, even between CR
 * and LF.
 */
#include "mods/diagnostics/log_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlm::diagnostics {
namespace {

std::vector<SplitLine> split(std::u32string_view text, std::size_t max_chars) {
  LineSplitter splitter(max_chars);
  std::vector<SplitLine> lines;
  splitter.push_all(text, lines);
  splitter.finish(lines);
  return lines;
}

TEST(LogLines, CrLfCrAndLfEndLines) {
  // CR LF counts as one break, while the two LFs after c leave an empty fourth line that still
  // takes a number.
  const auto lines = split(U"a\r\nb\rc\n\nd", 2048);
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string> texts = {"a", "b", "c", "", "d"};
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k].number, k + 1);
    EXPECT_EQ(lines[k].text, texts[k]);
    EXPECT_FALSE(lines[k].truncated);
  }
}

TEST(LogLines, TwoCarriageReturnsEndTwoLines) {
  const auto lines = split(U"a\r\rb", 2048);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[2].text, "b");
}

TEST(LogLines, LongLineIsCutAtTheCharacterLimit) {
  const std::u32string text(10'000, U'中');
  // All 10,000 characters form one line; 2,048 are kept, which is 6,144 bytes of UTF-8.
  const auto lines = split(text, 2048);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].truncated);
  // Characters, not bytes: 2,048 three-byte characters.
  EXPECT_EQ(lines[0].text.size(), 2048u * 3);
}

TEST(LogLines, LineRunsAcrossChunks) {
  LineSplitter splitter(2048);
  std::vector<SplitLine> lines;
  // The CR ends the line at once instead of waiting to see whether an LF follows.
  splitter.push_all(U"ab\r", lines);
  ASSERT_EQ(lines.size(), 1u);
  splitter.push_all(U"\ncd", lines);
  EXPECT_EQ(lines.size(), 1u);  // the LF after CR ends nothing more
  splitter.push_all(U"e\n", lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].number, 2u);
  EXPECT_EQ(lines[1].text, "cde");
}

TEST(LogLines, EmptyInputAndTrailingBreakGiveNoExtraLine) {
  EXPECT_TRUE(split(U"", 2048).empty());
  EXPECT_EQ(split(U"a\n", 2048).size(), 1u);
}

TEST(LogLines, ControlCharactersAreEscapedAndCountAgainstTheLimit) {
  struct Case {
    std::u32string input;
    std::size_t max_chars;
    std::string text;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {U"a\u0007b", 2048, "a\\u{7}b", false},
      {U"a\tb", 2048, "a\tb", false},
      {U"\u0085\u202e\u2069\u007f", 2048, "\\u{85}\\u{202e}\\u{2069}\\u{7f}", false},
      {U"\u001b[0m", 2048, "\\u{1b}[0m", false},
      {U"ab\u0007", 4, "ab\\u", true},
      {U"\u00e9\u4e2d", 2048, "\u00e9\u4e2d", false},
  };
  for (const auto& c : cases) {
    const auto lines = split(c.input, c.max_chars);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.text);
    EXPECT_EQ(lines[0].truncated, c.truncated) << c.text;
  }
}

TEST(LogLines, LogTextExtensions) {
  // The extension comes without its dot, is compared whole and ignores case.
  EXPECT_TRUE(is_log_text_extension("txt"));
  EXPECT_TRUE(is_log_text_extension("LoG"));
  EXPECT_FALSE(is_log_text_extension("logs"));
  EXPECT_FALSE(is_log_text_extension("ini"));
  EXPECT_FALSE(is_log_text_extension(""));
}

}  // namespace
}  // namespace vlm::diagnostics
