/*
 * Runs the plain, unpaged reads of text files and folders against real entries in a temporary
 * directory, using a resolver that returns each path as given. The tests pin how lines are split,
 * where a read stops, and how names are sorted before a long listing is cut. They also separate
 * the inputs that give an error from those that give an empty result: a path that is itself a link
 * is refused in both kinds of read, while listing a file or a missing path succeeds with nothing
 * in it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/temp_dir.hpp"
#include "files/file_reads/readable_reads.hpp"

namespace vlm::file_reads {
namespace {

namespace fs = std::filesystem;

Result<std::string> as_given(std::string_view path) { return std::string(path); }

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and the names can repeat between tests.
class PlainReads : public ::testing::Test {
 protected:
  std::string at(std::string_view relative) const { return (dir_.path() / relative).string(); }
  testing::TempDir dir_;
};

// Line n holds the number n, so a line's text shows whether it was numbered correctly. Each line
// ends in LF, and that last LF must not count as the start of another line.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST_F(PlainReads, ReadFileSplitsLinesOnLfAndDropsTheCr) {
  testing::write_file(dir_ / "f.txt", "a\r\nb\nc");
  auto read = read_text_file_lines(as_given, at("f.txt"));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->lines, (std::vector<TextLine>{{1, "a"}, {2, "b"}, {3, "c"}}));
  EXPECT_FALSE(read->truncated);
}

TEST_F(PlainReads, ReadFileStopsAt2000LinesAnd262144Bytes) {
  testing::write_file(dir_ / "2000.txt", numbered_lines(2000));
  testing::write_file(dir_ / "2001.txt", numbered_lines(2001));
  // Has no line end at all, so only the byte limit can stop this read: 262144 of the 300000 bytes
  // come back as one line.
  testing::write_file(dir_ / "big.txt", std::string(300000, 'x'));
  auto exact = read_text_file_lines(as_given, at("2000.txt"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->lines.size(), 2000u);
  EXPECT_FALSE(exact->truncated);
  auto more = read_text_file_lines(as_given, at("2001.txt"));
  ASSERT_TRUE(more);
  EXPECT_EQ(more->lines.size(), 2000u);
  EXPECT_EQ(more->lines.back(), (TextLine{2000, "2000"}));
  EXPECT_TRUE(more->truncated);
  auto big = read_text_file_lines(as_given, at("big.txt"));
  ASSERT_TRUE(big);
  ASSERT_EQ(big->lines.size(), 1u);
  EXPECT_EQ(big->lines[0].text.size(), 262144u);
  EXPECT_TRUE(big->truncated);
}

TEST_F(PlainReads, ReadFileRefusesBinaryFoldersAndLinks) {
  // The length is passed because a string built from the literal alone would end at the NUL and
  // hold just "ab".
  testing::write_file(dir_ / "bin", std::string("ab\0cd", 5));
  fs::create_directory(dir_ / "folder");
  // The link points at the binary file, so the error text shows which check answered: the link is
  // refused as a link, not for the content behind it.
  fs::create_symlink(dir_ / "bin", dir_ / "link");
  auto binary = read_text_file_lines(as_given, at("bin"));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().text(), "此文件是二进制内容，不能作为文本读取");
  auto folder = read_text_file_lines(as_given, at("folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::Io);
  auto link = read_text_file_lines(as_given, at("link"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "Windows 路径包含重解析点");
}

TEST_F(PlainReads, ReadDirGivesTheFirst2000NamesInByteOrder) {
  fs::create_directory(dir_ / "big");
  // Files are created from the highest number down, n12499 to n10000, all with names of equal
  // length. Getting n10000 to n11999 therefore means the names were sorted before the listing was
  // cut to 2000, not taken in creation order.
  for (int i = 2499; i >= 0; --i) std::ofstream(dir_ / "big" / ("n" + std::to_string(10000 + i)));
  auto listed = list_readable_directory(as_given, at("big"));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2000u);
  EXPECT_EQ(listed->front().name, "n10000");
  EXPECT_EQ(listed->back().name, "n11999");
  EXPECT_EQ(listed->front().path, at("big/n10000"));
}

TEST_F(PlainReads, ReadDirOfAnEmptyFolderAFileOrNothingIsEmpty) {
  fs::create_directory(dir_ / "empty");
  testing::write_file(dir_ / "file.txt", "x");
  // The three cases share one outcome, a success with no entries, so a caller cannot tell them
  // apart by the result.
  for (const char* relative : {"empty", "file.txt", "missing"}) {
    auto listed = list_readable_directory(as_given, at(relative));
    ASSERT_TRUE(listed) << relative << ": " << listed.error().display();
    EXPECT_TRUE(listed->empty()) << relative;
  }
}

TEST_F(PlainReads, ReadDirDoesNotFollowALinkOutOfTheFolder) {
  fs::create_directories(dir_ / "outside");
  testing::write_file(dir_ / "outside/secret.txt", "s");
  fs::create_directories(dir_ / "game");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "game/link");
  // The link itself is the folder asked for. It must give an error, not the empty list that a
  // plain file or a missing path gets, and nothing of the target's names may come back.
  auto listed = list_readable_directory(as_given, at("game/link"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "Windows 路径包含重解析点");
}

}  // namespace
}  // namespace vlm::file_reads
