/*
 * Checks the read commands and the JSON around them: requests parsed from JSON values, folders and
 * files read from a temporary directory, and replies written back as text. The command tests pass
 * a resolver that either returns the path as given or refuses it, so path policy stays out of the
 * read results. Replies compared as raw strings pin key order and spacing, while replies parsed
 * first pin only their values. The writer tests fill result structs by hand and touch no files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "files/file_reads/file_commands.hpp"
#include "files/file_reads/read_records_json.hpp"

namespace vlm::file_reads {
namespace {

namespace fs = std::filesystem;

// Stands in for the path resolver and accepts whatever it gets, so a relative or missing path
// reaches the read itself.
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
  // Times are set once both entries exist, because creating or writing them would set the clock's
  // own time. Only the modified time is given: 1700000000 seconds is 2023-11-14T22:13:20 UTC, the
  // value expected in the reply.
  for (const char* name : {"d/x.txt", "d/Sub"}) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  auto reply = read_dir_command(as_given, {(dir / "d").string()});
  ASSERT_TRUE(reply) << reply.error().display();
  const std::string base = (dir / "d").string();
  struct stat sub {};
  ASSERT_EQ(::lstat((dir / "d/Sub").c_str(), &sub), 0);
  // The size of a folder depends on the filesystem, so the expected number is read from the entry
  // instead of being written down here.
  const auto size_of_sub = static_cast<std::uint64_t>(sub.st_size);
  // The whole reply is compared as text, which also fixes the order of the keys and puts the
  // folder ahead of the file.
  EXPECT_EQ(*reply, R"([{"name":"Sub","path":")" + base + R"(/Sub","is_dir":true,"size":)" + std::to_string(size_of_sub) +
                        R"(,"modified":"2023-11-14T22:13:20+00:00"},{"name":"x.txt","path":")" + base +
                        R"(/x.txt","is_dir":false,"size":3,"modified":"2023-11-14T22:13:20+00:00"}])");
}

// Reads one page and parses it. EXPECT is used because ASSERT cannot return from a function with a
// result; a failed read is recorded and gives a null value instead of parsing a reply that is not
// there.
nlohmann::json page_of(const std::string& path, std::uint64_t offset, std::uint64_t limit = kMaxPageEntries) {
  auto reply = read_dir_page_command(as_given, {path, offset, limit}, {});
  EXPECT_TRUE(reply) << reply.error().display();
  return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
}

// A folder one entry past a whole page: the first page says there is more and how much, and the
// page after it holds the last entry; folders come first across the pages.
TEST(ReadDirPageCommand, ReadsAFolderPastItsFirstPageToTheLastEntry) {
  testing::TempDir dir;
  fs::create_directory(dir / "big");
  // The zero padding makes byte order equal to number order, f00000.dds to f01999.dds. The
  // folder's name would sort after all of them, so finding it first proves that folders are placed
  // ahead of files.
  for (int i = 0; i < 2000; ++i) testing::write_file(dir / "big" / fmt::format("f{:05}.dds", i), "");
  fs::create_directory(dir / "big/zz-folder");

  const nlohmann::json first = page_of((dir / "big").string(), 0);
  EXPECT_EQ(first["path"], (dir / "big").string());
  EXPECT_EQ(first["total"], 2001);
  ASSERT_EQ(first["entries"].size(), 2000u);
  EXPECT_EQ(first["entries"][0]["name"], "zz-folder");
  EXPECT_EQ(first["entries"][0]["is_dir"], true);
  // The folder takes index 0, so file number n sits at index n + 1 and the last slot of the page,
  // 1999, holds f01998.dds.
  EXPECT_EQ(first["entries"][1999]["name"], "f01998.dds");
  EXPECT_EQ(first["next_offset"], 2000);

  // The offset counts entries, not bytes, and is taken from the reply as a caller would do it: 0 +
  // 2000 leaves just the entry at index 2000.
  const nlohmann::json last = page_of((dir / "big").string(), first["next_offset"].get<std::uint64_t>());
  EXPECT_EQ(last["total"], 2001);
  ASSERT_EQ(last["entries"].size(), 1u);
  EXPECT_EQ(last["entries"][0]["name"], "f01999.dds");
  EXPECT_EQ(last["entries"][0]["path"], (dir / "big/f01999.dds").string());
  // On the last page the key is absent, not null, so its presence alone tells a caller to go on.
  EXPECT_FALSE(last.contains("next_offset"));

  // A page may start anywhere: index 1990 holds f01989.dds because of the folder in front, and
  // 1990 + 5 gives the next offset 1995.
  const nlohmann::json small = page_of((dir / "big").string(), 1990, 5);
  EXPECT_EQ(small["entries"].size(), 5u);
  EXPECT_EQ(small["entries"][0]["name"], "f01989.dds");
  EXPECT_EQ(small["next_offset"], 1995);
}

TEST(ReadDirPageCommand, GivesAnEmptyPageWhereThereIsNoFolderToList) {
  testing::TempDir dir;
  testing::write_file(dir / "file.txt", "x");
  // A file, a missing path and a relative path all succeed with zero entries, and the path comes
  // back as it was asked for.
  for (const std::string& path : {(dir / "file.txt").string(), (dir / "missing").string(), std::string("relative")}) {
    EXPECT_EQ(page_of(path, 0).dump(),
              nlohmann::json({{"path", path}, {"entries", nlohmann::json::array()}, {"total", 0}}).dump())
        << path;
  }
  // The directory holds only file.txt. An offset past the end is no error either, and the total
  // still reports the one entry.
  const nlohmann::json beyond = page_of(dir.path().string(), 50);
  EXPECT_EQ(beyond["total"], 1);
  EXPECT_TRUE(beyond["entries"].empty());
}

TEST(ReadDirPageCommand, RefusesALimitOutsideAPage) {
  testing::TempDir dir;
  // The values just outside both ends of the range, 0 and 2001, are refused instead of being
  // clamped to the nearest limit.
  for (std::uint64_t limit : {std::uint64_t{0}, kMaxPageEntries + 1}) {
    auto reply = read_dir_page_command(as_given, {dir.path().string(), 0, limit}, {});
    ASSERT_FALSE(reply) << limit;
    EXPECT_EQ(reply.error(), AppError::invalid("目录 limit 必须在 1 到 2000 之间"));
  }
}

TEST(FileCommands, ReturnTheResolverErrorUnchanged) {
  const ReadablePathResolver refusing = [](std::string_view) -> Result<std::string> {
    return fail(AppError::denied("凭据目录和 .env 不可通过文件或 Agent 工具访问"));
  };
  // These two commands share one signature and can be called through a pointer; the paged one
  // takes a further argument and is checked separately below.
  for (auto command : {&read_file_command, &read_dir_command}) {
    auto reply = command(refusing, {"/anything"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), AppError::denied("凭据目录和 .env 不可通过文件或 Agent 工具访问"));
  }
  // The refusal has to win over the empty page that a path without a folder gets, or a denied path
  // would look like an empty folder.
  auto page = read_dir_page_command(refusing, {"/anything"}, {});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), AppError::denied("凭据目录和 .env 不可通过文件或 Agent 工具访问"));
}

TEST(WriteAgentPathRead, WritesThePagingKeysTogetherOrNotAtAll) {
  TextPage plain;
  plain.lines = {{1, "a"}};
  EXPECT_EQ(write_agent_path_read(plain), R"({"lines":[{"line":1,"text":"a"}],"truncated":false})");

  TextPage paged = plain;
  // The flag alone decides whether the paging keys are written. Once it is set they all appear,
  // and a next offset without a value is written as null instead of being left out.
  paged.paging_shown = true;
  paged.byte_offset = 0;
  paged.end_byte_offset = 1;
  EXPECT_EQ(write_agent_path_read(paged),
            R"({"lines":[{"line":1,"text":"a"}],"truncated":false,"byte_offset":0,"end_byte_offset":1,)"
            R"("next_byte_offset":null,"starts_mid_line":false,"ends_mid_line":false})");
  paged.truncated = true;
  // The end offset is exclusive: the page covers byte 0 only, so the next page starts at 1, the
  // same number as the end.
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
  // Unlike the text form, the directory form leaves out next_offset when it has no value.
  EXPECT_EQ(write_agent_path_read(listing),
            R"({"kind":"directory","path":"/g","entries":[{"name":"a","path":"/g/a","is_dir":true}],"truncated":false})");
  listing.truncated = true;
  listing.next_offset = 1;
  EXPECT_EQ(
      write_agent_path_read(listing),
      R"({"kind":"directory","path":"/g","entries":[{"name":"a","path":"/g/a","is_dir":true}],"truncated":true,"next_offset":1})");

  AgentDirectoryPage page;
  page.path = "/g";
  // A single directory page carries no "kind" key, while the listing above starts with it.
  EXPECT_EQ(write_agent_directory_page(page), R"({"path":"/g","entries":[],"truncated":false})");
}

TEST(ReadRequests, SkipUnknownKeysAndTellGivenFromAbsent) {
  auto request = agent_path_request_from_value(
      nlohmann::json::parse(R"({"path":"/x","byte_offset":0,"max_bytes":16,"note":"ignored"})"));
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(request->path, "/x");
  // A given zero must stay distinct from an absent field: comparing the optional with 0 holds only
  // when it has a value, and the checks on start_line and offset below hold only when they have
  // none.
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
  // A negative offset is refused, not wrapped round to a huge unsigned number.
  EXPECT_FALSE(agent_path_request_from_value(nlohmann::json::parse(R"({"path":"/x","byte_offset":-1})")));
}

}  // namespace
}  // namespace vlm::file_reads
