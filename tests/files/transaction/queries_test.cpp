// The agreement checks between manager.db and the disk: snapshot manifests and the install
// rows a transaction records.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "files/transaction/apply.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/queries.hpp"
#include "records/snapshot_manifest.hpp"

namespace vlm::transaction::testing {
namespace {

using vlm::testing::write_file;

// Writes a manifest into the fixed snapshot_1 folder whatever `recorded_path` says, so a test can
// make the file disagree with the place it lies in. Callers use it again to replace an earlier
// manifest, and get back the folder rather than the manifest's path.
fs::path write_manifest(const Engine& engine, std::string_view game_id, const fs::path& recorded_path) {
  const auto folder = engine.data_root() / "backups/snapshots/snapshot_1";
  records::SnapshotManifest manifest;
  manifest.id = "snapshot_1";
  manifest.game_id = std::string(game_id);
  manifest.path = recorded_path.native();
  manifest.root_path = engine.game().native();
  manifest.created_at = "2026-01-01T00:00:00.000Z";
  write_file(folder / "manifest.json", records::write_snapshot_manifest(manifest));
  return folder;
}

TEST(CheckSnapshotManifest, AcceptsTheRegisteredGameAndPathEvenWithATrailingSeparator) {
  Engine engine;
  const auto folder = engine.data_root() / "backups/snapshots/snapshot_1";
  // The recorded path ends in "/" while the path passed to the check does not, so the two agree as
  // folders but would fail a plain string comparison.
  write_manifest(engine, kGameId, folder.native() + "/");
  auto manifest = check_snapshot_manifest(engine.ctx(), kGameId, folder.native());
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->id, "snapshot_1");
}

// Each step spoils one property and leaves the rest valid, so a refusal can be traced to that
// property alone.
TEST(CheckSnapshotManifest, RefusesAnotherGameAnotherFolderALinkAndBrokenJson) {
  Engine engine;
  const auto folder = engine.data_root() / "backups/snapshots/snapshot_1";
  write_manifest(engine, "another_game", folder);
  EXPECT_EQ(check_snapshot_manifest(engine.ctx(), kGameId, folder.native()).error().text(), "快照清单与登记记录不一致");
  // The game now matches and only the recorded folder differs from where the manifest lies. The
  // text is the same as for the wrong game.
  write_manifest(engine, kGameId, engine.data_root() / "backups/snapshots/other");
  EXPECT_EQ(check_snapshot_manifest(engine.ctx(), kGameId, folder.native()).error().text(), "快照清单与登记记录不一致");

  // Unparseable content is reported as a Json error, a different kind of answer from a manifest
  // that parses but disagrees.
  write_file(folder / "manifest.json", "{not json");
  EXPECT_EQ(check_snapshot_manifest(engine.ctx(), kGameId, folder.native()).error().kind(), ErrorKind::Json);

  // A fully valid manifest goes back first. The link then leads to acceptable content, so a check
  // that followed it would pass, and the refusal must come from the link itself.
  write_manifest(engine, kGameId, folder);
  fs::rename(folder / "manifest.json", folder / "real.json");
  fs::create_symlink(folder / "real.json", folder / "manifest.json");
  EXPECT_FALSE(check_snapshot_manifest(engine.ctx(), kGameId, folder.native()));
}

TEST(InstallTransactionCheck, RunsTheRegisteredInstallChecksOnlyForTransactionsWithInstallRows) {
  Engine engine;
  write_file(engine.game() / "a", "a");
  std::vector<std::string> seen;
  // The registered check refuses whatever it is shown, so an apply that succeeds already proves it
  // did not run. `seen` is captured by reference and has to outlive the apply calls below.
  engine.ctx().hooks->add_install_check(
      [&seen](const TransactionContext&, const InstallTransactionRow& row, const records::FilePlan&) -> Status {
        seen.push_back(row.install_id + ":" + row.action);
        return fail(AppError::conflict("替换计划不再待执行"));
      });
  auto plain = create_generic_file_plan(engine.ctx(), {copy_op(engine.game() / "a", engine.game() / "b")}, "s");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(approve_file_plan(engine.ctx(), plain->id));
  ASSERT_TRUE(apply_transaction_locked(engine.ctx(), plain->id));
  EXPECT_TRUE(seen.empty());

  auto install = create_generic_file_plan(engine.ctx(), {copy_op(engine.game() / "a", engine.game() / "c")}, "s");
  ASSERT_TRUE(install);
  {
    // The block gives the database guard back before the approval and the apply, which work
    // through the same context.
    auto guard = engine.ctx().db.lock();
    // Planning a generic transaction adds no install row, so one is inserted by hand. It leaves
    // out replaced_install_id, which therefore reads back as empty below.
    ASSERT_TRUE(
        guard->execute("INSERT INTO install_transactions (install_id,transaction_id,action,created_at) VALUES "
                       "('install_1',?1,'install','t')",
                       {install->id}));
    auto row = read_install_transaction_row(guard.conn(), install->id);
    ASSERT_TRUE(row) << row.error().display();
    // The outer result tells whether the query worked, the inner optional whether a row exists for
    // this transaction.
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->action, "install");
    EXPECT_FALSE((*row)->replaced_install_id.has_value());
  }
  ASSERT_TRUE(approve_file_plan(engine.ctx(), install->id));
  auto refused = apply_transaction_locked(engine.ctx(), install->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "替换计划不再待执行");
  // One element means the check ran once, with the row's own values joined as "install_1:install".
  EXPECT_EQ(seen, std::vector<std::string>{"install_1:install"});
  // The refusal comes before the status moves to "applying", so the plan stays approved and the
  // copy to "c" never begins.
  EXPECT_EQ(engine.status(install->id), "approved");
  EXPECT_FALSE(fs::exists(engine.game() / "c"));
}

TEST(TrashGuard, AGenericTransactionCannotCarryTheModLibraryIntoTheTrash) {
  Engine engine;
  write_file(engine.data_root() / "Mods/lib.zip", "library");
  // A system plan may name the library; the apply still refuses to trash it.
  auto plan = validate_file_plan(engine.ctx(),
                                 {move_op(engine.data_root() / "Mods/lib.zip", engine.data_root() / "trash/item/payload")},
                                 "trash", true, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().display();
  {
    // validate_file_plan hands back a plan without storing it. The row has to exist before the
    // plan can be approved and applied by its id.
    auto guard = engine.ctx().db.lock();
    ASSERT_TRUE(insert_planned_transaction(guard.conn(), *plan, "internal"));
  }
  ASSERT_TRUE(approve_file_plan(engine.ctx(), plan->id));
  auto refused = apply_transaction_locked(engine.ctx(), plan->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "不能通过通用回收站移走 Mods 库目录或库文件：" +
                                        (engine.data_root() / "Mods/lib.zip").native() + "。请通过 Mods 库管理入口操作。");
  EXPECT_TRUE(fs::exists(engine.data_root() / "Mods/lib.zip"));
}

}  // namespace
}  // namespace vlm::transaction::testing
