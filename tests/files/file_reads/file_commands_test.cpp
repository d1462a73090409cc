#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "files/file_reads/file_commands.hpp"
#include "files/file_reads/read_records_json.hpp"

namespace vlm::file_reads {
namespace {

namespace fs = std::filesystem;

Result<std::string> as_given(std::string_view path) { return std::string(path); }

TEST(ReadFileCommand, AnswersTheLinesOfAFile) {
  testing::TempDir dir;
  testing::write_file(dir / "f.txt", "a\r\nb\nc");
  auto reply = read_file_command(as_given, {(dir / "f.txt").string()});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, R"({"lines":[{"line":1,"text":"a"},{"line":2,"text":"b"},{"line":3,"text":"c"}],"truncated":false})");
}

TEST(ReadDirCommand, AnswersTheEntriesWithTheirMetadata) {
  testing::TempDir dir;
  testing::write_file(dir / "d/x.txt", "123");
  fs::create_directory(dir / "d/Sub");
  for (const char* name : {"d/x.txt", "d/Sub"}) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  auto reply = read_dir_command(as_given, {(dir / "d").string()});
  ASSERT_TRUE(reply) << reply.error().display();
  const std::string base = (dir / "d").string();
  struct stat sub {};
  ASSERT_EQ(::lstat((dir / "d/Sub").c_str(), &sub), 0);
  const auto size_of_sub = static_cast<std::uint64_t>(sub.st_size);
  EXPECT_EQ(*reply, R"([{"name":"Sub","path":")" + base + R"(/Sub","is_dir":true,"size":)" + std::to_string(size_of_sub) +
                        R"(,"modified":"2023-11-14T22:13:20+00:00"},{"name":"x.txt","path":")" + base +
                        R"(/x.txt","is_dir":false,"size":3,"modified":"2023-11-14T22:13:20+00:00"}])");
}

TEST(FileCommands, ReturnTheResolverErrorUnchanged) {
  const ReadablePathResolver refusing = [](std::string_view) -> Result<std::string> {
    return fail(AppError::denied("凭据目录和 .env 不可通过文件或 Agent 工具访问"));
  };
  for (auto command : {&read_file_command, &read_dir_command}) {
    auto reply = command(refusing, {"/anything"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), AppError::denied("凭据目录和 .env 不可通过文件或 Agent 工具访问"));
  }
}

TEST(WriteAgentPathRead, WritesThePagingKeysTogetherOrNotAtAll) {
  TextPage plain;
  plain.lines = {{1, "a"}};
  EXPECT_EQ(write_agent_path_read(plain), R"({"lines":[{"line":1,"text":"a"}],"truncated":false})");

  TextPage paged = plain;
  paged.paging_shown = true;
  paged.byte_offset = 0;
  paged.end_byte_offset = 1;
  EXPECT_EQ(write_agent_path_read(paged),
            R"({"lines":[{"line":1,"text":"a"}],"truncated":false,"byte_offset":0,"end_byte_offset":1,)"
            R"("next_byte_offset":null,"starts_mid_line":false,"ends_mid_line":false})");
  paged.truncated = true;
  paged.next_byte_offset = 1;
  paged.ends_mid_line = true;
  EXPECT_EQ(write_agent_path_read(paged),
            R"({"lines":[{"line":1,"text":"a"}],"truncated":true,"byte_offset":0,"end_byte_offset":1,)"
            R"("next_byte_offset":1,"starts_mid_line":false,"ends_mid_line":true})");
}

TEST(WriteAgentPathRead, WritesTheDirectoryFormWithItsKindFirst) {
  AgentDirectoryListing listing;
  listing.path = "/g";
  listing.entries = {{"a", "/g/a", true}};
  EXPECT_EQ(write_agent_path_read(listing),
            R"({"kind":"directory","path":"/g","entries":[{"name":"a","path":"/g/a","is_dir":true}],"truncated":false})");
  listing.truncated = true;
  listing.next_offset = 1;
  EXPECT_EQ(
      write_agent_path_read(listing),
      R"({"kind":"directory","path":"/g","entries":[{"name":"a","path":"/g/a","is_dir":true}],"truncated":true,"next_offset":1})");

  AgentDirectoryPage page;
  page.path = "/g";
  EXPECT_EQ(write_agent_directory_page(page), R"({"path":"/g","entries":[],"truncated":false})");
}

TEST(ReadRequests, SkipUnknownKeysAndTellGivenFromAbsent) {
  auto request = agent_path_request_from_value(
      nlohmann::json::parse(R"({"path":"/x","byte_offset":0,"max_bytes":16,"note":"ignored"})"));
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(request->path, "/x");
  EXPECT_EQ(request->byte_offset, 0u);
  EXPECT_EQ(request->max_bytes, 16u);
  EXPECT_FALSE(request->start_line);
  EXPECT_FALSE(request->offset);

  auto directory = agent_directory_request_from_value(nlohmann::json::parse(R"({"path":"/x","limit":5})"));
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->limit, 5u);
  EXPECT_FALSE(directory->offset);

  auto args = read_path_args_from_value(nlohmann::json::parse(R"({"path":"/x","other":1})"));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->path, "/x");

  auto missing = read_path_args_from_value(nlohmann::json::parse(R"({"other":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Json);
  EXPECT_EQ(missing.error().text(), "missing field `path`");
  EXPECT_FALSE(agent_path_request_from_value(nlohmann::json::parse(R"({"path":"/x","byte_offset":-1})")));
}

}  // namespace
}  // namespace vlm::file_reads
