// Fingerprints of files and folders: the exact listing a folder's digest is taken over, its
// order, and the refusal of links and protected names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "files/transaction/fingerprint.hpp"
#include "records/file_plan.hpp"

namespace vlm::transaction {
namespace {

namespace fs = std::filesystem;
using vlm::testing::TempDir;
using vlm::testing::write_file;

// Unwraps two layers: the Result fails on a refusal, and the optional inside is empty when nothing
// is at the path. Use it only where a fingerprint is expected; tests of refusals and missing paths
// call scan_source_tree directly.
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
  // A missing path is a successful scan with no value, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // An expected fingerprint of nullopt means that nothing should be there: the missing path
  // passes, while the existing a.txt is reported as changed.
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
  // A record is a JSON array of the relative path and an object with kind, size and sha256 in that
  // order. The scanned folder has no record of its own, so only "b" is listed.
  EXPECT_EQ(scan(temp / "top").sha256, util::sha256_hex_of_reader_range(R"(["b",{"kind":"dir","size":0,"sha256":""}])"));
}

TEST(ScanSourceTree, EntriesAreOrderedComponentByComponentWithBackslashes) {
  TempDir temp;
  write_file(temp / "top/a/b", "1");
  // This pair tells the two orders apart. Compared as whole strings, "a b" would come first, as a
  // space sorts before either separator. Compared by component, "a" is a prefix of "a b", so
  // folder a and its content come first.
  write_file(temp / "top/a b", "22");
  const auto one = util::sha256_hex_of_reader_range("1");
  const auto two = util::sha256_hex_of_reader_range("22");
  // Records follow each other with no separator. In these raw strings the two backslashes are
  // literal: the path holds one, and JSON escapes it before the hash is taken.
  const std::string listing = R"(["a",{"kind":"dir","size":0,"sha256":""}])"
                              R"(["a\\b",{"kind":"file","size":1,"sha256":")" +
                              one +
                              R"("}])"
                              R"(["a b",{"kind":"file","size":2,"sha256":")" +
                              two + R"("}])";
  const auto top = scan(temp / "top");
  EXPECT_EQ(top.sha256, util::sha256_hex_of_reader_range(listing));
  // A folder's size is the sum of its files, here 1 + 2; the subfolder adds 0.
  EXPECT_EQ(top.size, 3u);
}

TEST(ScanSourceTree, TheFolderNameDoesNotCountButInnerNamesDo) {
  TempDir temp;
  write_file(temp / "one/x.txt", "same");
  write_file(temp / "two/x.txt", "same");
  write_file(temp / "three/y.txt", "same");
  // Compares whole fingerprints, so kind, size and digest must all match although the folders are
  // named differently.
  EXPECT_EQ(scan(temp / "one"), scan(temp / "two"));
  EXPECT_NE(scan(temp / "one").sha256, scan(temp / "three").sha256);
  // Both hold the same four bytes, so the renamed inner file shows in the digest alone.
  EXPECT_EQ(scan(temp / "one").size, scan(temp / "three").size);
}

TEST(ScanSourceTree, ProtectedNamesAreRefusedOnlyWhenAskedFor) {
  TempDir temp;
  // The capitals and the suffix are deliberate: the name must be matched without regard to case,
  // and with more text after .env.
  write_file(temp / "top/.ENV.local", "KEY=1");
  EXPECT_TRUE(scan_source_tree((temp / "top").native(), false));
  auto refused = scan_source_tree((temp / "top").native(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "目录含受保护的 .env 文件或事务保留目录");
}

TEST(ScanSourceTree, LinksAreRefusedAndNamed) {
  TempDir temp;
  write_file(temp / "top/real", "r");
  // Points to the folder that holds top, so a scan that followed it would come round to top again.
  fs::create_directory_symlink(temp.path(), temp / "top/z-link");
  fs::create_symlink(temp / "top/real", temp / "link");
  auto inside = scan_source_tree((temp / "top").native(), false);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(inside.error().text(), "目录包含链接或特殊文件: " + (temp / "top/z-link").native());
  // The target is an ordinary file that would scan well, so the refusal is due to the link itself.
  // Its message differs from the one for a link found inside a folder.
  auto itself = scan_source_tree((temp / "link").native(), false);
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().text(), "不支持链接或特殊文件: " + (temp / "link").native());
}

// Every way of changing a file that a scan in a reuse scope has read must show in the next scan,
// even where the change keeps the size and the modification time.
struct ChangeCase {
  // Becomes part of the test's name, so it must be unique within the suite and made of letters,
  // digits and underscores.
  const char* name;
  std::function<void(const fs::path&)> change;
};

// Runs the change, then puts the old access and modification times back. The path is looked up
// again afterwards, so a file renamed into place gets them as well. The change time cannot be set
// this way and still moves on. A failed assertion leaves only this function, not the calling test.
void keep_modification_time(const fs::path& path, const std::function<void()>& change) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  change();
  // utimensat expects the access time first and the modification time second.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// While one lives, digests of files written a moment ago are kept too, so only the status
// comparison decides.
struct FreshDigestsKept {
  // The setting is not tied to this object, so the destructor has to put it back:
  // AFileWrittenWithinTheLastSecondIsReadAgain relies on fresh digests not being kept.
  FreshDigestsKept() { set_fingerprint_settle_seconds(0); }
  ~FreshDigestsKept() { set_fingerprint_settle_seconds(-1); }
  // A copy's destructor would end the setting while the original still lives.
  FreshDigestsKept(const FreshDigestsKept&) = delete;
  FreshDigestsKept& operator=(const FreshDigestsKept&) = delete;
};

// As a fixture member, the setting is in force before the test body starts and until after its
// reuse scope has closed.
class FingerprintReuseSeesChanges : public ::testing::TestWithParam<ChangeCase> {
  FreshDigestsKept fresh_;
};

TEST_P(FingerprintReuseSeesChanges, TheSecondScanDescribesTheNewBytes) {
  TempDir temp;
  const fs::path file = temp / "a.dat";
  write_file(file, "abcd");
  FingerprintReuse reuse;
  // The first scan fills the reuse scope and the second can be answered from it, so a digest of
  // the old bytes is held when the change comes.
  EXPECT_EQ(scan(file), scan(file));
  GetParam().change(file);
  const auto now = scan(file);
  auto outside = [&] {
    // A thread of its own has no reuse scope: this is a plain read of the bytes.
    std::optional<records::Fingerprint> fresh;
    std::thread([&] { fresh = scan(file); }).join();
    return *fresh;
  }();
  EXPECT_EQ(now, outside);
  // Shows that the change really reached the file; agreement with a plain read would also hold for
  // a file left as it was.
  EXPECT_NE(now.sha256, util::sha256_hex_of_reader_range("abcd"));
}

INSTANTIATE_TEST_SUITE_P(Changes, FingerprintReuseSeesChanges,
                         ::testing::Values(ChangeCase{"RewrittenInPlaceWithTheSameSizeAndTime",
                                                      [](const fs::path& file) {
                                                        // Four bytes replace four, so neither size nor
                                                        // modification time gives the change away.
                                                        keep_modification_time(file, [&] { write_file(file, "wxyz"); });
                                                      }},
                                           ChangeCase{"ReplacedByAnotherFileWithTheSameSizeAndTime",
                                                      [](const fs::path& file) {
                                                        keep_modification_time(file, [&] {
                                                          // The new file exists beside the old one before the
                                                          // rename, so the two have different inode numbers,
                                                          // and the rename stays within one file system.
                                                          write_file(file.native() + ".new", "wxyz");
                                                          fs::rename(file.native() + ".new", file);
                                                        });
                                                      }},
                                           ChangeCase{"GrownWithTheSameTime",
                                                      [](const fs::path& file) {
                                                        // Goes from four bytes to five: the size differs
                                                        // although the time does not.
                                                        keep_modification_time(file, [&] { write_file(file, "abcde"); });
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST without FreshDigestsKept, so the usual settling time applies.
TEST(FingerprintReuse, AFileWrittenWithinTheLastSecondIsReadAgain) {
  TempDir temp;
  const fs::path file = temp / "a.dat";
  write_file(file, "abcd");
  FingerprintReuse reuse;
  const auto first = scan(file);
  // Same size and both times put back: only the change time differs, and only by a clock tick
  // when the writes are quick; the digest of a file this fresh is never kept.
  keep_modification_time(file, [&] { write_file(file, "wxyz"); });
  EXPECT_NE(scan(file), first);
  // A differing digest alone would not prove a correct one; this pins it to the new bytes.
  EXPECT_EQ(scan(file).sha256, util::sha256_hex_of_reader_range("wxyz"));
}

// Files large enough to be read ahead, and a change that keeps the size and modification time.
struct AheadCase {
  const char* name;
  std::function<void(const fs::path&)> change;
};

// 1,048,576 bytes. Also the limit in the byte-count test below, where reading even one such file
// again would reach it.
constexpr std::size_t kAheadBytes = 1 << 20;

// A file in `folder` large enough to be read ahead, all of it the byte `fill`.
fs::path large_file(const fs::path& folder, std::string_view name, char fill) {
  const fs::path file = folder / name;
  write_file(file, std::string(kAheadBytes, fill));
  return file;
}

// Computed from memory, without the scanner, as an independent expected value.
std::string large_digest(char fill) { return util::sha256_hex_of_reader_range(std::string(kAheadBytes, fill)); }

class ScanAheadTakesOnlyUnchangedFiles : public ::testing::TestWithParam<AheadCase> {};

TEST_P(ScanAheadTakesOnlyUnchangedFiles, EachScanDescribesTheBytesThere) {
  TempDir temp;
  const fs::path first = large_file(temp.path(), "first.pak", 'a');
  const fs::path second = large_file(temp.path(), "second.pak", 'b');
  // Opened before the change, so whatever has been read ahead by then may be the old bytes of the
  // first file. It needs a name: an unnamed object would end its scope at once.
  const ScanAhead ahead({first.native(), second.native()});
  GetParam().change(first);
  const auto plain = [](const fs::path& path) {
    // A thread of its own has no scope: this is a plain read of the bytes.
    std::optional<records::Fingerprint> fresh;
    std::thread([&] { fresh = scan(path); }).join();
    return *fresh;
  };
  EXPECT_EQ(scan(first), plain(first));
  // The second file is never changed, so a change to its neighbour must not affect its result.
  EXPECT_EQ(scan(second), plain(second));
  EXPECT_EQ(scan(second).sha256, large_digest('b'));
}

INSTANTIATE_TEST_SUITE_P(Changes, ScanAheadTakesOnlyUnchangedFiles,
                         ::testing::Values(AheadCase{"Unchanged", [](const fs::path&) {}},
                                           AheadCase{"RewrittenInPlaceWithTheSameSizeAndTime",
                                                     [](const fs::path& file) {
                                                       keep_modification_time(
                                                           file, [&] { write_file(file, std::string(kAheadBytes, 'z')); });
                                                     }},
                                           AheadCase{"ReplacedByAnotherFileWithTheSameSizeAndTime",
                                                     [](const fs::path& file) {
                                                       keep_modification_time(file, [&] {
                                                         // Same length as the original, so once the times are
                                                         // put back the size and modification time match the
                                                         // old file's.
                                                         write_file(file.native() + ".new", std::string(kAheadBytes, 'z'));
                                                         fs::rename(file.native() + ".new", file);
                                                       });
                                                     }},
                                           AheadCase{"Shortened", [](const fs::path& file) { write_file(file, "short"); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes this process has read through read calls so far, from /proc/self/io.
std::uint64_t bytes_read_so_far() {
  // Each line is a key with its colon and a number, which the loop reads as pairs. rchar counts
  // bytes returned by read calls even when they come from the page cache, and covers all threads
  // of the process, so reading ahead on another thread would show too.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The test files are only moments old. Without the setting their digests would not be kept, and
// every scan would have to read them again.
class ScanAheadUnderReuse : public ::testing::Test {
  FreshDigestsKept fresh_;
};

TEST_F(ScanAheadUnderReuse, FilesTheReuseAlreadyHoldsAsTheyAreAreNotReadAgain) {
  TempDir temp;
  const fs::path first = large_file(temp.path(), "first.pak", 'a');
  const fs::path second = large_file(temp.path(), "second.pak", 'b');
  FingerprintReuse reuse;
  const auto first_before = scan(first);
  const auto second_before = scan(second);
  // Taken after both first scans, so their two full reads are not counted.
  const std::uint64_t before = bytes_read_so_far();
  {
    const ScanAhead ahead({first.native(), second.native()});
    // The limit is one file's size and not zero, because reading /proc/self/io adds to the counter
    // itself.
    EXPECT_LT(bytes_read_so_far() - before, kAheadBytes);
    EXPECT_EQ(scan(first), first_before);
    EXPECT_EQ(scan(second), second_before);
  }
  // Measured again after the scope has closed, which takes in the two scans and anything read up
  // to the end of ScanAhead.
  EXPECT_LT(bytes_read_so_far() - before, kAheadBytes);
}

TEST_F(ScanAheadUnderReuse, AFileChangedSinceTheReuseReadItIsDescribedByItsNewBytes) {
  TempDir temp;
  const fs::path first = large_file(temp.path(), "first.pak", 'a');
  const fs::path second = large_file(temp.path(), "second.pak", 'b');
  const fs::path third = large_file(temp.path(), "third.pak", 'c');
  FingerprintReuse reuse;
  // Only the first file enters the reuse scope, so the list given to ScanAhead mixes one held but
  // outdated file with two never read.
  scan(first);
  keep_modification_time(first, [&] { write_file(first, std::string(kAheadBytes, 'z')); });
  // The third file is announced but never scanned, so the scope also has to end with a result
  // nobody took.
  const ScanAhead ahead({first.native(), second.native(), third.native()});
  EXPECT_EQ(scan(first).sha256, large_digest('z'));
  EXPECT_EQ(scan(second).sha256, large_digest('b'));
}

}  // namespace
}  // namespace vlm::transaction
