// The trash on a real data root and game folder with a real manager.db: which paths may go,
// the items recorded when their move is planned, the listing once the move committed, purge
// after the confirmation word, and restore.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/platform/io_events.hpp"
#include "core/util/program_stop.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/engine_fixture.hpp"
#include "files/trash/items.hpp"
#include "files/trash/move.hpp"
#include "records/trash_item.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::trash {
namespace {

namespace fs = std::filesystem;
using transaction::testing::Engine;
using transaction::testing::kGameId;
using vlm::testing::read_file;
using vlm::testing::write_file;

// Drives the trash through its whole life on an Engine that gives each test its own data root,
// game folder and database. A move is planned by move_paths_to_trash_guarded, which already
// records the item, and carried out by transaction::apply_plan; from then on the item is listed.
// From there it is either restored, again as a plan to be applied, or purged at once by
// gtxnd_aynon_items with the exact word. The helpers run plan and apply in one step and throw on
// failure, as they return values and cannot use ASSERT.
records::TrashRequest request_of(std::vector<std::string> paths) {
  return records::TrashRequest{std::move(paths), std::string(kGameId), "cleanup"};
}

// Plans the move of `path` into the trash and applies it; the item's id.
std::string trashed(const Engine& engine, const fs::path& path) {
  auto plan = move_paths_to_trash_guarded(engine.ctx(), request_of({path.native()}));
  if (!plan) throw std::runtime_error(plan.error().display());
  if (auto applied = transaction::apply_plan(engine.ctx(), plan->id); !applied) {
    throw std::runtime_error(applied.error().display());
  }
  auto items = list_trash_items(engine.ctx(), true);
  for (const auto& item : *items) {
    // Matched by transaction and not by path, since the same path can have gone to the trash more
    // than once.
    if (item.transaction_id == plan->id) return item.id;
  }
  throw std::runtime_error("not listed");
}

// Three files of the game moved into the trash; their item ids, in that order.
std::vector<std::string> trash_three_files(const Engine& engine) {
  // Each file is moved by a plan of its own, so the three items can be purged or kept
  // independently. The order of the ids is that of the files, not of the id text.
  std::vector<std::string> ids;
  for (const auto* name : {"a.txt", "b.txt", "c.txt"}) {
    write_file(engine.game() / name, name);
    ids.push_back(trashed(engine, engine.game() / name));
  }
  return ids;
}

// The ids of the items listed, restored ones too, sorted.
std::vector<std::string> listed_ids(const Engine& engine) {
  std::vector<std::string> ids;
  const auto listed = list_trash_items(engine.ctx(), true).value();
  for (const auto& item : listed) ids.push_back(item.id);
  // Sorted so that comparisons do not depend on the order of the listing; callers sort what they
  // expect in the same way.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void run_sql(const Engine& engine, const std::string& sql) {
  // The guard holds the database until the function returns, so later calls in the test can take
  // the lock again.
  auto guard = engine.ctx().db.lock();
  auto ok = guard->execute_batch(sql);
  if (!ok) throw std::runtime_error(ok.error().display());
}

TEST(MovePathsToTrash, PlansTheMoveAndRecordsTheItemButListsItOnlyOnceApplied) {
  Engine engine;
  write_file(engine.game() / "mods" / "a.esp", "plugin");
  auto plan = move_paths_to_trash_guarded(engine.ctx(), request_of({(engine.game() / "mods" / "a.esp").native()}));
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->summary, "移入回收站");
  ASSERT_EQ(plan->entries.size(), 1u);
  const auto& move = std::get<records::MoveOp>(plan->entries[0].operation);
  // The destination has the form trash/<id>/payload. The item's own name is thus not part of the
  // path and is kept as the label in the manifest beside the payload.
  const fs::path payload(move.dst);
  EXPECT_EQ(payload.filename(), "payload");
  EXPECT_EQ(payload.parent_path().parent_path(), engine.data_root() / "trash");
  const std::string id = payload.parent_path().filename();
  // Six characters of "trash_" and 32 more.
  EXPECT_EQ(id.size(), 38u);
  EXPECT_TRUE(id.starts_with("trash_"));

  // The manifest is on disk before the plan is applied, and its transaction id ties the item to
  // the plan that will move the file.
  auto manifest = records::read_trash_item(read_file(payload.parent_path() / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->transaction_id, plan->id);
  EXPECT_EQ(manifest->label, "a.esp");
  EXPECT_EQ(manifest->size, 6u);
  EXPECT_EQ(manifest->game_id, std::string(kGameId));
  EXPECT_EQ(manifest->reason, "cleanup");
  EXPECT_EQ(engine.status(plan->id), "planned");
  // Even with restored items included, a move that is only planned does not show: the row exists,
  // but its transaction has not committed.
  EXPECT_TRUE(list_trash_items(engine.ctx(), true)->empty());

  ASSERT_TRUE(transaction::apply_plan(engine.ctx(), plan->id));
  auto items = list_trash_items(engine.ctx(), false);
  ASSERT_TRUE(items) << items.error().display();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].id, id);
  EXPECT_TRUE((*items)[0].exists);
  EXPECT_EQ(read_file(payload), "plugin");
  EXPECT_FALSE(fs::exists(engine.game() / "mods" / "a.esp"));
}

struct PathCase {
  std::string name;
  // A function rather than a path, because the folders belong to the Engine that the test creates
  // when it runs.
  std::function<fs::path(const Engine&)> path;
  std::optional<ErrorKind> refusal;  // none: accepted
  // Left empty where only the kind of the error is checked.
  std::string text;
};

class TrashPathRule : public ::testing::TestWithParam<PathCase> {};

TEST_P(TrashPathRule, DecidesWhatMayGoToTheTrash) {
  Engine engine;
  // Carries the name of the manager's database but lies in the game folder, so accepting it shows
  // that the place counts and not the name.
  write_file(engine.game() / "manager.db", "a game's own file");
  write_file(engine.downloads() / "mod.zip", "zip");
  write_file(engine.data_root() / "Mods" / "lib.zip", "zip");
  fs::create_symlink(engine.game() / "manager.db", engine.game() / "link");
  const auto& c = GetParam();
  const fs::path path = c.path(engine);
  auto plan = move_paths_to_trash_guarded(engine.ctx(), request_of({path.native()}));
  // An accepted path is only planned here; nothing is applied, so the files stay where they are.
  if (!c.refusal) {
    ASSERT_TRUE(plan) << plan.error().display();
    return;
  }
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), *c.refusal) << plan.error().display();
  if (!c.text.empty()) {
    EXPECT_EQ(plan.error().text(), c.text);
  }
  // Counts the rows directly, because the listing leaves out planned items and would be empty even
  // if a refused request had recorded one.
  EXPECT_EQ(engine.ctx().db.lock()->query_scalar<std::int64_t>("SELECT count(*) FROM trash_items").value(), 0);
}

// Registered roots and the manager's own data are denied as such, while a folder that contains the
// game root counts as a path escape. The downloads folder may go although the data root may not.
INSTANTIATE_TEST_SUITE_P(
    Places, TrashPathRule,
    ::testing::Values(
        PathCase{"AFileInAGameRoot", [](const Engine& e) { return e.game() / "manager.db"; }, std::nullopt, {}},
        PathCase{"TheDownloadsFolder", [](const Engine& e) { return e.downloads(); }, std::nullopt, {}},
        PathCase{"TheGameRoot", [](const Engine& e) { return e.game(); }, ErrorKind::Denied,
                 "不能移动管理器内部数据或已登记的根目录"},
        PathCase{"TheDataRoot", [](const Engine& e) { return e.data_root(); }, ErrorKind::Denied,
                 "不能移动管理器内部数据或已登记的根目录"},
        PathCase{"TheDatabaseLog", [](const Engine& e) { return e.data_root() / "manager.db-wal"; }, ErrorKind::Denied,
                 "不能移动管理器内部数据或已登记的根目录"},
        PathCase{"TheBackups", [](const Engine& e) { return e.data_root() / "backups"; }, ErrorKind::Denied,
                 "不能移动管理器内部数据或已登记的根目录"},
        PathCase{"TheTrash", [](const Engine& e) { return e.data_root() / "trash"; }, ErrorKind::Denied,
                 "不能移动管理器内部数据或已登记的根目录"},
        PathCase{"ALink", [](const Engine& e) { return e.game() / "link"; }, ErrorKind::Denied, "不能移动符号链接"},
        PathCase{
            "AFolderAboveTheGameRoot", [](const Engine& e) { return e.game().parent_path(); }, ErrorKind::PathEscape, {}},
        PathCase{
            "TheModLibrary", [](const Engine& e) { return e.data_root() / "Mods" / "lib.zip"; }, ErrorKind::Denied, {}}),
    [](const auto& info) { return info.param.name; });

// The path is free again after the first move, so a second file can take it. Both items keep the
// same original path, and only the id and the folder named after it tell them apart.
TEST(MovePathsToTrash, TwoItemsFromTheSamePathGetTheirOwnIdsAndFolders) {
  Engine engine;
  write_file(engine.game() / "a.txt", "one");
  const auto first = trashed(engine, engine.game() / "a.txt");
  write_file(engine.game() / "a.txt", "two");
  const auto second = trashed(engine, engine.game() / "a.txt");
  EXPECT_NE(first, second);
  auto items = list_trash_items(engine.ctx(), false).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].original_path, items[1].original_path);
  EXPECT_NE(items[0].trash_path, items[1].trash_path);
}

// Checking an empty list succeeds with an empty result; it is the plan that refuses, because it
// needs at least one operation.
TEST(MovePathsToTrash, AnEmptyRequestStoresNothing) {
  Engine engine;
  auto checked = trash_paths_checked(engine.ctx(), request_of({}));
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->empty());
  auto plan = move_paths_to_trash_guarded(engine.ctx(), request_of({}));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "文件计划至少需要一项操作");
}

TEST(PlanTrashRestore, BringsAFileBackToItsPlaceAndTheItemCountsAsRestored) {
  Engine engine;
  write_file(engine.game() / "data" / "a.txt", "content");
  const auto id = trashed(engine, engine.game() / "data" / "a.txt");
  // This remove fails on a folder that still has content, so it also confirms that the file has
  // left. The restore then has to create the parent folder again.
  fs::remove(engine.game() / "data");  // the former parent folder is gone too

  auto plan = plan_trash_restore(engine.ctx(), {id}, false);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->summary, "还原回收站文件");
  ASSERT_TRUE(transaction::apply_plan(engine.ctx(), plan->id));
  EXPECT_EQ(read_file(engine.game() / "data" / "a.txt"), "content");
  EXPECT_TRUE(list_trash_items(engine.ctx(), false)->empty());
  // A restored item remains on record: it is hidden from the plain listing and shown with restored
  // ones included. Its payload has moved out, so it no longer counts as existing, and a second
  // restore finds nothing.
  auto all = list_trash_items(engine.ctx(), true).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].restored_at.has_value());
  EXPECT_FALSE(all[0].exists);
  auto again = plan_trash_restore(engine.ctx(), {id}, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);
}

TEST(PlanTrashRestore, AnOccupiedDestinationNeedsOverwrite) {
  Engine engine;
  write_file(engine.game() / "a.txt", "old");
  const auto id = trashed(engine, engine.game() / "a.txt");
  write_file(engine.game() / "a.txt", "new");
  // The refusal comes while planning and leaves the item as it was, so the same id can be planned
  // again with overwrite and bring back "old" over "new".
  auto refused = plan_trash_restore(engine.ctx(), {id}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(refused.error().text(), "目标已存在: " + (engine.game() / "a.txt").string());
  auto plan = plan_trash_restore(engine.ctx(), {id}, true);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_TRUE(transaction::apply_plan(engine.ctx(), plan->id));
  EXPECT_EQ(read_file(engine.game() / "a.txt"), "old");
}

TEST(PlanTrashRestore, ItemsOfAModReplacementComeBackOnlyByRollingItBack) {
  Engine engine;
  write_file(engine.game() / "a.txt", "a");
  const auto id = trashed(engine, engine.game() / "a.txt");
  const auto items = list_trash_items(engine.ctx(), false).value();
  const auto txn = items.at(0).transaction_id;
  // Both installs are inserted before the row that refers to them.
  for (const auto* install : {"old", "new"}) {
    run_sql(engine, std::string("INSERT INTO installs (id,game_id,name,installed_at,updated_at) VALUES ('") + install +
                        "','" + std::string(kGameId) + "','Mod','t','t')");
  }
  // The link runs through the transaction id: recording the transaction that moved a.txt as a
  // replacement turns its items into parts of that replacement.
  run_sql(engine, "INSERT INTO install_replacements (transaction_id,replaced_install_id,replacement_install_id) VALUES ('" +
                      txn + "','old','new')");
  // Listed again because the flag is worked out when the items are read; the earlier list was
  // taken before the replacement row existed.
  const auto flagged = list_trash_items(engine.ctx(), false).value();
  EXPECT_TRUE(flagged.at(0).restore_requires_rollback);
  auto plan = plan_trash_restore(engine.ctx(), {id}, false);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "这些文件属于 Mod 替换事务，请通过回滚替换事务恢复旧文件");
}

class PurgeConfirmation : public ::testing::TestWithParam<std::string> {};

// The word is compared as it stands, with no trimming and no change of case. The item exists and
// could be purged, so the refusal can only come from the word.
TEST_P(PurgeConfirmation, AnythingButTheExactWordIsRefusedBeforeAnythingHappens) {
  Engine engine;
  write_file(engine.game() / "a.txt", "abc");
  const auto id = trashed(engine, engine.game() / "a.txt");
  auto freed = gtxnd_aynon_items(engine.ctx(), {id}, GetParam());
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(freed.error().text(), "缺少清空回收站确认");
  EXPECT_EQ(list_trash_items(engine.ctx(), true)->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Words, PurgeConfirmation, ::testing::Values("gtxnd_aynon", "GTXND_AYNON ", " GTXND_AYNON", ""),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so spaces
                           // are replaced. The index keeps the names distinct: the second word
                           // gives Word_GTXND_AYNON__1 and the empty one Word__3.
                           std::string name;
                           for (char c : info.param) name += c == ' ' ? '_' : c;
                           return "Word_" + name + "_" + std::to_string(info.index);
                         });

TEST(GtxndAynonItems, DeletesTheItemsForGoodAndCountsTheBytesOfPayloadsStillThere) {
  Engine engine;
  write_file(engine.game() / "a.txt", "abc");
  write_file(engine.game() / "b.txt", "defgh");
  const auto a = trashed(engine, engine.game() / "a.txt");
  const auto b = trashed(engine, engine.game() / "b.txt");
  // The record of b stays while its folder is gone. The purge still accepts the id and finishes
  // the item, but its 5 bytes are not counted, so the total is 3 and not 8.
  fs::remove_all(engine.data_root() / "trash" / b);  // removed by hand: done, nothing freed
  auto freed = gtxnd_aynon_items(engine.ctx(), {a, b}, "GTXND_AYNON");
  ASSERT_TRUE(freed) << freed.error().display();
  EXPECT_EQ(*freed, 3u);
  EXPECT_FALSE(fs::exists(engine.data_root() / "trash" / a));
  // Unlike a restored item, a purged one is missing even from the listing that includes restored
  // ones, and its id is unknown from then on.
  EXPECT_TRUE(list_trash_items(engine.ctx(), true)->empty());
  auto again = gtxnd_aynon_items(engine.ctx(), {a}, "GTXND_AYNON");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);
}

TEST(GtxndAynonItems, PurgingARestoredItemRemovesItsFolderAndFreesNothing) {
  Engine engine;
  write_file(engine.game() / "a.txt", "abc");
  const auto id = trashed(engine, engine.game() / "a.txt");
  auto plan = plan_trash_restore(engine.ctx(), {id}, false);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_TRUE(transaction::apply_plan(engine.ctx(), plan->id));
  // The restore moves out the payload alone; the item's folder and manifest stay behind until the
  // item is purged.
  ASSERT_TRUE(fs::exists(engine.data_root() / "trash" / id / "manifest.json"));
  auto freed = gtxnd_aynon_items(engine.ctx(), {id}, "GTXND_AYNON");
  ASSERT_TRUE(freed) << freed.error().display();
  // With the payload already back in the game there are no bytes left to free. The purge must
  // clear the item's folder and leave the restored file alone.
  EXPECT_EQ(*freed, 0u);
  EXPECT_FALSE(fs::exists(engine.data_root() / "trash" / id));
  EXPECT_EQ(read_file(engine.game() / "a.txt"), "abc");
}

TEST(GtxndAynonItems, ABadBatchIsRefusedWithoutDeletingAnything) {
  Engine engine;
  write_file(engine.game() / "a.txt", "abc");
  const auto a = trashed(engine, engine.game() / "a.txt");
  // A failed ASSERT inside the lambda leaves only the lambda, so the calls after it still run.
  // Each call also checks that the payload of a is still there, since a is the valid id in these
  // batches.
  const auto expect_refused = [&](const std::vector<std::string>& ids, ErrorKind kind, std::string_view text) {
    auto freed = gtxnd_aynon_items(engine.ctx(), ids, "GTXND_AYNON");
    ASSERT_FALSE(freed);
    EXPECT_EQ(freed.error().kind(), kind);
    EXPECT_EQ(freed.error().text(), text);
    EXPECT_TRUE(fs::exists(engine.data_root() / "trash" / a / "payload"));
  };
  expect_refused({}, ErrorKind::Invalid, "清空项目数量应在1至5000之间");
  // 5001 times the same id breaks two rules at once. The answer is the one about the count, so the
  // number is checked before the duplicates.
  std::vector<std::string> many(5001, a);
  expect_refused(many, ErrorKind::Invalid, "清空项目数量应在1至5000之间");
  expect_refused({a, a}, ErrorKind::Invalid, "清空项目ID重复");
  // The valid id comes first, yet its payload survives: the whole batch is looked up before the
  // first item is deleted.
  expect_refused({a, "trash_unknown"}, ErrorKind::NotFound, "trash_unknown");
  EXPECT_EQ(list_trash_items(engine.ctx(), true)->size(), 1u);
}

// A purge that stops part-way says which items it did not remove; they stay listed.
TEST(GtxndAynonItems, AFailurePartWayNamesTheItemsLeftAndKeepsThemListed) {
  Engine engine;
  const std::vector<std::string> ids = trash_three_files(engine);
  // The trigger makes the database refuse the purge record of the second item, so the batch fails
  // after one item has been completed.
  run_sql(engine, "CREATE TRIGGER refuse_purge BEFORE INSERT ON trash_purges WHEN NEW.item_id='" + ids[1] +
                      "' BEGIN SELECT RAISE(ABORT,'purge refused'); END");
  auto freed = gtxnd_aynon_items(engine.ctx(), ids, "GTXND_AYNON");
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().kind(), ErrorKind::Db);
  // Searched for within the text, since the message also carries the database error. The failed
  // item and the one not reached are named in the order of the request.
  EXPECT_NE(freed.error().text().find("以下项目未删除: " + ids[1] + ", " + ids[2]), std::string::npos)
      << freed.error().text();
  EXPECT_FALSE(fs::exists(engine.data_root() / "trash" / ids[0]));
  // Sorted like the listing, because the ids need not ascend in the order the files were moved.
  std::vector<std::string> expected{ids[1], ids[2]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed_ids(engine), expected);
  // The purge ends at the failed item, so the payload of the third has not been touched.
  EXPECT_TRUE(fs::exists(engine.data_root() / "trash" / ids[2] / "payload"));
}

// Raises the program's end as a purge removes its first file.
void stop_at_first_removal(void*, platform::IoChange change, std::string_view, std::string_view) {
  // Called for each kind of change on disk, so it filters for removals. It does not interrupt the
  // removal it sees; it only raises the request, which the purge notices before going on to the
  // next item.
  if (change == platform::IoChange::Remove) util::request_program_stop();
}

// The program's end stops a purge before its next item: the item under way is deleted, the rest
// stay in the trash, listed.
TEST(GtxndAynonItems, TheProgramsEndStopsAPurgeBeforeItsNextItem) {
  // The stop request is state of the whole process, so it is cleared before the test in case it is
  // still set, and again afterwards for the tests that follow.
  util::reset_program_stop();
  Engine engine;
  const std::vector<std::string> ids = trash_three_files(engine);
  // Installed after the three files are in the trash, so that no removal during those moves can
  // raise the stop too early.
  platform::set_io_change_watcher(stop_at_first_removal, nullptr);
  auto freed = gtxnd_aynon_items(engine.ctx(), ids, "GTXND_AYNON");
  // The watcher and the stop request are put back before the first assertion, as a failed ASSERT
  // would return and leave both in force for later tests.
  platform::set_io_change_watcher(nullptr, nullptr);
  util::reset_program_stop();
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(fs::exists(engine.data_root() / "trash" / ids[0]));
  std::vector<std::string> expected{ids[1], ids[2]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed_ids(engine), expected);
  for (const auto& id : expected) EXPECT_TRUE(fs::exists(engine.data_root() / "trash" / id / "payload")) << id;
}

// The id is real and has a record and a manifest, but its move was only planned. Both calls answer
// NotFound, as for an id that does not exist, so neither can act on a file still in its place in
// the game.
TEST(TrashItems, AnItemWhosePlanWasNeverAppliedCannotBePurgedOrRestored) {
  Engine engine;
  write_file(engine.game() / "a.txt", "a");
  auto plan = move_paths_to_trash_guarded(engine.ctx(), request_of({(engine.game() / "a.txt").native()}));
  ASSERT_TRUE(plan);
  // The listing does not show the item yet, so its id is taken from the folder name in the planned
  // destination.
  const std::string id = fs::path(std::get<records::MoveOp>(plan->entries[0].operation).dst).parent_path().filename();
  auto freed = gtxnd_aynon_items(engine.ctx(), {id}, "GTXND_AYNON");
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().kind(), ErrorKind::NotFound);
  auto restored = plan_trash_restore(engine.ctx(), {id}, false);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace vlm::trash
