/*
 * Covers directory listing at two levels. The DirListing cases open real folders by path plus a
 * recorded identity and read entries until the end marker; the ParseDirRecords cases feed
 * hand-built bytes to the record parser, so malformed input can be tried that a real kernel would
 * not deliver.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "core/platform/dir_read.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "open_modes.hpp"

namespace vlm::safe_fs {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link yields its own identity and not that of its target. The check is an EXPECT
// because ASSERT macros cannot be used in a function that returns a value.
platform::FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return platform::FileIdentity::from_stat(st);
}

class DirListing : public SafeFsTest {
 protected:
  // Drains a listing into a map from name to is_dir. The identity is taken just before opening, so
  // the verification is expected to pass here. A name delivered twice makes emplace fail and is
  // reported as a test failure.
  Result<std::map<std::string, bool>> list_all(const std::string& path) {
    auto listing = open_verified_dir_listing(path, identity_of(path));
    if (!listing) return fail(listing.error());
    std::map<std::string, bool> seen;
    while (true) {
      auto entry = read_dir_batch(listing->reader);
      if (!entry) return fail(entry.error());
      // Two layers must be told apart: a failed result is an error, while a successful result
      // holding nothing is the end of the listing.
      if (!*entry) return seen;
      EXPECT_TRUE(seen.emplace((*entry)->name, (*entry)->is_dir).second) << "twice: " << (*entry)->name;
    }
  }
};

TEST_P(DirListing, AnEmptyDirectoryEndsAtOnceAndKeepsEnding) {
  fs::create_directory(fs_at("empty"));
  auto listing = open_verified_dir_listing(at("empty"), identity_of(fs_at("empty")));
  ASSERT_TRUE(listing) << listing.error().display();
  // Reading on after the end must keep giving the end marker, neither an error nor a restart from
  // the first entry.
  for (int i = 0; i < 3; ++i) {
    auto entry = read_dir_batch(listing->reader);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(*entry);
  }
}

TEST_P(DirListing, YieldsEveryNameOnceAcrossSeveralBatches) {
  // Each name has 26 to 29 characters, so the names alone take about 115,000 bytes. An entry lost
  // between batches shows up in the final count, a repeated one in list_all.
  constexpr int kEntries = 4000;
  fs::create_directory(fs_at("many"));
  for (int i = 0; i < kEntries; ++i) {
    std::ofstream(fs_at("many/entry-with-a-longer-name-" + std::to_string(i)));
  }
  auto seen = list_all(at("many"));
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(seen->size(), static_cast<std::size_t>(kEntries));
}

TEST_P(DirListing, ReportsLinksAsNotDirectories) {
  fs::create_directories(fs_at("dir/sub"));
  testing::write_file(fs_at("dir/file.txt"), "x");
  fs::create_directory_symlink(fs_at("dir/sub"), fs_at("dir/link"));
  auto seen = list_all(at("dir"));
  ASSERT_TRUE(seen) << seen.error().display();
  // The link points at a directory and still counts as false, so a caller that descends by this
  // flag does not follow links.
  EXPECT_EQ(*seen, (std::map<std::string, bool>{{"file.txt", false}, {"link", false}, {"sub", true}}));
}

TEST_P(DirListing, RefusesADirectoryReplacedSinceItsIdentityWasTaken) {
  fs::create_directory(fs_at("dir"));
  const auto recorded = identity_of(fs_at("dir"));
  // Renaming instead of deleting keeps the old inode in use, so the new folder cannot be given the
  // same inode number and pass as the recorded one.
  fs::rename(fs_at("dir"), fs_at("old"));
  fs::create_directory(fs_at("dir"));
  auto listing = open_verified_dir_listing(at("dir"), recorded);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(listing.error().text(), "文件对象已改变: " + at("dir"));

  auto with_birth = identity_of(fs_at("dir"));
  // Device and inode are right this time; the birth alone must be enough to refuse the folder.
  with_birth.birth = platform::FileBirth{1, 2};
  EXPECT_FALSE(open_verified_dir_listing(at("dir"), with_birth));
  fs::create_directory_symlink(fs_at("old"), fs_at("link"));
  // The recorded identity belongs to the link's target, so following the link would produce a
  // match. The refusal therefore has to come from the link itself.
  auto linked = open_verified_dir_listing(at("link"), recorded);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "Windows 路径包含重解析点");
}

VLM_IN_BOTH_OPEN_MODES(DirListing);

// A record as the kernel lays it out: inode, offset, length, type, name and terminator.
std::vector<std::byte> record(std::string_view name, std::uint16_t length, unsigned char type = DT_REG) {
  // The buffer starts with at least 64 zeroed bytes so that the name can be copied in even when
  // the wanted length is too short for it; the resize below then cuts it. The zeros also serve as
  // the terminator where one fits.
  std::vector<std::byte> bytes(std::max<std::size_t>(length, 64));
  std::memcpy(bytes.data() + platform::kDirentReclenOffset, &length, sizeof(length));
  bytes[platform::kDirentTypeOffset] = static_cast<std::byte>(type);
  std::memcpy(bytes.data() + platform::kDirentNameOffset, name.data(), name.size());
  bytes.resize(length);
  return bytes;
}

TEST(ParseDirRecords, ReadsAGoodRecordAndSkipsDots) {
  auto good = parse_dir_records(record("file.txt", 32));
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(good->length, 32u);
  EXPECT_EQ(good->name, "file.txt");
  EXPECT_EQ(good->is_dir, false);
  auto dir = parse_dir_records(record("sub", 24, DT_DIR));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->is_dir, true);
  auto unknown = parse_dir_records(record("x", 24, DT_UNKNOWN));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->is_dir);
  for (const char* dots : {".", ".."}) {
    auto skipped = parse_dir_records(record(dots, 24, DT_DIR));
    ASSERT_TRUE(skipped);
    // Dot entries parse successfully but carry no name, which separates "skip this one" from a
    // malformed record.
    EXPECT_FALSE(skipped->name) << dots;
  }
}

TEST(ParseDirRecords, RefusesMalformedRecords) {
  // The name begins at byte 19, so "abcde" fills a 24-byte record to its last byte and leaves no
  // room for the terminator.
  std::vector<std::pair<std::string, std::vector<std::byte>>> cases = {
      {"length not a multiple of 8", record("file", 28)}, {"length below the smallest record", record("a", 16)},
      {"name holding a slash", record("a/b", 24)},        {"empty name", record("", 24)},
      {"name without terminator", record("abcde", 24)},
  };
  auto longer_than_buffer = record("file", 32);
  // The length field still says 32 while only 24 bytes remain, so the parser must compare it with
  // the buffer before reading the name.
  longer_than_buffer.resize(24);
  cases.emplace_back("length beyond the bytes", longer_than_buffer);
  for (const auto& [what, bytes] : cases) {
    auto parsed = parse_dir_records(bytes);
    ASSERT_FALSE(parsed) << what;
    EXPECT_EQ(parsed.error().text(), "Windows 目录枚举记录格式无效") << what;
    EXPECT_EQ(parsed.error().os_kind(), "invalid data") << what;
  }
}

}  // namespace
}  // namespace vlm::safe_fs
