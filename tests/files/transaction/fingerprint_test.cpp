// Fingerprints of files and folders: the exact listing a folder's digest is taken over, its
// order, and the refusal of links and protected names.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "files/transaction/fingerprint.hpp"
#include "records/file_plan.hpp"

namespace vlm::transaction {
namespace {

namespace fs = std::filesystem;
using vlm::testing::TempDir;
using vlm::testing::write_file;

records::Fingerprint scan(const fs::path& path, bool protect = false) {
  auto fingerprint = scan_source_tree(path.native(), protect);
  EXPECT_TRUE(fingerprint) << fingerprint.error().display();
  EXPECT_TRUE(fingerprint && *fingerprint);
  return **fingerprint;
}

TEST(ScanSourceTree, AFileIsItsSizeAndDigestAndNothingThereIsNone) {
  TempDir temp;
  write_file(temp / "a.txt", "abc");
  const auto file = scan(temp / "a.txt");
  EXPECT_EQ(file, (records::Fingerprint{"file", 3, util::sha256_hex_of_reader_range("abc")}));
  auto missing = scan_source_tree((temp / "missing").native(), false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(check_fingerprint_unchanged((temp / "missing").native(), std::nullopt));
  EXPECT_EQ(check_fingerprint_unchanged((temp / "a.txt").native(), std::nullopt).error().text(),
            "事务文件内容已变化: " + (temp / "a.txt").native());
}

TEST(ScanSourceTree, AnEmptyFolderHasTheDigestOfNoBytes) {
  TempDir temp;
  fs::create_directories(temp / "empty");
  EXPECT_EQ(scan(temp / "empty"), (records::Fingerprint{"dir", 0, std::string(records::kEmptySha256)}));
}

TEST(ScanSourceTree, AFolderHoldingOnlyAnEmptySubfolderHashesExactlyItsOneRecord) {
  TempDir temp;
  fs::create_directories(temp / "top/b");
  EXPECT_EQ(scan(temp / "top").sha256, util::sha256_hex_of_reader_range(R"(["b",{"kind":"dir","size":0,"sha256":""}])"));
}

TEST(ScanSourceTree, EntriesAreOrderedComponentByComponentWithBackslashes) {
  TempDir temp;
  write_file(temp / "top/a/b", "1");
  write_file(temp / "top/a b", "22");
  const auto one = util::sha256_hex_of_reader_range("1");
  const auto two = util::sha256_hex_of_reader_range("22");
  const std::string listing = R"(["a",{"kind":"dir","size":0,"sha256":""}])"
                              R"(["a\\b",{"kind":"file","size":1,"sha256":")" + one + R"("}])"
                              R"(["a b",{"kind":"file","size":2,"sha256":")" + two + R"("}])";
  const auto top = scan(temp / "top");
  EXPECT_EQ(top.sha256, util::sha256_hex_of_reader_range(listing));
  EXPECT_EQ(top.size, 3u);
}

TEST(ScanSourceTree, TheFolderNameDoesNotCountButInnerNamesDo) {
  TempDir temp;
  write_file(temp / "one/x.txt", "same");
  write_file(temp / "two/x.txt", "same");
  write_file(temp / "three/y.txt", "same");
  EXPECT_EQ(scan(temp / "one"), scan(temp / "two"));
  EXPECT_NE(scan(temp / "one").sha256, scan(temp / "three").sha256);
  EXPECT_EQ(scan(temp / "one").size, scan(temp / "three").size);
}

TEST(ScanSourceTree, ProtectedNamesAreRefusedOnlyWhenAskedFor) {
  TempDir temp;
  write_file(temp / "top/.ENV.local", "KEY=1");
  EXPECT_TRUE(scan_source_tree((temp / "top").native(), false));
  auto refused = scan_source_tree((temp / "top").native(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "目录含受保护的 .env 文件或事务保留目录");
}

TEST(ScanSourceTree, LinksAreRefusedAndNamed) {
  TempDir temp;
  write_file(temp / "top/real", "r");
  fs::create_directory_symlink(temp.path(), temp / "top/z-link");
  fs::create_symlink(temp / "top/real", temp / "link");
  auto inside = scan_source_tree((temp / "top").native(), false);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(inside.error().text(), "目录包含链接或特殊文件: " + (temp / "top/z-link").native());
  auto itself = scan_source_tree((temp / "link").native(), false);
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().text(), "不支持链接或特殊文件: " + (temp / "link").native());
}

}  // namespace
}  // namespace vlm::transaction
