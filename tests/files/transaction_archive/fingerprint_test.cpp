// Fingerprints of archive sources and results: the tree digest, the archive limits and name rules
// on every entry, identity checks, and the copy under the reviewed size and the disk budget.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>

#include "core/safe_fs/held_directory.hpp"
#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/catalog.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction_archive/archive_fingerprint.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::transaction_archive {
namespace {

namespace fs = std::filesystem;
using vlm::testing::read_file;
using vlm::testing::TempDir;
using vlm::testing::write_file;

// Builds real folders below a temporary directory, fingerprints them, and compares kind, size and
// digest, or the refusal, with the expected values. A tree's size is the sum of its files' bytes,
// and its digest is the SHA-256 of a text listing with one record per entry below the root. The
// fixture supplies the managed roots and an empty tree; the derived fixtures add a table of
// refusals and a copy budget. A copy runs through the same call as a scan, with the budget as an
// extra argument that the call counts down. The last test needs no roots and reads a single file
// while a thread appends to it.
class TreeFingerprint : public ::testing::Test {
 protected:
  // Setup failures throw because gtest's ASSERT macros return from the function and cannot be used
  // in a constructor. The temporary path is made canonical so that no link in it becomes part of
  // the paths under test.
  TreeFingerprint() {
    auto roots = storage_location::manager_root_paths(fs::canonical(temp_.path()) / "data");
    if (!roots) throw std::runtime_error(roots.error().display());
    roots_ = *roots;
    tree_ = fs::canonical(temp_.path()) / "tree";
    fs::create_directories(tree_);
  }
  // Passes the same path twice: first as the folder to read, then as the place whose rules apply.
  // Tests that need the two to differ call fingerprint_archive_tree themselves.
  Result<records::Fingerprint> scan(const fs::path& root) {
    return fingerprint_archive_tree(roots_, root.native(), root.native());
  }

  // Declared first, so it exists before the constructor body asks for its path and is destroyed
  // after the other members.
  TempDir temp_;
  storage_location::ManagedRoots roots_;
  fs::path tree_;
};

// The root itself gets no record in the listing. With no entries the stream is empty, so the
// digest is the one of zero bytes and not of a record for the folder.
TEST_F(TreeFingerprint, AnEmptyFolderIsTheDigestOfNoBytes) {
  auto fingerprint = scan(tree_);
  ASSERT_TRUE(fingerprint) << fingerprint.error().display();
  EXPECT_EQ(*fingerprint, (records::Fingerprint{"dir", 0, std::string(records::kEmptySha256)}));
}

// The size is 3 + 2 = 5, as the folder record counts 0. Joined text would put "a-b" first, because
// '-' (0x2D) sorts below '\' (0x5C); by component "a" is a prefix of "a-b" and goes first,
// followed by what it holds. The raw literals spell the separator as two backslashes, the JSON
// escape of one.
TEST_F(TreeFingerprint, HashesTheListingInComponentOrderWithBackslashesEscaped) {
  write_file(tree_ / "a" / "b.txt", "abc");
  write_file(tree_ / "a-b", "xy");
  const std::string abc = util::sha256_hex_of_reader_range("abc");
  const std::string xy = util::sha256_hex_of_reader_range("xy");
  // "a\b.txt" comes before "a-b": the order is by component, not by the joined text.
  const std::string stream = R"(["a",{"kind":"dir","size":0,"sha256":""}])"
                             R"(["a\\b.txt",{"kind":"file","size":3,"sha256":")" +
                             abc +
                             R"("}])"
                             R"(["a-b",{"kind":"file","size":2,"sha256":")" +
                             xy + R"("}])";
  auto fingerprint = scan(tree_);
  ASSERT_TRUE(fingerprint) << fingerprint.error().display();
  EXPECT_EQ(*fingerprint, (records::Fingerprint{"dir", 5, util::sha256_hex_of_reader_range(stream)}));
  // The engine's own folder digest is the same listing.
  EXPECT_EQ(transaction::scan_source_tree(tree_.native(), false).value(), *fingerprint);
}

struct TreeRefusal {
  std::string label;
  // Gets the empty tree folder and fills it with what has to be refused.
  std::function<void(const fs::path& tree)> build;
  ErrorKind kind;
  // Compared as a prefix, since some of the messages go on with a path that differs from run to
  // run.
  std::string text_start;
};

class TreeRefusals : public TreeFingerprint, public ::testing::WithParamInterface<TreeRefusal> {};

TEST_P(TreeRefusals, EndTheScanWithTheirText) {
  GetParam().build(tree_);
  auto fingerprint = scan(tree_);
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(fingerprint.error().kind(), GetParam().kind) << fingerprint.error().display();
  EXPECT_TRUE(fingerprint.error().text().starts_with(GetParam().text_start)) << fingerprint.error().text();
}

// Joins names without touching the disk: depth 3 gives root/d/d/d. The callers create the folders.
fs::path deep_path(const fs::path& root, int depth) {
  fs::path p = root;
  for (int i = 0; i < depth; ++i) p /= "d";
  return p;
}

// Each label becomes part of a test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Trees, TreeRefusals,
    ::testing::Values(TreeRefusal{"NamesDifferingOnlyInCase",
                                  [](const fs::path& t) {
                                    // Needs a file system that tells case apart; otherwise the
                                    // second write would land in the first file and there would be
                                    // no conflict to find.
                                    write_file(t / "Readme.txt", "a");
                                    write_file(t / "README.TXT", "b");
                                  },
                                  ErrorKind::UnsafeArchive, "归档目录包含大小写冲突的路径: "},
                      TreeRefusal{"RetainedFolderInside",
                                  [](const fs::path& t) { write_file(t / "x" / ".vlm-retained" / "a", "a"); },
                                  ErrorKind::Denied, "归档操作不能访问受保护的路径"},
                      TreeRefusal{"EnvFileInside", [](const fs::path& t) { write_file(t / ".env", "KEY=1"); },
                                  ErrorKind::Denied, "归档操作不能访问受保护的路径"},
                      TreeRefusal{"DeviceName", [](const fs::path& t) { write_file(t / "aux.txt", "a"); },
                                  ErrorKind::UnsafeArchive, "设备名称条目: aux.txt"},
                      TreeRefusal{"SymbolicLink",
                                  [](const fs::path& t) {
                                    write_file(t / "real", "a");
                                    // The link leads out of the tree to the file system root. The
                                    // scan has to end at the link itself and not walk what lies
                                    // behind it.
                                    fs::create_directory_symlink("/", t / "link");
                                  },
                                  ErrorKind::Denied, "Windows 路径包含重解析点"},
                      TreeRefusal{"SecondHardLink",
                                  [](const fs::path& t) {
                                    write_file(t / "a", "a");
                                    // Both names now refer to one file with a link count of 2, so
                                    // a write through either name changes the other as well.
                                    fs::create_hard_link(t / "a", t / "b");
                                  },
                                  ErrorKind::Conflict, "文件对象已改变: "},
                      TreeRefusal{"PathOf129Components",
                                  [](const fs::path& t) { fs::create_directories(deep_path(t, 129)); }, ErrorKind::Invalid,
                                  "归档目录的条目数、路径深度或元数据超过限制"}),
    [](const auto& info) { return info.param.label; });

// The accepted side of the limit, paired with the refused 129 components above. The depth counts
// from below the root, and 128 nested folders still add up to size 0.
TEST_F(TreeFingerprint, APathOf128ComponentsIsAccepted) {
  fs::create_directories(deep_path(tree_, 128));
  auto fingerprint = scan(tree_);
  ASSERT_TRUE(fingerprint) << fingerprint.error().display();
  EXPECT_EQ(fingerprint->size, 0u);
}

// The case conflict is judged on the whole relative path: a\Readme.txt and b\README.TXT differ in
// their first component, so equal last names do no harm.
TEST_F(TreeFingerprint, TheSameNamesInDifferentFoldersAreNoConflict) {
  write_file(tree_ / "a" / "Readme.txt", "a");
  write_file(tree_ / "b" / "README.TXT", "b");
  EXPECT_TRUE(scan(tree_));
}

TEST_F(TreeFingerprint, UnfinishedAndQuarantinedPayloadsAreRefusedOnlyInTheDownloadArea) {
  const fs::path downloads = roots_.downloads_dir() / "mod";
  write_file(downloads / "mod.zip.part", "a");
  auto refused = fingerprint_archive_tree(roots_, downloads.native(), downloads.native());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "归档操作不能访问未完成或隔离的载荷");
  // Removed so that the next refusal can come only from the .REJECTED file. Its upper-case ending
  // shows that the suffix is matched without regard to case.
  fs::remove(downloads / "mod.zip.part");
  write_file(downloads / "x.REJECTED", "a");
  EXPECT_EQ(fingerprint_archive_tree(roots_, downloads.native(), downloads.native()).error().text(),
            "归档操作不能访问未完成或隔离的载荷");

  write_file(tree_ / "mod.zip.part", "a");
  EXPECT_TRUE(scan(tree_));
  // What counts is where the tree belongs, not where it is read.
  EXPECT_FALSE(fingerprint_archive_tree(roots_, tree_.native(), (roots_.staging_dir() / "x").native()));
}

class TreeCopy : public TreeFingerprint {
 protected:
  // Creates the destination beside the tree, not inside it, so the copy does not become part of
  // what is read. The default of 2^40 bytes is far above what these tests write, which leaves the
  // disk limit out of play unless a test passes its own.
  ArchiveCopyBudget budget(std::uint64_t expected, std::uint64_t remaining = 1ull << 40) {
    auto held = safe_fs::create_dir_existing_parent((fs::canonical(temp_.path()) / "copy").native());
    if (!held) throw std::runtime_error(held.error().display());
    return ArchiveCopyBudget{*held, temp_.path().native(), remaining, kSpaceRecheckInterval, expected};
  }
};

TEST_F(TreeCopy, RecreatesTheTreeAndAnswersTheSameFingerprint) {
  write_file(tree_ / "a" / "b.txt", "abc");
  write_file(tree_ / "c", std::string(200'000, 'c'));
  // An empty folder has a record in the listing too, so a copy that left it out would change the
  // digest although the size stayed the same.
  fs::create_directories(tree_ / "empty");
  auto reviewed = scan(tree_);
  ASSERT_TRUE(reviewed);
  auto copy = budget(reviewed->size);
  auto copied = fingerprint_archive_tree(roots_, tree_.native(), tree_.native(), &copy);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(*copied, *reviewed);
  // Reads the copy back from disk, so the match does not rest on the fingerprint computed while
  // copying.
  EXPECT_EQ(scan(copy.destination.path).value(), *reviewed);
  // The budget started at 3 + 200,000 bytes and is counted down by the content copied, so a
  // complete copy ends at exactly 0.
  EXPECT_EQ(copy.expected_remaining, 0u);
}

// The files hold 3 + 2 = 5 bytes against a reviewed size of 4. The first fits and leaves 1, and
// the second goes over.
TEST_F(TreeCopy, OneByteMoreThanTheReviewedSizeIsAChange) {
  write_file(tree_ / "a", "abc");
  write_file(tree_ / "b", "de");
  auto copy = budget(4);
  auto copied = fingerprint_archive_tree(roots_, tree_.native(), tree_.native(), &copy);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), ErrorKind::Conflict);
  EXPECT_TRUE(copied.error().text().starts_with("不能确认事务文件的身份，已保留原位等待恢复: ")) << copied.error().text();
}

TEST_F(TreeCopy, RunningOutOfTheBudgetNamesWhatWasNeeded) {
  write_file(tree_ / "a", std::string(5000, 'a'));
  // 4096 for the entry, then 5000 bytes of content with 1000 left.
  auto copy = budget(5000, 4096 + 1000);
  auto copied = fingerprint_archive_tree(roots_, tree_.native(), tree_.native(), &copy);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), ErrorKind::Invalid);
  // Both figures belong to the step that failed: the 5000 bytes of content and the 1000 left once
  // the entry was charged, not the 5096 the budget began with.
  EXPECT_EQ(copied.error().text(), "磁盘空间不足：需要 5000 字节，可用 1000 字节");
}

TEST(FileFingerprint, AFileAppendedToWhileItIsReadIsAChange) {
  TempDir temp;
  const fs::path file = fs::canonical(temp.path()) / "grows";
  // 32 MiB, so that reading takes long enough for the writer to append in the meantime.
  write_file(file, std::string(32 << 20, 'a'));
  std::atomic<int> appended = 0;
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    while (!stop) {
      std::FILE* f = std::fopen(file.c_str(), "ab");
      std::fputs("more", f);
      std::fclose(f);
      ++appended;
    }
  });
  while (appended == 0) std::this_thread::yield();
  auto fingerprint = fingerprint_archive_file(file.native());
  stop = true;
  // Joined before the first assertion: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable ends the process.
  writer.join();
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(fingerprint.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(fingerprint.error().text(), "不能确认事务文件的身份，已保留原位等待恢复: " + file.native());
}

}  // namespace
}  // namespace vlm::transaction_archive
