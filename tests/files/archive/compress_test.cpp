// Archive creation: the checks before 7-Zip runs, the budget walk, and the handling of 7-Zip's
// result (an exit status, an empty archive).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_test_support.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/compress.hpp"
#include "files/archive/seven_zip.hpp"

namespace vlm::archive {
namespace {

using testing::outcome_text;

// Gives each test its own source tree with one file and an empty output folder, so whatever is
// found in "out" afterwards came from that test.
class Compress : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm::testing::write_file(dir_ / "src/Mod/a.txt", "a");
    std::filesystem::create_directories(dir_ / "out");
  }
  // The program override outlives the fixture object, so it is dropped here or later tests would
  // run a script whose folder is gone.
  void TearDown() override { set_seven_zip_program_for_tests(std::nullopt); }
  // A stand-in 7-Zip that runs `body` as a shell script.
  void fake(const std::string& body) {
    const auto script = dir_ / "fake-7zz";
    vlm::testing::write_file(script, "#!/bin/sh\n" + body);
    ::chmod(script.c_str(), 0755);
    set_seven_zip_program_for_tests(script.string());
  }
  // Counts direct children of "out", files and folders alike, so a leftover working folder shows
  // up as well as a leftover archive.
  std::size_t entries_in_out() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_ / "out"), {}));
  }
  vlm::testing::TempDir dir_;
};

// The format name is case-sensitive, so "ZIP" is refused. Overlap is tested in both directions,
// output inside source and source inside output, and the second pair differs in case ("MOD" and
// "mod"), so the comparison folds it.
TEST_F(Compress, ChecksBeforeAnythingIsWritten) {
  const auto src = dir_ / "src/Mod";
  EXPECT_EQ(outcome_text(compress_with_7zip(src, dir_ / "out/p.zip", "ZIP")), "压缩格式只能是 zip 或 7z");
  EXPECT_EQ(outcome_text(compress_with_7zip(src, src / "inner.zip", "zip")), "压缩快照与输出路径不能重叠");
  EXPECT_EQ(outcome_text(compress_with_7zip(dir_ / "src/MOD/sub", dir_ / "src/mod", "zip")), "压缩快照与输出路径不能重叠");
  vlm::testing::write_file(dir_ / "out/exists.zip", "x");
  EXPECT_EQ(outcome_text(compress_with_7zip(src, dir_ / "out/exists.zip", "zip")), "压缩输出对象已存在");
  std::filesystem::create_directories(dir_ / "out/folder.7z");
  EXPECT_EQ(outcome_text(compress_with_7zip(src, dir_ / "out/folder.7z", "7z")), "压缩输出对象已存在");
  EXPECT_EQ(outcome_text(compress_with_7zip(dir_ / "src/missing", dir_ / "out/p.zip", "zip")),
            "目录不存在或不是普通目录: " + (dir_ / "src/missing").string());
  // These two are the file and the folder made above; the refused calls added nothing.
  EXPECT_EQ(entries_in_out(), 2u);
}

// The link sits two folders below the source, so a check of the top level alone would miss it.
TEST_F(Compress, LinksInTheSourceAreRefused) {
  std::filesystem::create_directories(dir_ / "src/Mod/deep/er");
  std::filesystem::create_symlink("/etc", dir_ / "src/Mod/deep/er/link");
  EXPECT_EQ(outcome_text(compress_with_7zip(dir_ / "src/Mod", dir_ / "out/p.zip", "zip")), "事务快照包含链接或特殊文件");
}

TEST_F(Compress, BudgetCountsEntriesAndEstimatesMetadata) {
  vlm::testing::TempDir empty_parent;
  std::filesystem::create_directories(empty_parent / "Empty");
  auto need = check_compress_budget(empty_parent / "Empty", "Empty");
  ASSERT_TRUE(need);
  // The name "Empty" has five bytes: 15 + 192 + 65,536 = 65,743.
  EXPECT_EQ(*need, 3u * 5 + 192 + 65'536);
  vlm::testing::write_file(empty_parent / "Data/f.bin", std::string(5000, 'x'));
  auto with_file = check_compress_budget(empty_parent / "Data", "Data");
  ASSERT_TRUE(with_file);
  // The folder "Data" and the file "Data/f.bin" are charged by path length, 4 and 10 bytes: 5000 +
  // 100 + 204 + 222 + 65,536 = 71,062.
  EXPECT_EQ(*with_file, 5000u + 100 + (3 * 4 + 192) + (3 * 10 + 192) + 65'536);
}

TEST_F(Compress, TooManyEntriesAreRefused) {
  const auto many = dir_ / "many";
  std::filesystem::create_directories(many);
  for (int d = 0; d < 100; ++d) {
    const auto sub = many / ("d" + std::to_string(d));
    std::filesystem::create_directories(sub);
    for (int f = 0; f < 999; ++f) {
      const auto p = sub / std::to_string(f);
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
      ::close(fd);
    }
  }
  // 100 folders + 99,900 files = 100,000 entries: one more than the budget allows.
  EXPECT_EQ(outcome_text(check_compress_budget(many, "many")), "目录条目数量超过压缩预算");
  // One file fewer leaves 99,999 entries, which pass, so the limit is pinned from both sides. The
  // files are empty and add no data size.
  std::filesystem::remove(many / "d0/0");
  EXPECT_TRUE(check_compress_budget(many, "many"));
}

TEST_F(Compress, ExitStatusTwoLeavesNothingBehind) {
  fake("exit 2\n");
  EXPECT_EQ(outcome_text(compress_with_7zip(dir_ / "src/Mod", dir_ / "out/p.zip", "zip")), "7-Zip 压缩失败: exit code: 2");
  EXPECT_EQ(entries_in_out(), 0u);
}

// The loop shifts each argument through "last" into "prev", so for "x y z" it ends with prev=y,
// the archive path. The exit status is 0, so the refusal comes from the empty file and not from
// the status.
TEST_F(Compress, AnEmptyArchiveIsRefusedAndRemoved) {
  // The stand-in creates the archive it was asked for (the next-to-last argument), empty.
  fake("for a; do prev=$last; last=$a; done\n: > \"$prev\"\n");
  EXPECT_EQ(outcome_text(compress_with_7zip(dir_ / "src/Mod", dir_ / "out/p.7z", "7z")), "7-Zip 生成了空归档");
  EXPECT_EQ(entries_in_out(), 0u);
}

TEST_F(Compress, CommandLineAndARelativeSource) {
  fake("printf '%s\\n' \"$PWD\" \"$@\" > '" + (dir_ / "args").string() +
       "'\nfor a; do prev=$last; last=$a; done\necho data > \"$prev\"\n");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "src");
  auto r = compress_with_7zip("Mod", dir_ / "out/p.zip", "zip");
  // The working folder belongs to the whole process, so it is restored before the first assertion
  // can leave the test.
  std::filesystem::current_path(old);
  ASSERT_TRUE(r) << r.error().debug();
  const std::string args = vlm::testing::read_file(dir_ / "args");
  // The first line is the script's working folder: 7-Zip runs in the parent of the source and gets
  // "./Mod", which keeps the parent's path out of the arguments.
  EXPECT_TRUE(args.starts_with((dir_ / "src").string() + "\na\n-tzip\n-mx=1\n-bd\n-y\n-r\n--\n")) << args;
  EXPECT_TRUE(args.ends_with("/payload.zip\n./Mod\n")) << args;
  EXPECT_EQ(vlm::testing::read_file(dir_ / "out/p.zip"), "data\n");
  // The script wrote to "payload.zip", yet just "p.zip" remains in the output folder.
  EXPECT_EQ(entries_in_out(), 1u);
}

}  // namespace
}  // namespace vlm::archive
