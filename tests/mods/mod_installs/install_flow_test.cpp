// The install bodies on a real data root, game folder and 7-Zip archives, with the install hooks in
// the engine: a planned install applied, inspected, uninstalled back to the folder's digest, a
// version replacement applied and rolled back, and the automatic choice of an installer archive.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"
#include "core/util/digest.hpp"
#include "files/archive/seven_zip.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/engine_fixture.hpp"
#include "files/transaction/hooks.hpp"
#include "mods/mod_installs/inspection.hpp"
#include "mods/mod_installs/install_hooks.hpp"
#include "mods/mod_installs/install_test_support.hpp"
#include "mods/mod_installs/plan_install.hpp"
#include "mods/mod_installs/uninstall.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using transaction::testing::Engine;
using vlm::testing::read_file;
using vlm::testing::write_file;

// Takes real archives through planning, applying, inspecting and undoing, and compares the game
// folder by digest and the installs by their status. A test packs files into the downloads folder,
// builds a request for the archive and plans it; the plan's JSON holds a plan id, used to apply or
// roll back, and an install id, used to inspect, replace or uninstall. The adapter text decides
// where files land: "data" mods lose their leading "Data" folder, "loose" ones go into a folder of
// their own. The later suites reuse this base for RAR files, installer archives and installs that
// write the same path.
constexpr std::string_view kAdapter = R"({
  "schemaVersion": 1, "slug": "flow-game", "name": "Flow Game Adapter", "version": "1.0.0",
  "platforms": ["windows"],
  "markers": [{"path": "Game.exe", "kind": "file", "required": true, "platforms": ["windows"]}],
  "installRoots": [{"id": "game-root", "kind": "game", "relativePath": ".", "platforms": ["windows"],
                    "discoveryHints": [], "notes": ""}],
  "modTypes": [{"id": "data", "name": "Data mod", "root": "game-root", "extensions": ["esp"], "notes": ""},
               {"id": "fomod", "name": "Installer mod", "root": "game-root", "extensions": [], "notes": ""},
               {"id": "loose", "name": "Loose files", "root": "game-root", "extensions": ["txt", "bin"], "notes": ""}],
  "archiveRules": [{"modType": "data", "layout": "strip_prefix", "sourcePrefix": "Data", "requiredFiles": [],
                    "notes": ""},
                   {"modType": "fomod", "layout": "manual", "sourcePrefix": null, "requiredFiles": [], "notes": ""},
                   {"modType": "loose", "layout": "mod_directory", "sourcePrefix": null, "requiredFiles": [],
                    "notes": ""}],
  "loadOrder": {"kind": "none", "paths": [], "notes": ""},
  "savePaths": [], "logPaths": [], "uninstallNotes": ["Remove the files the mod added."],
  "sources": [{"title": "Modding guide", "url": "https://example.org/guide", "checkedAt": "2026-03-01"}],
  "gameName": "Flow Game"
})";

using vlm::testing::digest_tree;

class InstallFlow : public ::testing::Test {
 protected:
  // The hooks have to be registered before the first plan is applied, since they bring the install
  // checks and bookkeeping into the engine. The game row is already there and is tied to the
  // adapter at the end.
  void SetUp() override {
    archive::set_resource_folder("/nonexistent-resources");  // the installed 7zz
    register_install_hooks(*engine_.ctx().hooks);
    // Game.exe is the marker that the adapter requires. base.esp belongs to the game, so the
    // digests also show that an install left it alone.
    write_file(engine_.game() / "Game.exe", "MZ");
    write_file(engine_.game() / "base.esp", "the game's own plugin");
    fs::create_directories(engine_.downloads());
    exec(
        "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,created_at,updated_at) "
        "VALUES ('flow-game','Flow','Flow Game','1.0.0','external','/p',?1,'t','t')",
        {std::string(kAdapter)});
    // Slug and version repeat those of the plugin row above, which is how the game finds its
    // adapter.
    exec("UPDATE games SET platform='windows',adapter_slug='flow-game',adapter_version='1.0.0' WHERE id=?1",
         {std::string(transaction::testing::kGameId)});
  }
  // A failed assertion leaves only this function; the calling test is marked as failed but goes
  // on.
  void exec(const std::string& sql, const db::Params& params) {
    auto done = engine_.ctx().db.lock()->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug();
  }
  // The tree folder takes the archive's name, so archives packed in one test need different names,
  // or the second would also contain the files of the first.
  fs::path pack(const std::map<std::string, std::string>& files, const std::string& name) {
    const fs::path tree = engine_.temp() / ("tree-" + name);
    for (const auto& [path, content] : files) write_file(tree / path, content);
    const fs::path archive = engine_.downloads() / name;
    vlm::testing::pack_tree_with_7zz(tree, archive);
    return archive;
  }
  // The version id fills both version columns. Two downloads recorded this way share source and
  // project and differ in version, as an update of one mod does.
  void record_download(const fs::path& archive, const std::string& artifact_id, const std::string& version_id) {
    const std::string receipt = vlm::testing::finished_download_receipt(archive, artifact_id);
    ASSERT_FALSE(receipt.empty());
    exec(
        "INSERT INTO download_artifacts (id,path,filename,artifact_json,source_id,project_id,version_id,name,version,"
        "created_at) VALUES (?1,?2,?3,?4,'modrinth','proj-1',?5,'Rock',?5,'t')",
        {artifact_id, archive.native(), archive.filename().native(), receipt, version_id});
  }
  // The type "data" is the default; tests for other layouts change it on the returned request.
  records::InstallRequest request(const fs::path& archive) {
    records::InstallRequest r;
    r.game_id = std::string(transaction::testing::kGameId);
    r.artifact_path = archive.native();
    r.filename = archive.filename().native();
    r.name = "Rock";
    r.mod_type = "data";
    return r;
  }
  // A failed plan gives a null value, for which is_object() is false, so a test can stop before it
  // looks for ids in it.
  json plan(const records::InstallRequest& r) {
    auto text = plan_install_blocking(engine_.ctx(), r);
    EXPECT_TRUE(text) << text.error().debug();
    return text ? json::parse(*text) : json();
  }
  void apply(const std::string& id) {
    auto applied = transaction::apply_plan(engine_.ctx(), id);
    ASSERT_TRUE(applied) << applied.error().debug();
  }
  // Asks the inspection and not the table, so the status is the one a caller would see. After an
  // error it is empty and matches no expected status.
  std::string status(const std::string& install_id) {
    auto inspection = inspect_install(engine_.ctx(), install_id);
    EXPECT_TRUE(inspection) << inspection.error().debug();
    return inspection ? inspection->status : "";
  }

  // An error gives -1, which no expected count equals. The table name goes straight into the SQL,
  // so it has to be a fixed name from the test.
  std::int64_t count_rows(const std::string& table) {
    auto count = engine_.ctx().db.lock()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(count) << count.error().debug();
    return count ? *count : -1;
  }

  Engine engine_;
};

TEST_F(InstallFlow, AnInstallIsAppliedInspectedAndUninstalledBackToTheDigest) {
  const auto before = digest_tree(engine_.game());
  // With "Data" stripped, "Data/tex/a.dds" lands at "tex/a.dds" in the game folder.
  const json planned = plan(request(pack({{"Data/mod.esp", "plugin"}, {"Data/tex/a.dds", "texture"}}, "rock.7z")));
  ASSERT_TRUE(planned.is_object());
  const std::string id = planned["installId"];
  EXPECT_EQ(status(id), "planned");
  apply(planned["plan"]["id"]);
  EXPECT_EQ(read_file(engine_.game() / "tex" / "a.dds"), "texture");
  auto inspection = inspect_install(engine_.ctx(), id);
  ASSERT_TRUE(inspection) << inspection.error().debug();
  EXPECT_TRUE(inspection->can_uninstall);
  // No other install wrote these paths, so removing the files cannot disturb anyone else's.
  EXPECT_EQ(inspection->reconciliation.recommended_action, "safe_uninstall");

  // Uninstalling is a plan as well: nothing on disk changes until it is applied under its own id.
  auto uninstall = plan_uninstall_body(engine_.ctx(), id);
  ASSERT_TRUE(uninstall) << uninstall.error().debug();
  EXPECT_EQ(uninstall->summary, "卸载 Rock");
  apply(uninstall->id);
  EXPECT_EQ(status(id), "uninstalled");
  EXPECT_EQ(digest_tree(engine_.game()), before);
}

// The two versions cover all three effects of a replacement: mod.esp is overwritten, old.esp is
// removed and new.esp is added.
TEST_F(InstallFlow, AReplacementIsAppliedAndItsRollbackRestoresTheOldVersion) {
  const fs::path v1 = pack({{"Data/mod.esp", "one"}, {"Data/old.esp", "old only"}}, "rock-1.zip");
  record_download(v1, "artifact-1", "v1");
  const json first = plan(request(v1));
  apply(first["plan"]["id"]);
  // Taken with the first version in place, because the rollback should lead back to that state and
  // not to the empty game.
  const auto after_v1 = digest_tree(engine_.game());

  const fs::path v2 = pack({{"Data/mod.esp", "two"}, {"Data/new.esp", "new only"}}, "rock-2.zip");
  record_download(v2, "artifact-2", "v2");
  auto r = request(v2);
  // This id makes the request a replacement; without it the files of the first version would
  // belong to another live install.
  r.replace_install_id = first["installId"].get<std::string>();
  const json second = plan(r);
  ASSERT_TRUE(second.is_object());
  apply(second["plan"]["id"]);
  EXPECT_EQ(status(first["installId"]), "superseded");
  EXPECT_EQ(status(second["installId"]), "enabled");
  EXPECT_EQ(read_file(engine_.game() / "mod.esp"), "two");
  EXPECT_FALSE(fs::exists(engine_.game() / "old.esp"));

  // Undoes the second transaction alone. mod.esp holds "one" again, old.esp returns, new.esp goes,
  // and the first install counts as enabled once more.
  ASSERT_TRUE(transaction::rollback_transaction(engine_.ctx(), second["plan"]["id"].get<std::string>()));
  EXPECT_EQ(digest_tree(engine_.game()), after_v1);
  EXPECT_EQ(status(first["installId"]), "enabled");
}

// Real RAR archives installed on a machine whose 7-Zip has no RAR codec (Debian's): RAR 4 through
// unar, RAR 5 through bsdtar; every file lands in the game folder with its known contents,
// and the uninstall brings the folder back.
struct RarInstallCase {
  std::string name;
  std::string fixture;
  std::map<std::string, std::string> files;  // game-relative path → SHA-256
};

// InstallFlow already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class InstallFlowRar : public InstallFlow, public ::testing::WithParamInterface<RarInstallCase> {};

TEST_P(InstallFlowRar, ARarModIsInstalledAndUninstalled) {
  const auto before = digest_tree(engine_.game());
  const fs::path archive = engine_.downloads() / "rock.rar";
  // Copied into the downloads folder, like the archives that other tests pack there, so the
  // fixture itself is not touched.
  fs::copy_file(fs::path(VLM_FIXTURES_DIR) / "rar" / GetParam().fixture, archive);
  auto r = request(archive);
  r.mod_type = "loose";
  // The loose layout puts the archive's tree under this folder: "solid/first.txt" becomes
  // "Rock/solid/first.txt".
  r.folder_name = "Rock";
  const json planned = plan(r);
  ASSERT_TRUE(planned.is_object());
  apply(planned["plan"]["id"]);
  // Files that the case does not list are not checked here, though the digest after the uninstall
  // would show any that stayed behind.
  for (const auto& [path, sha] : GetParam().files) {
    ASSERT_TRUE(fs::is_regular_file(engine_.game() / path)) << path;
    EXPECT_EQ(util::sha256_hex_of_reader_range(read_file(engine_.game() / path)), sha) << path;
  }
  auto uninstall = plan_uninstall_body(engine_.ctx(), planned["installId"].get<std::string>());
  ASSERT_TRUE(uninstall) << uninstall.error().debug();
  apply(uninstall->id);
  EXPECT_EQ(digest_tree(engine_.game()), before);
}

// In a solid archive the files share one compressed stream, so a later file comes out right only
// if the data before it was decoded. That is why each case checks more than one file.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, InstallFlowRar,
    ::testing::Values(
        RarInstallCase{"Rar4Solid",
                       "rar4_solid_generated.rar",
                       {{"Rock/solid/first.txt", "c997a9960b6dfab439bcd60ee4664db005551deea2c53a4c0dd6a9b83d045ca4"},
                        {"Rock/solid/second.txt", "c657cb4ca4947ef69e417bf3660313c7306628741a447553d666b79fa61a9bac"}}},
        RarInstallCase{"Rar5Solid",
                       "test_read_format_rar5_multiple_files_solid.rar",
                       {{"Rock/test1.bin", "7d89f86f9f69d744ffff3fc043e15bf89fc3ffc134ffcbb31d164a99bb8b67b0"},
                        {"Rock/test4.bin", "2627f40180217252956edb9a426e8d3e344adaf89019d3bccbe04f6c3416dcdd"}}}),
    [](const ::testing::TestParamInfo<RarInstallCase>& info) { return info.param.name; });

// The old version owns its files alone only when no two of its records name one file, letter case
// aside.
TEST_F(InstallFlow, AReplacementRefusesAnOldManifestThatNamesOneFileTwiceInAnotherCase) {
  const fs::path v1 = pack({{"Data/mod.esp", "one"}}, "rock-1.zip");
  record_download(v1, "artifact-1", "v1");
  const json first = plan(request(v1));
  apply(first["plan"]["id"]);
  const std::string old_id = first["installId"];
  auto files_json = engine_.ctx().db.lock()->query_scalar<std::string>("SELECT files_json FROM installs WHERE id=?1",
                                                                       {old_id});
  ASSERT_TRUE(files_json) << files_json.error().debug();
  json files = json::parse(*files_json);
  // The archive held a single file, so the record below is the one for mod.esp.
  ASSERT_EQ(files.size(), 1u);
  json twin = files[0];
  const std::string path = twin["path"];
  // Cuts the 7 characters of "mod.esp" off the end and adds "MOD.esp", leaving the folder as it
  // is. Digest and size stay equal, so the two records differ in letter case alone.
  twin["path"] = path.substr(0, path.size() - std::string("mod.esp").size()) + "MOD.esp";
  files.push_back(twin);
  // Only the stored manifest changes; the game folder still holds one file.
  exec("UPDATE installs SET files_json=?2 WHERE id=?1", {old_id, files.dump()});

  const fs::path v2 = pack({{"Data/mod.esp", "two"}}, "rock-2.zip");
  record_download(v2, "artifact-2", "v2");
  auto r = request(v2);
  r.replace_install_id = old_id;
  // The refusal comes while planning, before the second version has touched any file.
  auto refused = plan_install_blocking(engine_.ctx(), r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::conflict("原版本未独占安装文件，或其清单与登记安装根不符"));
}

// An installer archive from tests/fixtures/fomod/<fixture>, planned with the automatic choice: a
// choice the installer makes safely on its own is planned as the copies of its mappings; one that
// needs the user is refused and leaves nothing planned.
struct FomodRoadCase {
  std::string name;
  std::string fixture;
  std::optional<std::string> refusal;
};

class InstallFlowFomod : public InstallFlow, public ::testing::WithParamInterface<FomodRoadCase> {};

TEST_P(InstallFlowFomod, AutomaticChoicePlansTheSafeMappingsOrRefuses) {
  // The fixture folder holds the tree to pack under "archive", next to the data from which the
  // expected choice is read.
  const fs::path cases = fs::path(VLM_FIXTURES_DIR) / "fomod" / GetParam().fixture;
  const fs::path archive = engine_.downloads() / (GetParam().fixture + ".zip");
  vlm::testing::pack_tree_with_7zz(cases / "archive", archive);

  auto r = request(archive);
  r.mod_type = "fomod";
  r.fomod_selection = records::FomodSelection::Automatic;
  std::stop_source stop;
  // Called directly instead of through plan(), because the test needs the typed entries and
  // warnings. The stop source is never signalled, so the plan runs to its end.
  auto planned = plan_mod_install(engine_.ctx(), r, std::nullopt, stop.get_token());

  if (GetParam().refusal) {
    ASSERT_FALSE(planned) << "planned " << planned->plan.entries.size() << " operations";
    EXPECT_EQ(planned.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(planned.error().text(), *GetParam().refusal);
    // The fixture starts without installs or transactions, so zero rows prove that the refusal
    // left nothing half planned.
    EXPECT_EQ(count_rows("installs"), 0);
    EXPECT_EQ(count_rows("file_transactions"), 0);
    return;
  }
  ASSERT_TRUE(planned) << planned.error().debug();
  // The planned targets have symbolic links resolved, so the game folder must be made canonical
  // before comparing.
  vlm::testing::expect_copies_follow_fomod_choice(planned->plan.entries, fs::canonical(engine_.game()),
                                                  vlm::testing::expected_fomod_choice(cases));
  EXPECT_EQ(planned->install_root, fs::canonical(engine_.game()));
  // Even a choice made without the user adds a warning that asks for the full plan to be checked.
  EXPECT_NE(std::ranges::find(planned->warnings, "已从校验后的 FOMOD 归档选定确定性映射，请核对完整计划"),
            planned->warnings.end());
  EXPECT_EQ(count_rows("installs"), 1);
}

// Exactly one out of a single option leaves nothing to decide, while any number out of a single
// option could also be none, so that decision is the user's.
INSTANTIATE_TEST_SUITE_P(Cases, InstallFlowFomod,
                         ::testing::Values(FomodRoadCase{"SafeSingleChoiceIsPlanned", "select_exactly_one_single",
                                                         std::nullopt},
                                           FomodRoadCase{"ChoiceForTheUserIsRefused", "select_any_single",
                                                         "FOMOD 需要用户选择。请先预览配置，确认选项与文件映射后再安装"}),
                         [](const ::testing::TestParamInfo<FomodRoadCase>& info) { return info.param.name; });

// Installs that share a path. The planners and the engine refuse another live install's files, so
// a later install is planned here with the earlier ones' links hidden and applied without the
// install hooks: the journals are the engine's own, as an older program version would have left
// them.
class SharedPaths : public InstallFlow {
 protected:
  // Plans `files` while the installs `earlier` do not count as live, and applies the plan without
  // the ownership checks; the install id.
  std::string install_over(const std::vector<std::string>& earlier, const std::map<std::string, std::string>& files,
                           const std::string& archive_name) {
    // The link is broken by renaming the install id, "abc" to "hidden-abc", which can be undone
    // exactly. The planner then finds no live owner for the shared path.
    for (const auto& id : earlier)
      exec("UPDATE install_transactions SET install_id='hidden-'||install_id WHERE install_id=?1", {id});
    const json planned = plan(request(pack(files, archive_name)));
    // Put back before the plan is applied, so the finished history contains all the installs.
    for (const auto& id : earlier)
      exec("UPDATE install_transactions SET install_id=?1 WHERE install_id='hidden-'||?1", {id});
    // A copy of the context gets a new, empty set of hooks. Clearing the existing set instead
    // would also disarm the engine's own context, which shares it.
    transaction::TransactionContext unchecked = engine_.ctx();
    unchecked.hooks = std::make_shared<transaction::TransactionHooks>();
    const auto applied = transaction::apply_plan(unchecked, planned["plan"]["id"].get<std::string>());
    EXPECT_TRUE(applied) << applied.error().debug();
    return planned["installId"];
  }
  // The ordinary route with the hooks active, which works as long as no other live install has the
  // same paths.
  std::string first(const std::map<std::string, std::string>& files, const std::string& archive_name) {
    const json planned = plan(request(pack(files, archive_name)));
    apply(planned["plan"]["id"]);
    return planned["installId"];
  }
  // After a failed inspection the default value is returned, next to the reported failure.
  InstallReconciliation reconcile(const std::string& id) {
    auto inspection = inspect_install(engine_.ctx(), id);
    EXPECT_TRUE(inspection) << inspection.error().debug();
    return inspection ? inspection->reconciliation : InstallReconciliation{};
  }
  // The filter on the action picks the transaction that created the install, even if others are
  // linked to it later.
  std::string transaction_of(const std::string& install_id) {
    auto id = engine_.ctx().db.lock()->query_scalar<std::string>(
        "SELECT transaction_id FROM install_transactions WHERE install_id=?1 AND action='install'", {install_id});
    EXPECT_TRUE(id) << id.error().debug();
    return id.value_or("");
  }
  // The archives name it "Data/tex/shared.dds"; the adapter strips the first folder.
  fs::path shared() const { return engine_.game() / "tex" / "shared.dds"; }
};

// The file holds "two", which is the output of b, and b replaced the "one" that a had written.
// That chain proves b to be last, so it can be rolled back by its own transaction.
TEST_F(SharedPaths, TheLastWriterIsProvenAndItsRollbackBringsBackTheEarlierOutput) {
  const std::string a = first({{"Data/tex/shared.dds", "one"}, {"Data/a.esp", "a"}}, "a.7z");
  const std::string b = install_over({a}, {{"Data/tex/shared.dds", "two"}}, "b.zip");

  const auto last = reconcile(b);
  EXPECT_EQ(last.recommended_action, "rollback_install");
  EXPECT_EQ(last.rollback_transaction_id, transaction_of(b));
  EXPECT_TRUE(last.blocking_install_ids.empty());

  const auto earlier = reconcile(a);
  EXPECT_EQ(earlier.recommended_action, "review_shared_paths");
  // One reason is expected although a owns two files: a.esp is not shared and still matches.
  ASSERT_EQ(earlier.reasons.size(), 1u);
  EXPECT_NE(earlier.reasons[0].find("当前文件与此安装的输出不符：" + shared().native()), std::string::npos)
      << earlier.reasons[0];

  ASSERT_TRUE(transaction::rollback_transaction(engine_.ctx(), *last.rollback_transaction_id));
  EXPECT_EQ(read_file(shared()), "one");
  // With b undone, a has its own bytes back and no rival for the path, so it can simply be
  // uninstalled.
  EXPECT_EQ(reconcile(a).recommended_action, "safe_uninstall");
}

// The current bytes match the output of both installs, so the content cannot tell who wrote last.
// The reason is therefore about the order and not about a mismatch, and only b is offered a
// rollback.
TEST_F(SharedPaths, AnEarlierInstallUnderIdenticalBytesCannotBeProvenLast) {
  const std::string a = first({{"Data/tex/shared.dds", "same"}}, "a.7z");
  const std::string b = install_over({a}, {{"Data/tex/shared.dds", "same"}}, "b.7z");
  const auto earlier = reconcile(a);
  EXPECT_EQ(earlier.recommended_action, "review_shared_paths");
  ASSERT_EQ(earlier.reasons.size(), 1u);
  EXPECT_NE(earlier.reasons[0].find("无法核实共享文件的覆盖顺序：" + shared().native()), std::string::npos)
      << earlier.reasons[0];
  EXPECT_EQ(reconcile(b).recommended_action, "rollback_install");
}

TEST_F(SharedPaths, ThreeWritersAreWalkedDownToTheFirstUntilAFileIsCopiedBackByHand) {
  const std::string a = first({{"Data/tex/shared.dds", "one"}}, "a.7z");
  const std::string b = install_over({a}, {{"Data/tex/shared.dds", "two"}}, "b.7z");
  // Both earlier installs are hidden while this one is planned, since each of them owns the path.
  const std::string c = install_over({a, b}, {{"Data/tex/shared.dds", "three"}}, "c.7z");
  EXPECT_EQ(reconcile(c).recommended_action, "rollback_install");
  EXPECT_EQ(reconcile(b).recommended_action, "review_shared_paths");

  // "one" is a genuine output of a, but c is judged by its own output, "three". A known older
  // content is therefore no proof that c can be undone.
  write_file(shared(), "one");
  const auto changed = reconcile(c);
  EXPECT_EQ(changed.recommended_action, "review_shared_paths");
  ASSERT_EQ(changed.reasons.size(), 1u);
  EXPECT_NE(changed.reasons[0].find("当前文件与此安装的输出不符："), std::string::npos) << changed.reasons[0];
}

// A blocking install whose records no longer tell one story stops the proof.
struct BrokenRecordCase {
  std::string name;
  std::vector<std::string> changes;  // SQL on the earlier install ?1, with the later install's transaction ?2
  std::string text;
};

class SharedPathsBrokenRecord : public SharedPaths, public ::testing::WithParamInterface<BrokenRecordCase> {};

// The files on disk are those of the provable case above. Only the records of the earlier install
// are altered, yet it is the later one that loses its rollback.
TEST_P(SharedPathsBrokenRecord, LeavesTheSharedPathsForReview) {
  const std::string a = first({{"Data/tex/shared.dds", "one"}}, "a.7z");
  const std::string b = install_over({a}, {{"Data/tex/shared.dds", "two"}}, "b.7z");
  // Both values are bound for every statement, so the SQL of a case has to mention ?1 and ?2 even
  // where it needs just one of them; the conditions that are true anyway serve this purpose.
  for (const auto& change : GetParam().changes) exec(change, {a, transaction_of(b)});
  const auto last = reconcile(b);
  EXPECT_EQ(last.recommended_action, "review_shared_paths");
  ASSERT_EQ(last.reasons.size(), 1u);
  EXPECT_NE(last.reasons[0].find(GetParam().text), std::string::npos) << last.reasons[0];
}

// The first case gives the earlier install a second install transaction, copied through a TEMP
// table, which SQLite keeps for one connection, so the statements depend on running on the same
// one. The second appends base.esp to its manifest, '$[#]' being the position after the last
// element. That file exists, but no plan copied it, so the manifest no longer agrees with plan and
// journal.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedPathsBrokenRecord,
    ::testing::Values(
        BrokenRecordCase{"two_install_transactions",
                         {"CREATE TEMP TABLE copied AS SELECT * FROM file_transactions WHERE id=?2 AND ?1 IS NOT NULL",
                          "UPDATE copied SET id='txn_copy' WHERE ?1||?2 IS NOT NULL",
                          "INSERT INTO file_transactions SELECT * FROM copied WHERE ?1||?2 IS NOT NULL",
                          "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) "
                          "VALUES (?1,'txn_copy','install',?2)"},
                         "安装清单、复制计划与事务日志无法对应"},
        BrokenRecordCase{"file_added_to_the_record_by_hand",
                         {"UPDATE installs SET files_json=json_insert(files_json,'$[#]',json_object('path',"
                          "(SELECT root_path FROM games)||'/base.esp','sha256','x','size',1,'before',NULL)) "
                          "WHERE id=?1 AND ?2 IS NOT NULL"},
                         "安装清单、复制计划与事务日志无法对应"}),
    [](const ::testing::TestParamInfo<BrokenRecordCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::mod_installs
