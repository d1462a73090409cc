// Planning snapshots of a real game folder into a real manager.db, listing the committed ones,
// and the checks of roots, relative paths and free space.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/util/digest.hpp"
#include "files/archive/catalog.hpp"
#include "snapshot_fixture.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::snapshot::testing {
namespace {

using vlm::testing::read_file;
using vlm::testing::write_file;

// Plans snapshots with create_game_snapshot, commits them with transaction::apply_plan and reads
// them back with list_committed_snapshot_paths. Planning already writes manifest.json and stores a
// planned transaction, while the copies and the listing follow from the apply. The refusal tests
// check the error and, where planning must leave nothing, that no table rows were added. The last
// table checks how a stored relative path is joined to a base folder, without an Engine.
TEST(CreateGameSnapshot, AnEmptyRootPlansTheFilesFolderAndIsListedOnlyOnceCommitted) {
  Engine engine;
  auto created = create_game_snapshot(engine.ctx(), kGameId, "");
  ASSERT_TRUE(created) << created.error().display();
  const auto& [record, plan] = *created;
  EXPECT_TRUE(record.id.starts_with("snapshot_"));
  // The prefix "snapshot_" takes 9 characters and leaves 36, the length of a UUID in hyphenated
  // text.
  EXPECT_EQ(record.id.size(), 45u);
  EXPECT_EQ(plan.summary, "创建快照: ");
  ASSERT_EQ(plan.entries.size(), 1u);
  // Even with nothing to copy the plan has one step, so a committed snapshot has its "files"
  // folder.
  EXPECT_EQ(plan.entries[0].operation, records::FileOp(records::MkdirOp{(fs::path(record.path) / "files").native()}));
  EXPECT_EQ(record.file_count, 0u);
  EXPECT_EQ(record.total_size, 0u);
  EXPECT_TRUE(record.files.empty());
  EXPECT_EQ(fs::path(record.path), engine.data_root() / "backups" / "snapshots" / record.id);
  // Read before the apply: the manifest is on disk as soon as planning returns, and it reads back
  // equal to the returned record.
  EXPECT_EQ(records::read_snapshot_manifest(read_file(fs::path(record.path) / "manifest.json")).value(), record);
  EXPECT_EQ(engine.status(plan.id), "planned");
  EXPECT_EQ(engine.column(plan.id, "kind"), "internal");

  // The manifest exists by now, yet the listing is empty, so what counts is the commit and not the
  // file on disk.
  auto before = list_committed_snapshot_paths(engine.ctx(), kGameId);
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_TRUE(before->empty());
  ASSERT_TRUE(transaction::apply_plan(engine.ctx(), plan.id));
  auto after = list_committed_snapshot_paths(engine.ctx(), kGameId);
  ASSERT_TRUE(after) << after.error().display();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0], record);
  EXPECT_TRUE(fs::is_directory(fs::path(record.path) / "files"));
}

TEST(CreateGameSnapshot, FilesAreCopiedAndEmptyFoldersMadeWhenTheEngineAppliesThePlan) {
  Engine engine;
  write_file(engine.game() / "bin" / "game.exe", "exe");
  write_file(engine.game() / "readme.txt", "hello");
  fs::create_directories(engine.game() / "saves" / "slot1");
  const auto first = committed_snapshot(engine, "first");
  // The empty folder has an entry in files but is left out of both totals: two files, 3 + 5 = 8
  // bytes.
  EXPECT_EQ(first.file_count, 2u);
  EXPECT_EQ(first.total_size, 8u);
  EXPECT_EQ(first.files.at("saves\\slot1").kind, "dir");
  EXPECT_EQ(first.files.at("bin\\game.exe"), (records::Fingerprint{"file", 3, util::sha256_hex_of_reader_range("exe")}));
  const fs::path copies = fs::path(first.path) / "files";
  EXPECT_EQ(read_file(copies / "bin" / "game.exe"), "exe");
  EXPECT_TRUE(fs::is_directory(copies / "saves" / "slot1"));

  // committed_snapshot throws when planning or applying fails, so both records below are of
  // applied snapshots.
  const auto second = committed_snapshot(engine, "second");
  auto listed = list_committed_snapshot_paths(engine.ctx(), kGameId);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, second.id);  // newest first
  EXPECT_EQ((*listed)[1].id, first.id);
}

// Where the game root lies as seen from the data root: the same folder, below it, or above it.
enum class Overlap { Equal, Inside, Around };

class OverlappingRoot : public ::testing::TestWithParam<Overlap> {};

TEST_P(OverlappingRoot, IsRefusedBeforeAnythingIsRead) {
  Engine engine;
  fs::path root;
  switch (GetParam()) {
    case Overlap::Equal: root = engine.data_root(); break;
    case Overlap::Inside: root = engine.data_root() / "downloads"; break;
    case Overlap::Around: root = engine.temp(); break;
  }
  {
    // The planner is given a game id and no path, so the overlap has to be put into the game's
    // row. The inner scope drops the database lock before the planner runs; count_rows takes that
    // lock again further down.
    auto guard = engine.ctx().db.lock();
    ASSERT_TRUE(guard->execute("UPDATE games SET root_path=?1 WHERE id=?2", {root.native(), kGameId}));
  }
  auto created = create_game_snapshot(engine.ctx(), kGameId, "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(created.error().text(), "快照根必须是绝对路径，且与管理器数据目录不能互相包含");
  // Neither the snapshots folder nor a row appears, so the roots are compared before planning
  // writes anything.
  EXPECT_FALSE(fs::exists(engine.data_root() / "backups" / "snapshots"));
  EXPECT_EQ(count_rows(engine, "snapshots"), 0);
}

INSTANTIATE_TEST_SUITE_P(Places, OverlappingRoot, ::testing::Values(Overlap::Equal, Overlap::Inside, Overlap::Around),
                         [](const auto& info) {
                           switch (info.param) {
                             case Overlap::Equal: return std::string("EqualToTheDataRoot");
                             case Overlap::Inside: return std::string("InsideTheDataRoot");
                             case Overlap::Around: return std::string("AroundTheDataRoot");
                           }
                           return std::string("Unknown");
                         });

TEST(CreateGameSnapshot, AnUnknownGameIsADatabaseError) {
  Engine engine;
  auto created = create_game_snapshot(engine.ctx(), "no_such_game", "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::Db);
}

// The copies would not fit: the planner says how much it needs and how much there is, and
// stores nothing.
TEST(CreateGameSnapshot, RefusesWhenTheBackupsVolumeCannotHoldTheCopies) {
  Engine engine;
  write_file(engine.game() / "big.bin", std::string(4096, 'x'));
  // The message below reports 1000 bytes available, so 64 MiB of the free space are held back:
  // 67,109,864 - 67,108,864 = 1000, less than the 4096 bytes of big.bin.
  archive::set_free_bytes_override_for_tests(std::uint64_t{64} * 1024 * 1024 + 1000);
  auto created = create_game_snapshot(engine.ctx(), kGameId, "x");
  // Cleared before the assertions, because a failing ASSERT returns early and the override would
  // carry over into later tests.
  archive::set_free_bytes_override_for_tests(std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(created.error().text(), "磁盘空间不足：需要 4096 字节，可用 1000 字节");
  EXPECT_EQ(count_rows(engine, "snapshots"), 0);
  EXPECT_EQ(count_rows(engine, "file_transactions"), 0);
}

TEST(CheckSnapshotRootRegistered, ARegistrationChangedSincePlanningIsAConflict) {
  Engine engine;
  // The check takes an open connection, so the caller can run it under a lock it already holds.
  auto guard = engine.ctx().db.lock();
  EXPECT_TRUE(check_snapshot_root_registered(guard.conn(), kGameId, engine.game()));
  // The row is unchanged here; passing another path stands for a registration that moved between
  // planning and this check. The two paths differing is enough for a conflict.
  auto moved = check_snapshot_root_registered(guard.conn(), kGameId, engine.temp() / "elsewhere");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(moved.error().text(), "游戏登记目录已改变，请重新生成快照计划");
}

TEST(ListCommittedSnapshots, AManifestThatNoLongerAgreesWithItsRowFailsTheWholeListing) {
  Engine engine;
  // This first snapshot stays intact. The listing still fails as a whole instead of returning it
  // and leaving out the bad one.
  committed_snapshot(engine, "a");
  const auto edited = committed_snapshot(engine, "b");
  // Changing one field of the parsed manifest and writing it back keeps the file well formed, so
  // the error comes from the comparison with the row and not from parsing.
  auto manifest = records::read_snapshot_manifest(read_file(fs::path(edited.path) / "manifest.json")).value();
  manifest.game_id = "other";
  fs::remove(fs::path(edited.path) / "manifest.json");
  write_file(fs::path(edited.path) / "manifest.json", records::write_snapshot_manifest(manifest));
  auto listed = list_committed_snapshot_paths(engine.ctx(), kGameId);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(listed.error().text(), "快照清单与登记记录不一致");
}

// One row of the table: with joined set the call must succeed and give that path, and kind and
// text are not looked at; with joined empty they are the expected error.
struct RelativeCase {
  std::string name;
  std::string relative;
  std::optional<std::string> joined;  // the machine path below "/base"; none when refused
  ErrorKind kind = ErrorKind::Invalid;
  std::string text;
};

class SnapshotPathToUtf8 : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(SnapshotPathToUtf8, AcceptsOnlyTheFormARestoreWouldWrite) {
  const auto& c = GetParam();
  auto joined = snapshot_path_to_utf8("/base", c.relative);
  if (c.joined) {
    ASSERT_TRUE(joined) << joined.error().display();
    EXPECT_EQ(joined->native(), *c.joined);
    // Ends an accepted row here, since the checks below are for refused ones.
    return;
  }
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), c.kind);
  EXPECT_EQ(joined.error().text(), c.text);
}

// Backslashes separate components and become '/' in the joined path. A "." component is refused
// and not dropped, since "a\.\b" would come back as "a\b" and no longer match its key. Parent and
// absolute paths have the kind UnsafeArchive, the other two Invalid. The byte 0xFF occurs nowhere
// in valid UTF-8, and that error leaves out the path.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotPathToUtf8,
    ::testing::Values(
        RelativeCase{"Nested", "a\\b.txt", "/base/a/b.txt", {}, {}},
        RelativeCase{"DotComponent", "a\\.\\b", std::nullopt, ErrorKind::Invalid, "快照路径在恢复时会被改写: a\\.\\b"},
        RelativeCase{"Parent", "..\\x", std::nullopt, ErrorKind::UnsafeArchive, "路径穿越条目: ..\\x"},
        RelativeCase{"Absolute", "/etc/passwd", std::nullopt, ErrorKind::UnsafeArchive, "绝对路径条目: /etc/passwd"},
        RelativeCase{"NotUtf8", "bad\xff", std::nullopt, ErrorKind::Invalid, "快照路径必须是有效的 UTF-8"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::snapshot::testing
