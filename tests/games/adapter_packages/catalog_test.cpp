// Catalog releases installed, bound to a scanned game folder and updated automatically, with the
// registry following through the transaction hooks: files by digest, manager.db rows and what the
// plug-in change listener was told.
#include "games/adapter_packages/catalog_release.hpp"

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "files/transaction/commands.hpp"
#include "games/adapter_packages/catalog_update.hpp"
#include "games/adapter_packages/plugin_transactions.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "records/deployment.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapter_packages::testing {
namespace {

using vlm::testing::read_file;
using vlm::testing::write_file;

// Adds to the workspace an install made under both locks, readers for the newest transaction and
// the catalog listing, and game folders the demo adapter recognises.
class Catalog : public CatalogWorkspace {
 public:
  // install_manager_plugin's blocking step: both locks, the reconciliation, then the install.
  Status install(const records::CatalogReleasePackage& release,
                 const std::optional<records::CatalogGameRegistration>& registration = std::nullopt) {
    // Both locks are held until the return, so the reconciliation and the install run as one step.
    // The workflow lock is taken before the file lock.
    auto workflow = plugin_workflow_lock();
    auto files = storage_location::lock_global_state();
    // A failed reconciliation is returned as the install's own error, and the install is then not
    // tried.
    if (auto reconciled = reconcile_plugin_deployments(ctx()); !reconciled) return fail(reconciled.error());
    return install_catalog_release(ctx(), release, registration);
  }
  // The rowid breaks the tie when two transactions carry the same created_at, so an update made
  // right after an install is still the one returned.
  std::string latest_transaction() {
    return scalar<std::string>("SELECT id FROM file_transactions ORDER BY created_at DESC, rowid DESC LIMIT 1");
  }
  // Reads the catalog listing for demo-game under the database lock, which is released on return.
  // A failed query marks the test as failed and yields an empty list, so check the size before
  // taking an element where the query may fail.
  std::vector<InstalledCatalogPlugin> listed() {
    auto locked = ctx().db.lock();
    auto rows = query_catalog_plugin_transaction(locked.conn(), std::string("demo-game"));
    EXPECT_TRUE(rows) << rows.error().debug();
    return rows ? *rows : std::vector<InstalledCatalogPlugin>{};
  }
  // A folder that the demo adapter's marker identifies.
  fs::path demo_game_folder(const std::string& name) {
    // The marker is written first because canonical needs an existing path. The canonical form
    // matters to the callers, which compare it with the stored root_path: a link in the temporary
    // folder's path would otherwise make the two differ.
    const fs::path folder = dir_.path() / "games" / name;
    write_file(folder / "DemoGame.exe", "MZ");
    return fs::canonical(folder);
  }
};

// Follows one install through everything it writes: the transaction, the origin with both digests,
// the deployment, the files, the registry rows and the listener. The transaction id ties the
// origin, the deployment and the listing together.
TEST_F(Catalog, AnInstallCommitsThePackageWithItsOriginAndDeployment) {
  const auto release = demo_release("1.0.0", demo_adapter());
  ASSERT_TRUE(install(release));
  const std::string id = latest_transaction();
  EXPECT_EQ(scalar<std::string>("SELECT kind||'|'||status||'|'||summary FROM file_transactions WHERE id=?1", {id}),
            "catalog_plugin_install|committed|安装云插件 demo-game 1.0.0");
  EXPECT_EQ(scalar<std::string>("SELECT plugin_id||'|'||adapter_sha256||'|'||skill_sha256 FROM catalog_plugin_origins "
                                "WHERE transaction_id=?1",
                                {id}),
            "42|" + sha256_of(demo_adapter()) + "|" + sha256_of(demo_skill()));
  EXPECT_EQ(scalar<std::string>("SELECT slug||'|'||install_path FROM plugin_deployments WHERE transaction_id=?1", {id}),
            "demo-game|" + package_dir().string());
  EXPECT_EQ(file_sha("adapter.json"), sha256_of(demo_adapter()));
  EXPECT_EQ(file_sha("SKILL.md"), sha256_of(demo_skill()));
  EXPECT_EQ(scalar<std::string>("SELECT version||'|'||enabled||'|'||validated FROM plugins WHERE slug='demo-game'"),
            "1.0.0|1|1");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM skills WHERE name='demo-game' AND source='external'"), 1);
  EXPECT_EQ(staged_releases(), 0u);
  EXPECT_EQ(told(), std::vector<std::string>{"demo-game"});
  EXPECT_EQ(listed(), (std::vector<InstalledCatalogPlugin>{{"demo-game", "1.0.0", id, "42"}}));

  // Even the identical release is refused once installed. The count of one transaction below shows
  // that the refusal left no second row.
  auto again = install(demo_release("1.0.0", demo_adapter()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(again.error().text(), "demo-game 已安装 1.0.0，不会覆盖现有版本；如需安装其他版本，请先移除适配包");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_transactions"), 1);
}

// One state of the package folder before an install, and how the install must answer it.
struct FolderCase {
  std::string name;
  // Called with the package folder's path before the install; it may leave the folder missing, as
  // the first case does.
  std::function<void(const fs::path&)> prepare;
  // Empty when the install goes ahead; else the start of the refusal.
  std::string refusal;
};

// The parameter comes in through WithParamInterface because Catalog already brings the gtest Test
// base; TestWithParam would add a second one.
class CatalogInstallFolder : public Catalog, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(CatalogInstallFolder, OnlyAMissingOrEmptyFolderIsTaken) {
  GetParam().prepare(package_dir());
  auto installed = install(demo_release("1.0.0", demo_adapter()));
  if (GetParam().refusal.empty()) {
    ASSERT_TRUE(installed) << installed.error().debug();
    EXPECT_EQ(file_sha("SKILL.md"), sha256_of(demo_skill()));
    return;
  }
  ASSERT_FALSE(installed);
  // Compared by its start, so a refusal may go on with details such as a path that differs from
  // run to run.
  EXPECT_TRUE(installed.error().text().starts_with(GetParam().refusal)) << installed.error().text();
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_transactions"), 0);
  EXPECT_EQ(staged_releases(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Folders, CatalogInstallFolder,
                         ::testing::Values(FolderCase{"Missing", [](const fs::path&) {}, ""},
                                           FolderCase{"Empty", [](const fs::path& dir) { fs::create_directories(dir); }, ""},
                                           FolderCase{"StrayFile",
                                                      [](const fs::path& dir) { write_file(dir / "notes.txt", "mine"); },
                                                      "安装位置已有未登记文件，不会覆盖"},
                                           // The package path rule refuses a linked folder before it is looked into.
                                           FolderCase{"Link",
                                                      [](const fs::path& dir) {
                                                        fs::create_directories(dir.parent_path());
                                                        // The link's target is a real, empty folder. An
                                                        // empty folder in its place would be accepted, so
                                                        // the refusal can come from nothing but the link.
                                                        fs::create_directories(dir.parent_path() / "elsewhere");
                                                        fs::create_directory_symlink(dir.parent_path() / "elsewhere", dir);
                                                      },
                                                      "拒绝包路径符号链接: "}),
                         [](const auto& info) { return info.param.name; });

// Covers two mismatches: the listed version against the one inside adapter.json, and a recorded
// digest against the text. Either one must stop the install before files, staging folders or
// transaction rows remain.
TEST_F(Catalog, RefusesAReleaseWhoseTextsDoNotMatchItsListing) {
  struct Case {
    records::CatalogReleasePackage release;
    std::string message;
  };
  auto tampered = demo_release("1.0.0", demo_adapter());
  // The skill text stays as it was and just its recorded digest changes, so the version check
  // passes and the digest check is what refuses.
  tampered.content.hashes.skill_sha256 = sha256_of("something else");
  // The versions must match exactly as text: neither the v in front of 1.2.0 nor the space after
  // it is forgiven, though the adapter says 1.2.0 in all three version cases.
  const std::vector<Case> cases = {
      {demo_release("1.0.0", demo_adapter_at("1.2.0")), "适配包版本与所选云端发布不一致"},
      {demo_release("v1.2.0", demo_adapter_at("1.2.0")), "适配包版本与所选云端发布不一致"},
      {demo_release("1.2.0 ", demo_adapter_at("1.2.0")), "适配包版本与所选云端发布不一致"},
      {tampered, "持久包记录的 SHA-256 与原文不一致"},
  };
  // The cases share one workspace, which works because a refused install leaves the package folder
  // missing for the next case.
  for (const auto& c : cases) {
    auto refused = install(c.release);
    ASSERT_FALSE(refused) << c.release.version;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(refused.error().text(), c.message);
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_transactions"), 0);
  EXPECT_EQ(staged_releases(), 0u);
  EXPECT_FALSE(fs::exists(package_dir()));
}

TEST_F(Catalog, AServerIdOfAnotherConnectionBlocksTheInstall) {
  // The id is the one the install would use for its own server: plugin, the slug demo-game and the
  // server id demo-tool, joined by underscores. The row names no plug-in, so it counts as another
  // connection.
  exec("INSERT INTO mcp_servers(id,name,transport,created_at) VALUES ('plugin_demo-game_demo-tool','mine','stdio','t')");
  // A command has to be passed here, since demo_adapter_at adds the demo-tool server just when it
  // gets one; without it there would be no id to collide.
  auto refused = install(demo_release("1.0.0", demo_adapter_at("1.0.0", "node")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(refused.error().text(), "MCP 工具标识已被其他连接占用，请先解决冲突：plugin_demo-game_demo-tool");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_transactions"), 0);
}

// Takes three folders through the same call: the first installs the package, the second reuses it,
// and the third is refused because the package is switched off. The transaction count stays at one
// after the first.
TEST_F(Catalog, AScannedFolderIsRegisteredWithTheAdapterItInstalls) {
  const fs::path folder = demo_game_folder("Demo");
  auto game = register_game_with_catalog_adapter(ctx(), demo_release("1.0.0", demo_adapter()),
                                                 records::CatalogGameRegistration{folder.string(), "Demo (catalog)"});
  ASSERT_TRUE(game) << game.error().debug();
  EXPECT_EQ(game->root_path, folder.string());
  EXPECT_EQ(game->adapter_slug, std::optional<std::string>("demo-game"));
  EXPECT_EQ(game->adapter_version, std::optional<std::string>("1.0.0"));
  // The game does not take the name given in the registration, which was Demo (catalog).
  EXPECT_EQ(game->name, "Demo Game");
  EXPECT_EQ(scalar<std::string>("SELECT kind||'|'||status FROM file_transactions"), "catalog_plugin_install|committed");
  EXPECT_EQ(file_sha("adapter.json"), sha256_of(demo_adapter()));

  // The same release installed and enabled: another folder is registered against it, nothing installed.
  const fs::path second = demo_game_folder("Demo2");
  auto reused = register_game_with_catalog_adapter(ctx(), demo_release("1.0.0", demo_adapter()),
                                                   records::CatalogGameRegistration{second.string(), "Demo 2"});
  ASSERT_TRUE(reused) << reused.error().debug();
  EXPECT_EQ(reused->adapter_slug, std::optional<std::string>("demo-game"));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_transactions"), 1);

  // Disabled: refused, and the folder stays unregistered.
  exec("UPDATE plugins SET enabled=0 WHERE slug='demo-game'");
  // This folder carries the marker too, so the disabled package is the sole reason for the
  // refusal.
  const fs::path third = demo_game_folder("Demo3");
  auto refused = register_game_with_catalog_adapter(ctx(), demo_release("1.0.0", demo_adapter()),
                                                    records::CatalogGameRegistration{third.string(), "Demo 3"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(refused.error().text(), "已安装的适配包已停用、无效或与云端版本不同，不会覆盖");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM games WHERE root_path=?1", {third.string()}), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_transactions"), 1);
}

TEST_F(Catalog, AFolderTheMarkersDoNotConfirmLeavesNothingInstalled) {
  // The folder exists but has no DemoGame.exe, so the adapter's marker cannot identify it.
  const fs::path folder = dir_.path() / "games" / "Unmarked";
  fs::create_directories(folder);
  auto refused = register_game_with_catalog_adapter(
      ctx(), demo_release("1.0.0", demo_adapter()),
      records::CatalogGameRegistration{fs::canonical(folder).string(), "Unmarked"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "游戏目录的磁盘标记未能唯一确认此云端适配包，未自动安装或绑定");
  // The failed commit hook discarded the registration with the status; the engine undid the copies.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugins"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM games"), 0);
  // The transaction row outlives the failure, so its status is checked here rather than its
  // absence.
  EXPECT_NE(scalar<std::string>("SELECT status FROM file_transactions"), "committed");
  EXPECT_FALSE(fs::exists(package_dir() / "adapter.json"));
  EXPECT_EQ(staged_releases(), 0u);
}

// An update has to keep the user's choice for the plug-in but not for a server whose command
// changed. The test sets both switches by hand, updates from 1.0.0 to 1.1.0, then rolls back.
TEST_F(Catalog, AnUpdateKeepsTheSwitchesAndSwitchesOffAChangedServer) {
  ASSERT_TRUE(install(demo_release("1.0.0", demo_adapter_at("1.0.0", "node"))));
  const std::string first = latest_transaction();
  // Puts the server in the state of one the user has approved: switched on, with a startup digest.
  // Both values must be gone after the update.
  exec("UPDATE mcp_servers SET enabled=1,startup_digest='confirmed' WHERE plugin_slug='demo-game'");
  exec("UPDATE plugins SET enabled=0 WHERE slug='demo-game'");
  const auto candidates = listed();
  // Guards the front() call below, which is undefined on an empty list.
  ASSERT_EQ(candidates.size(), 1u);
  // Drops the install's notification, so the check after the update sees the update's own.
  forget_told();

  // The command goes from node to python3 along with the version; that change is what costs the
  // server its approval.
  const std::string newer = demo_adapter_at("1.1.0", "python3");
  auto updated = auto_update_catalog_plugin(ctx(), candidates.front(), demo_release("1.1.0", newer));
  ASSERT_TRUE(updated) << updated.error().debug();
  const std::string id = latest_transaction();
  EXPECT_EQ(scalar<std::string>("SELECT kind||'|'||status||'|'||summary FROM file_transactions WHERE id=?1", {id}),
            "catalog_plugin_update|committed|自动更新云插件 demo-game 1.1.0");
  EXPECT_EQ(file_sha("adapter.json"), sha256_of(newer));
  // The new version is in place, yet enabled is still the 0 set before the update, where a first
  // install leaves 1.
  EXPECT_EQ(scalar<std::string>("SELECT version||'|'||enabled||'|'||validated FROM plugins WHERE slug='demo-game'"),
            "1.1.0|0|1");
  // The coalesce is needed because joining a NULL digest would turn the whole string into NULL.
  // Enabled went from 1 to 0 and the digest from confirmed to NULL.
  EXPECT_EQ(scalar<std::string>("SELECT command||'|'||enabled||'|'||coalesce(startup_digest,'NULL') FROM mcp_servers "
                                "WHERE plugin_slug='demo-game'"),
            "python3|0|NULL");
  EXPECT_EQ(told(), std::vector<std::string>{"demo-game"});
  EXPECT_EQ(scalar<std::string>("SELECT plugin_id FROM catalog_plugin_origins WHERE transaction_id=?1", {id}), "42");
  auto record = records::read_deployment_record(
      scalar<std::string>("SELECT package_json FROM plugin_deployments WHERE transaction_id=?1", {id}));
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->previous);
  // The deployment record points back to the one it replaced, whose id is the first install's
  // transaction id.
  EXPECT_EQ(record->previous->deployment_id, std::optional<std::string>(first));
  EXPECT_FALSE(record->plugin_enabled);
  EXPECT_EQ(listed(), (std::vector<InstalledCatalogPlugin>{{"demo-game", "1.1.0", id, "42"}}));
  EXPECT_EQ(staged_releases(), 0u);

  // Rolled back from the history: 1.0.0's files and registration, still switched off.
  ASSERT_TRUE(transaction::rollback_transaction(ctx(), id));
  EXPECT_EQ(file_sha("adapter.json"), sha256_of(demo_adapter_at("1.0.0", "node")));
  // Enabled stays 0 although 1.0.0 was first installed with 1: the rollback restores the state
  // just before the update, not the one just after the install.
  EXPECT_EQ(scalar<std::string>("SELECT version||'|'||enabled FROM plugins WHERE slug='demo-game'"), "1.0.0|0");
  EXPECT_EQ(scalar<std::string>("SELECT command FROM mcp_servers WHERE plugin_slug='demo-game'"), "node");
  // The listing names the first install's transaction again, not the rolled-back update.
  EXPECT_EQ(listed(), (std::vector<InstalledCatalogPlugin>{{"demo-game", "1.0.0", first, "42"}}));
}

// Two kinds of refusal are told apart by their message: a candidate or release that no longer fits
// the installed plug-in, and local files that differ from the deployment.
TEST_F(Catalog, AnUpdateSkipsAnEditedPackageOrAChangedListing) {
  ASSERT_TRUE(install(demo_release("1.0.0", demo_adapter())));
  // A snapshot of the listing, as an updater would hold it; the cases below alter copies of it or
  // of the release.
  const auto candidate = listed().front();
  const auto newer = demo_release("1.1.0", demo_adapter_at("1.1.0"));

  struct Case {
    std::string name;
    InstalledCatalogPlugin candidate;
    records::CatalogReleasePackage release;
  };
  auto other_plugin = newer;
  other_plugin.plugin_id = "43";
  auto stale = candidate;
  stale.transaction_id = "txn_gone";
  // Build metadata does not count in version precedence, so 1.0.0+build5 ranks equal to 1.0.0 and
  // is no update. Its adapter.json carries the same version text, which rules out a listing
  // mismatch as the cause.
  const std::vector<Case> moved = {
      {"not newer", candidate, demo_release("1.0.0+build5", demo_adapter_at("1.0.0+build5"))},
      {"other plug-in", candidate, other_plugin},
      {"stale listing", stale, newer},
  };
  // These cases run before the skill file is edited, while the package still matches its
  // deployment.
  for (const auto& c : moved) {
    auto skipped = auto_update_catalog_plugin(ctx(), c.candidate, c.release);
    ASSERT_FALSE(skipped) << c.name;
    EXPECT_EQ(skipped.error().text(), "适配包或来源已改变，跳过本次自动更新") << c.name;
  }

  std::string skill = demo_skill();
  skill += "\nA local note.\n";
  // Now the candidate and the release are both good, and the edited file alone has to stop the
  // update.
  write_file(package_dir() / "SKILL.md", skill);
  auto skipped = auto_update_catalog_plugin(ctx(), candidate, newer);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(skipped.error().text(), "本地适配包与原部署不一致，跳过本次自动更新");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_transactions"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugin_deployments"), 1);
  // The edited text must survive in full: a skipped update does not restore the deployed file
  // either.
  EXPECT_EQ(read_file(package_dir() / "SKILL.md"), skill);
  EXPECT_EQ(staged_releases(), 0u);
}

}  // namespace
}  // namespace vlm::adapter_packages::testing
