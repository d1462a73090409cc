// The per-entry consumer and its budgets, fed directly with entries and in-memory data.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "archive_test_support.hpp"
#include "core/safe_fs/held_directory.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/catalog.hpp"

namespace vlm::archive {
namespace {

using testing::outcome_text;
using testing::StringReader;

// A catalogue without a staging folder and with a 1 MiB disk budget unless told otherwise. The
// result is dereferenced unchecked, so creation has to succeed.
ArchiveCatalog fresh(std::uint64_t disk = 1 << 20) { return *new_archive_catalog(std::nullopt, disk, {}); }

// Passes one entry through the consumer with its data in memory. The declared size follows the
// data unless given, so a test passes it just to make the two disagree.
Status feed(ArchiveCatalog& catalog, const std::string& path, const std::string& data, bool is_dir = false,
            std::optional<std::uint64_t> declared = std::nullopt) {
  StringReader reader(data);
  return check_metadata_budget(catalog, ArchiveEntry{path, declared.value_or(data.size()), 0, is_dir}, reader);
}

struct PathCase {
  std::string name;
  std::string path;
  bool is_dir;
  std::uint64_t size;
  std::string expected;
};

class EntryPathDepth : public ::testing::TestWithParam<PathCase> {};

TEST_P(EntryPathDepth, JudgesThePath) {
  const auto& c = GetParam();
  EXPECT_EQ(outcome_text(check_entry_path_depth(ArchiveEntry{c.path, c.size, 0, c.is_dir})), c.expected);
}

// Builds a path of exactly the given length: 4096 with 127 separators is 254 bytes of "a/" and
// 3842 of 'b'. The length must be at least twice the separator count, or the unsigned subtraction
// wraps.
std::string path_with(std::size_t length, std::size_t separators) {
  std::string p;
  for (std::size_t i = 0; i < separators; ++i) p += "a/";
  p += std::string(length - p.size(), 'b');
  return p;
}

// The limits are pinned from both sides: 4096 bytes with 127 separators pass, while 4097 bytes or
// 128 separators fail. Each failing case breaks one limit alone, so the 4097-byte path has just 10
// separators and the 128-separator path is 300 bytes long. A root marker passes as a folder, but
// "." as a file does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryPathDepth,
    ::testing::Values(PathCase{"longest_path_passes", path_with(4096, 127), false, 1, "ok"},
                      PathCase{"one_byte_longer_fails", path_with(4097, 10), false, 1, "归档条目路径过长或层级过深"},
                      PathCase{"128_separators_fail", path_with(300, 128), false, 1, "归档条目路径过长或层级过深"},
                      PathCase{"backslashes_count_as_separators", std::string(128, '\\') + "x", false, 1,
                               "归档条目路径过长或层级过深"},
                      PathCase{"root_marker_passes", "./", true, 0, "ok"},
                      PathCase{"root_marker_dots", ".//.", true, 0, "ok"},
                      PathCase{"dir_with_data_fails", "Mod/", true, 1, "目录包含数据: Mod/"},
                      PathCase{"traversal_fails", "Mod/../../evil", false, 1, "路径穿越条目: Mod/../../evil"},
                      PathCase{"absolute_fails", "/etc/passwd", false, 1, "绝对路径条目: /etc/passwd"},
                      PathCase{"drive_fails", "C:evil", false, 1, "盘符路径条目: C:evil"},
                      PathCase{"device_name_fails", "Mod/CON.txt", false, 1, "设备名称条目: Mod/CON.txt"},
                      PathCase{"dot_file_is_no_root_marker", ".", false, 0, "无效条目: ."}),
    [](const auto& info) { return info.param.name; });

// The folder entry "Data/" arrives after two files that already imply it and is still accepted, so
// archives may list folders late.
TEST(MetadataBudget, SharedFoldersPassAndCaseCollisionsFail) {
  auto catalog = fresh();
  ASSERT_TRUE(feed(catalog, "Data/a.txt", "a"));
  ASSERT_TRUE(feed(catalog, "Data/b.txt", "b"));
  ASSERT_TRUE(feed(catalog, "Data/", "", true));
  EXPECT_EQ(outcome_text(feed(catalog, "data/A.TXT", "x")), "条目路径冲突: data/A.TXT");
  // Non-ASCII letters fold too.
  ASSERT_TRUE(feed(catalog, "Ärger.txt", "1"));
  EXPECT_EQ(outcome_text(feed(catalog, "ärger.TXT", "2")), "条目路径冲突: ärger.TXT");
  // Two files, the folder and "Ärger.txt" make four; the two refused entries left no record.
  EXPECT_EQ(catalog.entries.size(), 4u);
}

// The clash is found in both orders: a file first and then a path below it, or the nested path
// first and then a file with the folder's name. The second half uses a backslash, which separates
// folders as a slash does.
TEST(MetadataBudget, FileWhereAFolderIsImpliedFails) {
  auto catalog = fresh();
  ASSERT_TRUE(feed(catalog, "x", "1"));
  EXPECT_EQ(outcome_text(feed(catalog, "x/y", "2")), "条目路径冲突: x/y");
  auto other = fresh();
  ASSERT_TRUE(feed(other, "x\\y", "2"));
  EXPECT_EQ(outcome_text(feed(other, "x", "1")), "条目路径冲突: x");
}

// Three bytes are declared in both cases, against five and then two supplied. The extra byte read
// is what reveals the surplus, hence 3 + 1 = 4 consumed. Neither entry may stay in the catalogue.
TEST(MetadataBudget, DataLongerOrShorterThanDeclaredFails) {
  auto catalog = fresh();
  StringReader longer("12345");
  EXPECT_EQ(outcome_text(check_metadata_budget(catalog, ArchiveEntry{"a", 3, 0, false}, longer)),
            "a 实际读取超过声明大小或可用磁盘预算");
  // It asked for one byte past the declaration and no more.
  EXPECT_EQ(longer.consumed(), 4u);
  EXPECT_EQ(outcome_text(feed(catalog, "b", "12", false, 3)), "b 实际大小与声明不符");
  EXPECT_TRUE(catalog.entries.empty());
}

// 60 + 40 reaches the budget of 100 exactly and passes; one more byte is refused, and the refused
// entry does not raise the total.
TEST(MetadataBudget, DiskBudgetCountsTheRunningTotal) {
  auto catalog = fresh(100);
  ASSERT_TRUE(feed(catalog, "a", std::string(60, 'a')));
  ASSERT_TRUE(feed(catalog, "b", std::string(40, 'b')));
  EXPECT_EQ(outcome_text(feed(catalog, "c", "c")), "声明解压大小超过可用磁盘预算");
  EXPECT_EQ(catalog.budget.unpacked_total, 100u);
}

TEST(MetadataBudget, MetadataBudgetRunsOut) {
  auto catalog = fresh();
  // "a.txt" has five bytes, so its charge is 3 * 5 + 192 = 207 out of 217, which leaves 10 for the
  // index record.
  catalog.budget.metadata_budget = 3 * 5 + 192 + 10;  // the entry's charge fits, its index record does not
  EXPECT_EQ(outcome_text(feed(catalog, "a.txt", "x")), "归档路径与索引超过可用元数据预算");
}

// The request is keyed with a slash while the entry arrives with a backslash, so matching works on
// the normalised path. Retention stops at 10 of the 25 bytes, but the digest still covers the
// whole text.
TEST(MetadataBudget, RequestedMembersAreRetainedUpToTheirLimitAndAllFilesHashed) {
  auto catalog = fresh();
  catalog.requested_members = std::map<std::string, std::uint64_t>{{"Mod/readme.txt", 10}};
  const std::string text(25, 'r');
  ASSERT_TRUE(feed(catalog, "Mod\\readme.txt", text));
  ASSERT_TRUE(feed(catalog, "Mod/other.bin", "zz"));
  ASSERT_EQ(catalog.retained_members.size(), 1u);
  const auto& kept = catalog.retained_members.at("Mod/readme.txt");
  EXPECT_EQ(kept.content, std::string(10, 'r'));
  EXPECT_TRUE(kept.truncated);
  ASSERT_EQ(catalog.digests.size(), 2u);
  EXPECT_EQ(catalog.digests[0], (ArchiveFileDigest{"Mod/readme.txt", testing::sha256_hex(text)}));
  EXPECT_EQ(catalog.digests[1].path, "Mod/other.bin");
}

// With a staging folder the digests carry the full path on disk, not the path inside the archive
// as they do without one. Folders get no digest, yet the root marker "./" still counts as an
// entry, which makes three.
TEST(MetadataBudget, StagingWritesFilesAndFoldersAndHashesThem) {
  vlm::testing::TempDir dir;
  auto held = safe_fs::create_dir_existing_parent((dir / "stage").string());
  ASSERT_TRUE(held);
  auto catalog = *new_archive_catalog(*held, 1 << 20, {});
  ASSERT_TRUE(feed(catalog, "Mod/b/", "", true));
  ASSERT_TRUE(feed(catalog, "Mod\\a.esp", "plugin"));
  ASSERT_TRUE(feed(catalog, "./", "", true));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "stage/Mod/b"));
  EXPECT_EQ(vlm::testing::read_file(dir / "stage/Mod/a.esp"), "plugin");
  ASSERT_EQ(catalog.digests.size(), 1u);
  EXPECT_EQ(catalog.digests[0].path, (dir / "stage/Mod/a.esp").string());
  EXPECT_EQ(catalog.digests[0].sha256, testing::sha256_hex("plugin"));
  EXPECT_EQ(catalog.entries.size(), 3u);
}

TEST(MetadataBudget, StagingFreeSpaceIsChargedPerEntryAndPerIndexRecord) {
  vlm::testing::TempDir dir;
  auto held = safe_fs::create_dir_existing_parent((dir / "stage").string());
  ASSERT_TRUE(held);
  auto catalog = *new_archive_catalog(*held, 1 << 20, {});
  // Free space is set by hand so that the numbers in the errors do not depend on the machine's
  // disk.
  catalog.budget.staging->free = 5000;
  // This refusal charges nothing: the next one reports 904 bytes, which is 5000 - 4096.
  EXPECT_EQ(outcome_text(feed(catalog, "big", std::string(5001, 'x'))), "磁盘空间不足：需要 5001 字节，可用 5000 字节");
  // The index record takes 4096 of the 5000; the 1000-byte file no longer fits once written.
  EXPECT_EQ(outcome_text(feed(catalog, "a", std::string(1000, 'x'))), "磁盘空间不足：需要 1000 字节，可用 904 字节");
}

// The caller's cancellation and the program's end stop a read alike, before its next entry.
class MetadataBudgetStop : public ::testing::TestWithParam<bool> {
 protected:
  // The program stop is shared by the whole process, so it is cleared before and after; a request
  // left standing would cancel reads in later tests.
  void SetUp() override { util::reset_program_stop(); }
  void TearDown() override { util::reset_program_stop(); }
};

TEST_P(MetadataBudgetStop, CancelledBeforeAnEntry) {
  std::stop_source stop;
  // The token is handed over before any stop is requested, so the consumer has to look at it again
  // when the entry arrives.
  auto catalog = *new_archive_catalog(std::nullopt, 1 << 20, stop.get_token());
  if (GetParam()) {
    util::request_program_stop();
  } else {
    stop.request_stop();
  }
  auto r = feed(catalog, "a", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(catalog.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(Stops, MetadataBudgetStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtTheProgramsEnd" : "ByItsCaller"; });

// 512 MiB is a twentieth of 10 GiB. A twentieth of 1 GiB would be about 51 MiB, less than the 64
// MiB kept back there. With 50 MiB free the reserve exceeds what is left, and the budget is zero
// rather than a wrapped huge number.
TEST(DiskBudget, KeepsTheLargerReserve) {
  constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
  EXPECT_EQ(disk_budget_from_free(10 * GiB), 10 * GiB - 512 * MiB);
  EXPECT_EQ(disk_budget_from_free(GiB), GiB - 64 * MiB);
  EXPECT_EQ(disk_budget_from_free(50 * MiB), 0u);
  vlm::testing::TempDir dir;
  auto measured = available_disk_budget(dir.path().string());
  ASSERT_TRUE(measured);
  EXPECT_GT(*measured, 0u);
  // The folder does not exist yet, so the measurement has to come from its parent.
  auto parent = parent_disk_budget((dir / "not-yet").string());
  ASSERT_TRUE(parent);
}

}  // namespace
}  // namespace vlm::archive
