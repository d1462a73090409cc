// The snapshot folder scan on real folders: which entries a tree gives, what it refuses, and the
// final re-identification of every visited folder.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "files/snapshot/scan.hpp"
#include "files/transaction/engine_fixture.hpp"

namespace vlm::snapshot {
namespace {

namespace fs = std::filesystem;
using transaction::testing::Engine;
using vlm::testing::write_file;

// Runs the folder scan, the later check of its visited folders and the fingerprint of a single
// file on real folders, and compares results, error kinds and exact texts. A scan gives two
// results used apart: tree_entries maps backslash-separated relative keys to fingerprints, and
// visited_directories is handed on to check_snapshot_path_unchanged. keys_of keeps the map's own
// order, so comparing its vector checks the sorting as well as the names. Each test builds its own
// Engine, but the program stop flag outlives a test and has to be reset by the one that raises it.
std::vector<std::string> keys_of(const SnapshotScan& scan) {
  std::vector<std::string> out;
  for (const auto& [key, fingerprint] : scan.tree_entries) out.push_back(key);
  return out;
}

TEST(ScanSnapshotTree, AnEmptyRootGivesNoEntriesAndVisitsOnlyTheRoot) {
  Engine engine;
  auto scan = scan_snapshot_tree(engine.ctx(), engine.game(), {});
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_TRUE(scan->tree_entries.empty());
  ASSERT_EQ(scan->visited_directories.size(), 1u);
  EXPECT_EQ(scan->visited_directories[0].path, engine.game());
}

TEST(ScanSnapshotTree, FilesAndOnlyTheInnermostEmptyFoldersGetEntries) {
  Engine engine;
  const auto& game = engine.game();
  // The names are picked so that two orderings disagree. Byte by byte '.' (0x2E) sorts before '\'
  // (0x5C) and would put "a.b" first; by component "a" is a prefix of "a.b", so the file inside
  // folder "a" comes first.
  write_file(game / "a.b", "dot");
  write_file(game / "a" / "b.txt", "hello");
  fs::create_directories(game / "outer" / "inner");

  auto scan = scan_snapshot_tree(engine.ctx(), game, {});
  ASSERT_TRUE(scan) << scan.error().display();
  // Component order: "a\b.txt" before "a.b"; the outer folder is implied by the inner one.
  EXPECT_EQ(keys_of(*scan), (std::vector<std::string>{"a\\b.txt", "a.b", "outer\\inner"}));
  const auto& file = scan->tree_entries.at("a\\b.txt");
  EXPECT_EQ(file, (records::Fingerprint{"file", 5, util::sha256_hex_of_reader_range("hello")}));
  EXPECT_EQ(scan->tree_entries.at("outer\\inner"), directory_fingerprint());
  EXPECT_EQ(directory_fingerprint(), (records::Fingerprint{"dir", 0, util::sha256_hex_of_reader_range("")}));
  // The root, "a", "outer" and "outer\inner" make four: a folder with no entry of its own is still
  // recorded, so that the final check covers it too.
  EXPECT_EQ(scan->visited_directories.size(), 4u);
}

TEST(ScanSnapshotTree, ARetainedPathIsNeitherReadNorListedButItsFolderCountsAsHavingContent) {
  Engine engine;
  const auto& game = engine.game();
  // "held" contains nothing but the retained folder. If that did not count as content, "held"
  // would look empty and get a folder entry.
  fs::create_directories(game / "held" / "kept");
  // A link inside the retained place would fail the scan if it were read.
  fs::create_symlink("/etc", game / "held" / "kept" / "link");
  auto scan = scan_snapshot_tree(engine.ctx(), game, {game / "held" / "kept"});
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_TRUE(scan->tree_entries.empty());

  // Here the root is itself the retained path. The scan is refused instead of giving an empty
  // result that could pass for an empty game.
  auto inside = scan_snapshot_tree(engine.ctx(), game, {game});
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(inside.error().text(), "快照不能扫描事务保留路径");
}

enum class Special { FileLink, FolderLink, Pipe };

class SpecialEntry : public ::testing::TestWithParam<Special> {};

TEST_P(SpecialEntry, AnywhereUnderTheRootFailsTheScanNamingIt) {
  Engine engine;
  const auto& game = engine.game();
  // Also creates "deep", the folder in which the special entry is then placed, so the scan has to
  // descend before it meets it.
  write_file(game / "deep" / "file.txt", "x");
  const fs::path special = game / "deep" / "special";
  switch (GetParam()) {
    // The target is an ordinary file under the same root, so the refusal is for being a link and
    // not for where it leads.
    case Special::FileLink: fs::create_symlink(game / "deep" / "file.txt", special); break;
    case Special::FolderLink: fs::create_directory_symlink(engine.temp(), special); break;
    // Opening a pipe for reading normally waits for a writer, so a scan has to know the entry by
    // its type before it opens it.
    case Special::Pipe: ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0); break;
  }
  auto scan = scan_snapshot_tree(engine.ctx(), game, {});
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(scan.error().text(), "快照不支持链接或特殊文件: " + special.string());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialEntry, ::testing::Values(Special::FileLink, Special::FolderLink, Special::Pipe),
                         [](const auto& info) {
                           switch (info.param) {
                             case Special::FileLink: return std::string("FileLink");
                             case Special::FolderLink: return std::string("FolderLink");
                             case Special::Pipe: return std::string("Pipe");
                           }
                           // Not reached by the three values above; it gives the lambda a result
                           // on the path after the switch.
                           return std::string("Unknown");
                         });

TEST(CheckSnapshotPathUnchanged, AFolderReplacedAfterTheScanFailsTheFinalCheck) {
  Engine engine;
  const auto& game = engine.game();
  write_file(game / "data" / "x.txt", "x");
  auto scan = scan_snapshot_tree(engine.ctx(), game, {});
  ASSERT_TRUE(scan) << scan.error().display();
  // The untouched tree passes first, which ties the failure below to the replacement.
  ASSERT_TRUE(check_snapshot_path_unchanged(scan->visited_directories, engine.ctx()));

  // The old folder stays alive under another name, so its inode number cannot be given to the new
  // one. The replacement has the same name and contents, and a check that compared just those
  // would accept it.
  fs::rename(game / "data", game / "data-old");
  write_file(game / "data" / "x.txt", "x");
  auto checked = check_snapshot_path_unchanged(scan->visited_directories, engine.ctx());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(checked.error().text(), "生成快照计划时路径已变化: " + (game / "data").string());

  // A folder that is gone gives the same text as one that was replaced.
  fs::remove_all(game / "data");
  auto vanished = check_snapshot_path_unchanged(scan->visited_directories, engine.ctx());
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().text(), "生成快照计划时路径已变化: " + (game / "data").string());
}

TEST(FingerprintSnapshotFile, RefusesWhatIsNotARegularFile) {
  Engine engine;
  write_file(engine.game() / "f.txt", "abc");
  auto file = fingerprint_snapshot_file(engine.game() / "f.txt");
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(*file, (records::Fingerprint{"file", 3, util::sha256_hex_of_reader_range("abc")}));
  EXPECT_FALSE(fingerprint_snapshot_file(engine.game()));
  // The target was fingerprinted successfully above, so this refusal shows that the link is not
  // followed.
  fs::create_symlink(engine.game() / "f.txt", engine.game() / "l.txt");
  EXPECT_FALSE(fingerprint_snapshot_file(engine.game() / "l.txt"));
}

// Raised before them, a scan and a file's fingerprint stop at their first entry and chunk.
TEST(ScanSnapshotTree, TheProgramsEndStopsTheWalkAndTheHash) {
  util::reset_program_stop();
  Engine engine;
  write_file(engine.game() / "data" / "a.bsa", std::string(1 << 20, 'a'));
  util::request_program_stop();
  auto scan = scan_snapshot_tree(engine.ctx(), engine.game(), {});
  auto file = fingerprint_snapshot_file(engine.game() / "data" / "a.bsa");
  // Reset before the assertions: a failing ASSERT leaves the test at once, and a flag still raised
  // would cancel scans in later tests.
  util::reset_program_stop();
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().kind(), ErrorKind::Cancelled);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace vlm::snapshot
