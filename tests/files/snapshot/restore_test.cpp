// Planning a game folder back into a committed snapshot: what is moved out, what is copied back,
// and the refusals before anything is stored.
#include <filesystem>

#include <gtest/gtest.h>

#include "files/snapshot/restore.hpp"
#include "snapshot_fixture.hpp"

namespace vlm::snapshot::testing {
namespace {

using vlm::testing::read_file;
using vlm::testing::write_file;

// Compares kind and text exactly, and shows the id of a plan that should not have been made.
// ASSERT leaves only this helper, so the calling test goes on after a failure here.
void expect_refused(const Result<records::FilePlan>& plan, ErrorKind kind, const std::string& text) {
  ASSERT_FALSE(plan) << "planned " << plan->id;
  EXPECT_EQ(plan.error().kind(), kind) << plan.error().display();
  EXPECT_EQ(plan.error().text(), text);
}

TEST(PlanSnapshotRestore, MovesOutWhatTheSnapshotLacksAndCopiesBackWhatDiffers) {
  Engine engine;
  const auto& game = engine.game();
  write_file(game / "keep.txt", "keep");
  write_file(game / "edit.txt", "old");
  write_file(game / "gone.txt", "gone");
  const auto snapshot = committed_snapshot(engine);

  fs::remove(game / "edit.txt");
  // Four bytes against the three of the snapshot. The size tells later that the plan recorded the
  // current content as the state before the copy.
  write_file(game / "edit.txt", "new!");
  fs::remove(game / "gone.txt");
  write_file(game / "mods" / "added.txt", "added");
  fs::create_directories(game / "empty");

  auto plan = plan_snapshot_restore(engine.ctx(), kGameId, snapshot.id);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->summary, "恢复快照: s");
  // Two moves and two copies. The unchanged keep.txt must not appear in the plan at all.
  ASSERT_EQ(plan->entries.size(), 4u);
  // Moves first, in the scan's order: the whole empty folder, and the added file alone.
  const auto* empty = std::get_if<records::MoveOp>(&plan->entries[0].operation);
  const auto* added = std::get_if<records::MoveOp>(&plan->entries[1].operation);
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(empty->src, (game / "empty").native());
  // Files keep their path relative to the game folder inside the backup, so two steps up from
  // backup/mods/added.txt give the backup folder itself.
  const fs::path backup = fs::path(added->dst).parent_path().parent_path();
  EXPECT_EQ(backup.parent_path(), engine.data_root() / "backups");
  EXPECT_TRUE(backup.filename().native().starts_with("snapshot-restore_"));
  EXPECT_EQ(empty->dst, (backup / "empty").native());
  EXPECT_EQ(added->dst, (backup / "mods" / "added.txt").native());
  // Then the copies: the changed file over its current content, the deleted one anew.
  const auto* edit = std::get_if<records::CopyOp>(&plan->entries[2].operation);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->dst, (game / "edit.txt").native());
  EXPECT_EQ(plan->entries[2].before->size, 4u);
  // The deleted file has nothing at its destination, so there is no earlier state to record.
  EXPECT_EQ(plan->entries[3].before, std::nullopt);
  EXPECT_EQ(engine.status(plan->id), "planned");

  ASSERT_TRUE(transaction::apply_plan(engine.ctx(), plan->id));
  // After applying, the game holds the snapshot's content again, and what was moved out can still
  // be read from the backup folder.
  EXPECT_EQ(read_file(game / "edit.txt"), "old");
  EXPECT_EQ(read_file(game / "gone.txt"), "gone");
  EXPECT_EQ(read_file(backup / "mods" / "added.txt"), "added");
  EXPECT_TRUE(fs::is_directory(backup / "empty"));
  EXPECT_FALSE(fs::exists(game / "empty"));
  // The folder that held the added file stays, emptied; a second restore moves it out as an
  // empty folder the snapshot does not have, and then the folder matches.
  EXPECT_TRUE(fs::is_directory(game / "mods"));
  auto again = plan_snapshot_restore(engine.ctx(), kGameId, snapshot.id);
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_EQ(again->entries.size(), 1u);
  EXPECT_EQ(std::get<records::MoveOp>(again->entries[0].operation).src, (game / "mods").native());
  ASSERT_TRUE(transaction::apply_plan(engine.ctx(), again->id));
  // When nothing differs, the answer is a Conflict error and not a plan without entries.
  expect_refused(plan_snapshot_restore(engine.ctx(), kGameId, snapshot.id), ErrorKind::Conflict, "游戏目录已经与此快照一致");
}

TEST(PlanSnapshotRestore, OnlyACommittedSnapshotOfThisGameCanBeRestored) {
  Engine engine;
  write_file(engine.game() / "a.txt", "a");
  // Creating a snapshot only plans it. As the plan is never applied, the snapshot exists but is
  // not committed, and it is refused just like an id that was never known: NotFound, with the id
  // as the text.
  auto planned = create_game_snapshot(engine.ctx(), kGameId, "planned");
  ASSERT_TRUE(planned) << planned.error().display();
  expect_refused(plan_snapshot_restore(engine.ctx(), kGameId, planned->first.id), ErrorKind::NotFound, planned->first.id);
  expect_refused(plan_snapshot_restore(engine.ctx(), kGameId, "snapshot_unknown"), ErrorKind::NotFound, "snapshot_unknown");
}

TEST(PlanSnapshotRestore, AFileWhereTheSnapshotHasAnEmptyFolderIsATypeClash) {
  Engine engine;
  // An empty folder is part of what a snapshot records, so a file at the same path later counts as
  // a clash. It is refused with the relative path instead of being moved aside.
  fs::create_directories(engine.game() / "slot");
  const auto snapshot = committed_snapshot(engine);
  fs::remove(engine.game() / "slot");
  write_file(engine.game() / "slot", "file now");
  expect_refused(plan_snapshot_restore(engine.ctx(), kGameId, snapshot.id), ErrorKind::Conflict, "快照路径类型冲突: slot");
}

TEST(PlanSnapshotRestore, ASnapshotCopyChangedInsideTheDataRootIsRefusedNamingIt) {
  Engine engine;
  write_file(engine.game() / "a.txt", "original");
  const auto snapshot = committed_snapshot(engine);
  const fs::path copy = fs::path(snapshot.path) / "files" / "a.txt";
  fs::remove(copy);
  // The new content has the same length as "original", 8 bytes, so a comparison of sizes would not
  // notice the change; the content has to be checked.
  write_file(copy, "tampered");
  // With the game file gone the restore needs the stored copy, which forces the check on it.
  fs::remove(engine.game() / "a.txt");
  expect_refused(plan_snapshot_restore(engine.ctx(), kGameId, snapshot.id), ErrorKind::Conflict,
                 "快照文件校验失败: " + copy.string());
  EXPECT_EQ(count_rows(engine, "file_transactions"), 1);  // only the snapshot's own
}

TEST(PlanSnapshotRestore, AManifestKeyThatClimbsOutIsRefusedBeforeAnythingIsPlanned) {
  Engine engine;
  write_file(engine.game() / "a.txt", "a");
  const auto snapshot = committed_snapshot(engine);
  auto manifest = snapshot;
  // The key uses a backslash, which is an ordinary character in a POSIX file name. It still has to
  // count as a separator here, so that "..\\" is recognised as leaving the game folder.
  manifest.files.emplace("..\\outside.txt", records::Fingerprint{"file", 1, "00"});
  // The manifest on disk is replaced because the restore is given only the snapshot's id and has
  // to load the entries itself.
  fs::remove(fs::path(snapshot.path) / "manifest.json");
  write_file(fs::path(snapshot.path) / "manifest.json", records::write_snapshot_manifest(manifest));
  expect_refused(plan_snapshot_restore(engine.ctx(), kGameId, snapshot.id), ErrorKind::UnsafeArchive,
                 "路径穿越条目: ..\\outside.txt");
}

}  // namespace
}  // namespace vlm::snapshot::testing
