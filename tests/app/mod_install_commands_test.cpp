// Installing and uninstalling mods end to end through the dispatcher of a real start-up: archives
// made with 7-Zip in the data root's downloads, a game folder with an adapter row, plan_install,
// apply_plan, list_installs, inspect_install and plan_uninstall, with the game folder proven
// back to its digest afterwards; the refusals of shared files, overwritten files, edited files
// and changed trash rows, and the provenance and storage-overlap rules of a plan.
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logging/guarded.hpp"
#include "core/util/digest.hpp"
#include "mod_install_fixture.hpp"

namespace vlm::app::testing {
namespace {

// Drives the planner with archives built on the spot and compares three views of the result: the
// command's answer, the rows in manager.db and the bytes in the game folder. Planning writes its
// rows with status "planned" and hands back a plan id, which apply_plan and rollback_transaction
// take as their key, so the tests plan first, apply second and inspect last. Between plan and
// apply some tests alter a file or a row, to show that the apply step checks again. Refusals are
// matched on their exact text and mostly followed by row counts or file reads showing that nothing
// was left behind.
class ArchiveRoundTrip : public ModInstallCommands, public ::testing::WithParamInterface<std::string> {};

TEST_P(ArchiveRoundTrip, InstallsEnablesAndUninstallsBackToTheGameFolderDigest) {
  // Taken after SetUp has written the game's own files and before planning, so the comparison at
  // the end covers both the install and the uninstall.
  const auto before = digest_tree(game_);
  // The two members below "Data" lose that prefix on the way in: "Data/textures/mod/rock.dds"
  // becomes "textures/mod/rock.dds", next to the game's own sky.dds. The readme sits outside
  // "Data" and must come back as ignored.
  const std::map<std::string, std::string> members{
      {"Data/mod.esp", "plugin bytes"}, {"Data/textures/mod/rock.dds", "rock texture"}, {"readme.txt", "read me"}};
  const fs::path archive = pack(members, "Rock Pack." + GetParam());
  // Dispatched by hand because the fixture's plan_install returns parsed json, which sorts object
  // keys, and the next check needs the raw text with its field order.
  const auto answer = testing::dispatch_and_wait(*app_, "plan_install", json{{"request", request(archive, "Rock Pack")}});
  ASSERT_TRUE(answer.ok) << answer.json;
  // The whole list is compared, so an added, missing or reordered field fails here.
  EXPECT_EQ(keys_of(answer.json),
            (std::vector<std::string>{"installId", "gameId", "modType", "installRoot", "artifactSha256", "downloadOrigin",
                                      "plan", "warnings", "ignoredFiles", "requiresReview"}));
  const json plan = json::parse(answer.json);
  const std::string install_id = plan["installId"];
  // A version 4 UUID behind "install_": the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(install_id,
                               std::regex("install_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << install_id;
  EXPECT_EQ(plan["gameId"], std::string(kGame));
  EXPECT_EQ(plan["installRoot"], game_.native());
  // The hash covers the archive file itself, not the members unpacked from it.
  EXPECT_EQ(plan["artifactSha256"], util::sha256_hex_of_reader_range(read_file(archive)));
  EXPECT_TRUE(plan["downloadOrigin"].is_null());
  EXPECT_EQ(plan["requiresReview"], true);
  // Order counts: the notes of the adapter's mod type come first, then its load order notes, then
  // the two fixed warnings.
  EXPECT_EQ(plan["warnings"],
            json::array({"Data mods go to the game folder", "No load order", kNotEnabledWarning, kNoShaWarning}));
  EXPECT_EQ(plan["ignoredFiles"], json::array({"readme.txt"}));
  EXPECT_EQ(plan["plan"]["summary"], "安装 Rock Pack 到 Test Game");
  ASSERT_EQ(plan["plan"]["entries"].size(), 2u);

  // The plan's id is also the key of its file_transactions row, which is why it serves for the
  // queries below and for apply_plan.
  const std::string txn = plan["plan"]["id"];
  // Joining the columns lets one scalar query check three of them. In SQLite a NULL in any of them
  // would make the whole result NULL, so a missing value cannot pass unnoticed.
  EXPECT_EQ(scalar("SELECT status||'|'||kind||'|'||game_id FROM file_transactions WHERE id=?1", txn),
            "planned|files|" + std::string(kGame));
  EXPECT_EQ(scalar("SELECT status FROM installs WHERE id=?1", install_id), "planned");
  EXPECT_EQ(scalar("SELECT transaction_id||'|'||action FROM install_transactions WHERE install_id=?1", install_id),
            txn + "|install");
  // The planned install is already listed, before a file has reached the game folder.
  EXPECT_EQ(install_status(install_id), "planned");

  // This step writes the files and moves the status from "planned" to "enabled".
  apply(txn);
  EXPECT_EQ(util::sha256_hex_of_reader_range(read_file(game_ / "mod.esp")),
            util::sha256_hex_of_reader_range("plugin bytes"));
  EXPECT_EQ(util::sha256_hex_of_reader_range(read_file(game_ / "textures/mod/rock.dds")),
            util::sha256_hex_of_reader_range("rock texture"));
  EXPECT_FALSE(fs::exists(game_ / "readme.txt"));
  EXPECT_EQ(install_status(install_id), "enabled");
  // The listing sends how many files the install wrote, never the files themselves.
  const auto listed = testing::dispatch_and_wait(*app_, "list_installs", json{{"gameId", kGame}});
  ASSERT_TRUE(listed.ok) << listed.json;
  const ordered_json installs = ordered_json::parse(listed.json);
  // Fatal, because the checks below index the first element.
  ASSERT_EQ(installs.size(), 1u);
  // Parsing into ordered_json keeps the fields in the order they were sent, and dump passes that
  // order on to keys_of.
  EXPECT_EQ(keys_of(installs[0].dump()),
            (std::vector<std::string>{"tagIds", "id", "gameId", "name", "version", "source", "downloadOrigin", "status",
                                      "installRoot", "fileCount", "metadata", "installedAt"}));
  // Two files were written; the ignored readme does not count.
  EXPECT_EQ(installs[0]["fileCount"], 2);

  const json inspection = ok("inspect_install", json{{"installId", install_id}});
  EXPECT_EQ(inspection["canUninstall"], true);
  EXPECT_EQ(inspection["reconciliation"]["recommendedAction"], "safe_uninstall");
  EXPECT_EQ(inspection["reconciliation"]["reasons"], json::array({"所有文件仍与安装清单一致，且没有共享路径"}));
  // With a safe uninstall recommended, no transaction is offered for rollback.
  EXPECT_TRUE(inspection["reconciliation"]["rollbackTransactionId"].is_null());

  const json uninstall = ok("plan_uninstall", json{{"installId", install_id}});
  EXPECT_EQ(uninstall["summary"], "卸载 Rock Pack");
  ASSERT_EQ(uninstall["entries"].size(), 2u);
  // Uninstalling moves files into the trash instead of deleting them. The paths have the form
  // trash_dir/item/payload, with manifest.json beside the payload.
  for (const auto& entry : uninstall["entries"]) {
    EXPECT_EQ(entry["operation"]["op"], "move");
    const fs::path payload = entry["operation"]["dst"].get<std::string>();
    EXPECT_EQ(payload.filename(), "payload");
    // Two levels up from the payload: the first parent is the item's own folder, the second the
    // trash root.
    EXPECT_EQ(payload.parent_path().parent_path(), state_->roots.trash_dir());
    // The manifest can be read although the plan has not been applied, so planning writes it ahead
    // of the move.
    const std::string manifest = read_file(payload.parent_path() / "manifest.json");
    // Pins the two-space indentation and "id" as the first field of the text on disk.
    EXPECT_TRUE(manifest.starts_with("{\n  \"id\": ")) << manifest;
    EXPECT_EQ(keys_of(manifest), (std::vector<std::string>{"id", "original_path", "trash_path", "transaction_id", "size",
                                                           "is_dir", "game_id", "label", "reason", "created_at",
                                                           "restored_at", "exists", "restore_requires_rollback"}));
    // Ties the trash item to the uninstall plan that will fill it.
    EXPECT_EQ(json::parse(manifest)["transaction_id"], uninstall["id"]);
  }
  // Planning an uninstall leaves the install enabled; the status changes with the apply below.
  EXPECT_EQ(install_status(install_id), "enabled");
  apply(uninstall["id"].get<std::string>());
  EXPECT_EQ(install_status(install_id), "uninstalled");
  EXPECT_EQ(digest_tree(game_), before);
}

// The parameter is the file extension, which also decides the archive format 7-Zip writes.
INSTANTIATE_TEST_SUITE_P(ZipAnd7z, ArchiveRoundTrip, ::testing::Values("zip", "7z"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Supplies the last part of the test's name, so "7z" runs as
                           // "SevenZip". Names must be unique and hold just letters, digits and
                           // underscores.
                           return info.param == "zip" ? std::string("Zip") : std::string("SevenZip");
                         });

// Both archives map "Data/shared.esp" to the same file in the game folder. The first install is
// applied and therefore owns it, so the second is refused while planning.
TEST_F(ModInstallCommands, AnotherLiveInstallsFileIsRefusedWithItsOwnerNamed) {
  const std::string first = install({{"Data/shared.esp", "one"}}, "first.zip", "First Mod");
  const std::string text = refused(
      "plan_install", json{{"request", request(pack({{"Data/shared.esp", "two"}}, "second.zip"), "Second Mod")}});
  // The message has to carry the owner's name, the full path and the owner's install id, which is
  // what a user needs to look the owner up with inspect_install.
  EXPECT_EQ(text, "涉及其他已安装或部分恢复 Mod「First Mod」的文件：" + (game_ / "shared.esp").native() +
                      "。请用 inspect_install 核对安装记录 " + first + " 的文件归属。");
  // The one row belongs to the first install; the refused plan added none.
  EXPECT_EQ(count("SELECT count(*) FROM installs"), 1);
}

// "Data/base.esp" lands on the base.esp that SetUp wrote as the game's own file. Moving the
// patched file to the trash would leave the game without its plugin, so the way back is the
// rollback of the install.
TEST_F(ModInstallCommands, AnInstallThatOverwroteAFileIsSentToItsRollback) {
  const std::string id = install({{"Data/base.esp", "patched plugin"}}, "patch.zip", "Patch");
  const json inspection = ok("inspect_install", json{{"installId", id}});
  EXPECT_EQ(inspection["canUninstall"], false);
  EXPECT_EQ(inspection["reconciliation"]["recommendedAction"], "rollback_install");
  EXPECT_EQ(refused("plan_uninstall", json{{"installId", id}}), "此安装覆盖了既有文件，请使用安装事务回滚以恢复原文件");
}

TEST_F(ModInstallCommands, AFileEditedAfterTheInstallStopsTheUninstallPlan) {
  const std::string id = install({{"Data/mod.esp", "plugin"}}, "mod.zip", "Mod");
  // The path stays the same and the content changes, so the file no longer matches the fingerprint
  // recorded at install time.
  write_file(game_ / "mod.esp", "edited by the user");
  EXPECT_EQ(refused("plan_uninstall", json{{"installId", id}}), "卸载操作不再与独占安装清单、原始文件指纹和回收站记录匹配");
  // Inspecting still answers for the edited install and gives the edit as its single reason.
  EXPECT_EQ(ok("inspect_install", json{{"installId", id}})["reconciliation"]["reasons"],
            json::array({"至少一个文件在安装后发生修改"}));
  // The refused plan leaves no uninstall action on the install.
  EXPECT_EQ(count("SELECT count(*) FROM install_transactions WHERE action='uninstall'"), 0);
}

TEST_F(ModInstallCommands, ATrashRowChangedBeforeApplyMovesNothing) {
  const std::string id = install({{"Data/mod.esp", "plugin"}}, "mod.zip", "Mod");
  const json uninstall = ok("plan_uninstall", json{{"installId", id}});
  // plan_uninstall has already stored its trash rows. Giving them another game makes them disagree
  // with the game the install is registered under.
  exec("UPDATE trash_items SET game_id='another_game' WHERE transaction_id=?1", {uninstall["id"].get<std::string>()});
  // The rows are compared again when the plan is applied, so a plan that was valid when made can
  // still be refused.
  EXPECT_EQ(refused("apply_plan", json{{"planId", uninstall["id"]}}), "卸载的回收站记录与登记游戏或文件范围不符");
  // File and status are both as they were before the refused apply, so the check runs ahead of the
  // first move.
  EXPECT_EQ(read_file(game_ / "mod.esp"), "plugin");
  EXPECT_EQ(install_status(id), "enabled");
}

// The two archives cover the three fates of a file in a replacement: mod.esp is overwritten,
// old-only.esp is taken away and new-only.esp is added.
TEST_F(ModInstallCommands, AReplacementSwapsVersionsAndItsRollbackRestoresTheFolder) {
  const fs::path v1 = pack({{"Data/mod.esp", "version one"}, {"Data/old-only.esp", "dropped later"}}, "rock-1.zip");
  // Must come before planning: the plan's downloadOrigin is filled from this record, and without
  // one it is null.
  record_download(v1, "artifact-1", "v1");
  const json first = plan_install(request(v1, "Rock Pack"));
  EXPECT_EQ(first["downloadOrigin"],
            (json{{"artifactId", "artifact-1"}, {"sourceId", "modrinth"}, {"projectId", "proj-1"}, {"versionId", "v1"}}));
  apply(first["plan"]["id"].get<std::string>());
  const std::string old_id = first["installId"];
  // The rollback has to return to this state, with version one installed, and not to the bare game
  // folder.
  const auto after_v1 = digest_tree(game_);

  const fs::path v2 = pack({{"Data/mod.esp", "version two"}, {"Data/new-only.esp", "added"}}, "rock-2.zip");
  record_download(v2, "artifact-2", "v2");
  json req = request(v2, "Rock Pack");
  // Naming the installed record turns an ordinary install request into a replacement of it.
  req["replaceInstallId"] = old_id;
  const json second = plan_install(req);
  const std::string txn = second["plan"]["id"];
  // The arrow joins the version ids of the two download records, "v1" from the first and "v2" from
  // the second.
  EXPECT_EQ(second["plan"]["summary"], "替换 Rock Pack（modrinth，项目 ID：proj-1，版本 ID：v1 → v2） · Test Game");
  EXPECT_EQ(second["warnings"].back(), "这是明确选择的版本替换，不判断版本先后、加载器兼容性或依赖是否满足");
  // A plain install is stored with kind "files"; a replacement is told apart by "internal".
  EXPECT_EQ(scalar("SELECT kind FROM file_transactions WHERE id=?1", txn), "internal");
  EXPECT_EQ(scalar("SELECT replaced_install_id FROM install_replacements WHERE transaction_id=?1", txn), old_id);

  apply(txn);
  // The old record is kept as "superseded" and not as "uninstalled", which lets the rollback bring
  // it back to "enabled".
  EXPECT_EQ(install_status(old_id), "superseded");
  EXPECT_EQ(install_status(second["installId"].get<std::string>()), "enabled");
  EXPECT_EQ(read_file(game_ / "mod.esp"), "version two");
  EXPECT_EQ(read_file(game_ / "new-only.esp"), "added");
  EXPECT_FALSE(fs::exists(game_ / "old-only.esp"));
  // The trash row points to the rollback of the replacement as the way to restore what it holds.
  EXPECT_EQ(scalar("SELECT reason FROM trash_items WHERE transaction_id=?1", txn),
            "替换 Rock Pack 版本；请通过替换事务回滚还原");

  ok("rollback_transaction", json{{"transactionId", txn}});
  // One rollback undoes all three changes: version one's bytes return, old-only.esp is back and
  // new-only.esp is gone.
  EXPECT_EQ(digest_tree(game_), after_v1);
  EXPECT_EQ(install_status(old_id), "enabled");
  EXPECT_EQ(install_status(second["installId"].get<std::string>()), "rolled_back");
}

// The replacement is planned properly and its state is changed afterwards, so the refusal has to
// come from apply_plan.
TEST_F(ModInstallCommands, AReplacementNoLongerPendingIsNotApplied) {
  const fs::path v1 = pack({{"Data/mod.esp", "version one"}}, "rock-1.zip");
  record_download(v1, "artifact-1", "v1");
  const json first = plan_install(request(v1, "Rock Pack"));
  apply(first["plan"]["id"].get<std::string>());
  const fs::path v2 = pack({{"Data/mod.esp", "version two"}}, "rock-2.zip");
  record_download(v2, "artifact-2", "v2");
  json req = request(v2, "Rock Pack");
  req["replaceInstallId"] = first["installId"].get<std::string>();
  const json second = plan_install(req);
  // A rolled-back install action makes the new install read "rolled_back" instead of "planned".
  exec(
      "INSERT INTO file_transactions (id,summary,plan_json,status,kind,created_at) "
      "VALUES ('txn_gone','gone','{}','rolled_back','files','t')");
  // Links the new install to the rolled-back transaction inserted above; the replacement's own
  // transaction is left untouched.
  exec("INSERT INTO install_transactions (install_id,transaction_id,action,created_at) VALUES (?1,'txn_gone','install','t')",
       {second["installId"].get<std::string>()});
  EXPECT_EQ(refused("apply_plan", json{{"planId", second["plan"]["id"]}}), "替换计划不再待执行");
  // Version one is still in place, so the refusal came before any file was swapped.
  EXPECT_EQ(read_file(game_ / "mod.esp"), "version one");
}

// One request variant and its expected outcome. Exactly one of recorded and refusal is filled, and
// the test picks its branch by whether refusal is empty.
struct ProvenanceCase {
  std::string name;
  // Top-level request fields merged over the fixture's defaults, such as source, sourceModId or
  // version.
  json overrides;
  // "source|project|version" the install is recorded with, or empty for a refusal.
  std::string recorded;
  // The exact refusal text, or empty where planning must succeed.
  std::string refusal;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProvenanceCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ProvenanceCase& c, std::ostream* out) { *out << c.name; }

class PayloadWithoutDownloadRecord : public ModInstallCommands, public ::testing::WithParamInterface<ProvenanceCase> {};

TEST_P(PayloadWithoutDownloadRecord, KeepsTheRequestsLabelsUnlessItClaimsTheWeb) {
  json req = request(pack({{"Data/mod.esp", "plugin"}}, "mod.zip"), "Mod");
  // Adds the case's fields to the request and would replace any of the same name; the defaults
  // carry no source, project or version.
  req.update(GetParam().overrides);
  if (GetParam().refusal.empty()) {
    const json plan = plan_install(req);
    EXPECT_TRUE(plan["downloadOrigin"].is_null());
    // A missing project or version reads as "-", so a local file with project 123 and no version
    // gives "local|123|-". Without coalesce a single NULL would blank the joined string.
    EXPECT_EQ(scalar("SELECT source||'|'||coalesce(json_extract(metadata_json,'$.sourceModId'),'-')||'|'||"
                     "coalesce(version,'-') FROM installs WHERE id=?1",
                     plan["installId"].get<std::string>()),
              GetParam().recorded);
    // json_type answers the text "null" for a stored JSON null and SQL NULL for a missing key, so
    // this proves that the key is written.
    EXPECT_EQ(scalar("SELECT json_type(metadata_json,'$.downloadOrigin') FROM installs WHERE id=?1",
                     plan["installId"].get<std::string>()),
              "null");
    return;
  }
  EXPECT_EQ(refused("plan_install", json{{"request", req}}), GetParam().refusal);
  // A refused claim leaves neither an install nor a transaction.
  EXPECT_EQ(count("SELECT count(*) FROM installs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM file_transactions"), 0);
}

// Five cases are planned and two refused. Adding a project id to a "web" request changes nothing
// about its refusal.
INSTANTIATE_TEST_SUITE_P(
    Labels, PayloadWithoutDownloadRecord,
    ::testing::Values(ProvenanceCase{"Local", {{"source", "local"}}, "local|-|-", ""},
                      ProvenanceCase{"LocalWithVersionLabel", {{"source", "local"}, {"version", "1.2"}}, "local|-|1.2", ""},
                      ProvenanceCase{"LocalWithProjectId", {{"source", "local"}, {"sourceModId", "123"}}, "local|123|-", ""},
                      ProvenanceCase{"SiteSource", {{"source", "nexus"}}, "nexus|-|-", ""},
                      ProvenanceCase{"SiteSourceWithProjectAndVersion",
                                     {{"source", "modrinth"}, {"sourceModId", "AANobbMI"}, {"version", "0.5.8"}},
                                     "modrinth|AANobbMI|0.5.8",
                                     ""},
                      ProvenanceCase{"WebSource", {{"source", "web"}}, "", "载荷没有对应的网页下载记录"},
                      ProvenanceCase{"WebSourceWithProjectId",
                                     {{"source", "web"}, {"sourceModId", "123"}},
                                     "",
                                     "载荷没有对应的网页下载记录"}),
    [](const ::testing::TestParamInfo<ProvenanceCase>& info) { return info.param.name; });

// A planner that ends abnormally (an exception escapes where its body runs) answers what stopped
// it: the user cancelled nothing, nothing is recorded, and the next plan goes through.
TEST_F(ModInstallCommands, APlannerThatEndsAbnormallyAnswersWhatStoppedIt) {
  const json req = request(pack({{"Data/mod.esp", "plugin"}}, "mod.zip"), "Mod");
  // The counter is compared by its difference, as earlier tests in the same process may have
  // raised it.
  const std::size_t before = threads::abnormal_end_count();
  // Armed after the archive is packed, right before the dispatch that is meant to hit it. The name
  // given here also opens the error message.
  threads::inject_fault_for_tests("install planner");
  // Dispatched by hand so that the error's key can be checked together with its message.
  const auto answer = testing::dispatch_and_wait(*app_, "plan_install", json{{"request", req}});
  ASSERT_FALSE(answer.ok) << answer.json;
  const json error = json::parse(answer.json);
  EXPECT_EQ(error["key"], "error.raw") << answer.json;
  EXPECT_EQ(error["message"], "install planner failed: injected fault") << answer.json;
  EXPECT_EQ(threads::abnormal_end_count(), before + 1);
  EXPECT_EQ(count("SELECT count(*) FROM installs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM file_transactions"), 0);
  // The same request now succeeds, which shows that the fault fired once and that the failed run
  // blocks no later plan.
  EXPECT_EQ(plan_install(req)["requiresReview"], true);
}

TEST_F(ModInstallCommands, AGameFolderOverlappingTheManagersStorageIsNoInstallRoot) {
  // A game registered before the user-root checks existed may sit around the data root.
  exec("UPDATE games SET root_path=?1 WHERE id=?2", {state_->roots.data_root.parent_path().native(), std::string(kGame)});
  // The archive itself is valid and maps cleanly, so the folder overlap is what stops the plan.
  EXPECT_EQ(refused("plan_install", json{{"request", request(pack({{"Data/mod.esp", "plugin"}}, "mod.zip"), "Mod")}}),
            "安装根不能与管理器存储重叠");
  EXPECT_EQ(count("SELECT count(*) FROM installs"), 0);
}

TEST_F(ModInstallCommands, AFailedRunLeavesNoStagingFolder) {
  // Nothing below "Data": no rule maps the archive.
  EXPECT_EQ(refused("plan_install", json{{"request", request(pack({{"Other/mod.esp", "plugin"}}, "odd.zip"), "Odd")}}),
            "归档布局无法唯一安全匹配；请提供审查后的 mappings 文件映射");
  // Other entries in the staging folder are allowed; what must not remain is a folder with the
  // planner's "install_" prefix.
  for (const auto& entry : fs::directory_iterator(state_->roots.staging_dir())) {
    EXPECT_FALSE(entry.path().filename().native().starts_with("install_")) << entry.path();
  }
}

}  // namespace
}  // namespace vlm::app::testing
