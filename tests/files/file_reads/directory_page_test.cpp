#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fakes/temp_dir.hpp"
#include "files/file_reads/directory_entries.hpp"
#include "files/file_reads/readable_reads.hpp"

namespace vlm::file_reads {
namespace {

namespace fs = std::filesystem;

Result<std::string> as_given(std::string_view path) { return std::string(path); }

class DirectoryPages : public ::testing::Test {
 protected:
  std::string at(std::string_view relative) const { return (dir_.path() / relative).string(); }

  void fill(std::string_view folder, int count) {
    fs::create_directories(dir_ / folder);
    for (int i = 0; i < count; ++i) {
      std::ofstream(dir_ / folder / fmt_name(i));
    }
  }
  static std::string fmt_name(int i) {
    std::string name = std::to_string(i);
    return std::string(5 - name.size(), '0') + name;
  }

  testing::TempDir dir_;
};

TEST_F(DirectoryPages, PagesThroughALargeFolder) {
  fill("big", 2500);
  auto first = read_dir_page(as_given, {at("big"), std::nullopt, std::nullopt}, {});
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->entries.size(), 2000u);
  EXPECT_EQ(first->entries.front().name, "00000");
  EXPECT_EQ(first->entries.back().name, "01999");
  EXPECT_TRUE(first->truncated);
  EXPECT_EQ(first->next_offset, 2000u);
  EXPECT_EQ(first->path, at("big"));

  auto second = read_dir_page(as_given, {at("big"), first->next_offset, std::nullopt}, {});
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ(second->entries.size(), 500u);
  EXPECT_EQ(second->entries.front().name, "02000");
  EXPECT_FALSE(second->truncated);
  EXPECT_FALSE(second->next_offset);

  auto beyond = read_dir_page(as_given, {at("big"), 9000, 10}, {});
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->entries.empty());
  EXPECT_FALSE(beyond->truncated);

  auto huge_offset = read_dir_page(as_given, {at("big"), UINT64_MAX, 2000}, {});
  ASSERT_TRUE(huge_offset);
  EXPECT_TRUE(huge_offset->entries.empty());
}

TEST_F(DirectoryPages, OrdersByNameBytesUpperCaseFirst) {
  fs::create_directories(dir_ / "abc");
  for (const char* name : {"b", "C", "a"}) std::ofstream(dir_ / "abc" / name);
  AgentPathRequest request;
  request.path = at("abc");
  auto read = read_agent_path(as_given, request, {});
  ASSERT_TRUE(read) << read.error().display();
  const auto& listing = std::get<AgentDirectoryListing>(*read);
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_EQ(listing.entries[0].path, at("abc/C"));
  EXPECT_FALSE(listing.truncated);
}

TEST_F(DirectoryPages, EntryInfoCarriesMetadataReadWithoutFollowingLinks) {
  fs::create_directories(dir_ / "info/sub");
  testing::write_file(dir_ / "info/file.txt", "12345");
  fs::create_directory_symlink(dir_ / "info/sub", dir_ / "info/link");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("info/file.txt").c_str(), times, 0), 0);
  auto page = read_dir_page(as_given, {at("info"), std::nullopt, std::nullopt}, {});
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->entries[0].name, "file.txt");
  EXPECT_EQ(page->entries[0].size, 5u);
  EXPECT_EQ(page->entries[0].modified, "2023-11-14T22:13:20.500+00:00");
  EXPECT_FALSE(page->entries[0].is_dir);
  EXPECT_EQ(page->entries[1].name, "link");
  EXPECT_FALSE(page->entries[1].is_dir);
  EXPECT_EQ(page->entries[2].name, "sub");
  EXPECT_TRUE(page->entries[2].is_dir);
}

TEST_F(DirectoryPages, RefusesWrongKeysLimitsAndNonDirectories) {
  fill("d", 1);
  testing::write_file(dir_ / "file.txt", "x");
  fs::create_directory_symlink(dir_ / "d", dir_ / "link");

  AgentPathRequest text_keys;
  text_keys.path = at("d");
  text_keys.max_lines = 5;
  auto refused = read_agent_path(as_given, text_keys, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "文本分页参数不能用于目录");

  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{2001}}) {
    auto bad = read_dir_page(as_given, {at("d"), std::nullopt, limit}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "目录 limit 必须在 1 到 2000 之间");
  }
  for (const char* relative : {"file.txt", "link"}) {
    auto not_dir = read_dir_page(as_given, {at(relative), std::nullopt, std::nullopt}, {});
    ASSERT_FALSE(not_dir) << relative;
    EXPECT_EQ(not_dir.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(not_dir.error().text(), "路径不是目录") << relative;
  }
  // A link named as a file is refused by the safe open, not followed.
  AgentPathRequest through_link;
  through_link.path = at("link");
  auto linked = read_agent_path(as_given, through_link, {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "Windows 路径包含重解析点");
}

TEST_F(DirectoryPages, ACancelledListingFails) {
  fill("d", 3);
  std::stop_source source;
  source.request_stop();
  auto cancelled = read_dir_page(as_given, {at("d"), std::nullopt, std::nullopt}, source.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

TEST_F(DirectoryPages, ResolverErrorsComeBackUnchanged) {
  const ReadablePathResolver refusing = [](std::string_view) -> Result<std::string> {
    return fail(AppError::denied("凭据目录和 .env 不可通过文件或 Agent 工具访问"));
  };
  auto page = read_dir_page(refusing, {at("x"), std::nullopt, std::nullopt}, {});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), AppError::denied("凭据目录和 .env 不可通过文件或 Agent 工具访问"));
}

TEST_F(DirectoryPages, ListingARelativePathGivesNothingEvenWhereTheWorkingFolderHasIt) {
  fill("rel", 3);
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto relative = list_directory_entries("rel", 10);
  fs::current_path(before);
  ASSERT_TRUE(relative) << relative.error().display();
  EXPECT_TRUE(relative->empty());
  auto absolute = list_directory_entries(at("rel"), 2);
  ASSERT_TRUE(absolute) << absolute.error().display();
  ASSERT_EQ(absolute->size(), 2u);
  EXPECT_EQ(absolute->front().name, "00000");
}

TEST(FormatModifiedTime, WritesUtcWithAFractionOfThreeSixOrNineDigits) {
  EXPECT_EQ(format_modified_time(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_modified_time(1700000000, 120000000), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(format_modified_time(1700000000, 120500000), "2023-11-14T22:13:20.120500+00:00");
  EXPECT_EQ(format_modified_time(1700000000, 1), "2023-11-14T22:13:20.000000001+00:00");
}

}  // namespace
}  // namespace vlm::file_reads
