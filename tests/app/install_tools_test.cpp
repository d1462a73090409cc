// The agent's install tools called as a local MCP session (and inside conversations where the
// workspace matters), over a real start-up: the catalogue and its registration, the match report
// of a library archive, inspection, verification, forgetting, binding and rollback, each checked
// against the rows of manager.db and the files of the game folder.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "agent/install_tools/install_tools.hpp"
#include "install_tools_fixture.hpp"

namespace vlm::app::testing {
namespace {

// The order is part of the tests: it is the order in which the tools are registered, with
// list_installs at index 7. ARegistryHoldingListInstallsKeepsTheSevenToolsBeforeIt relies on that
// index, so a new tool has to be entered at its registration position, not simply appended.
const std::vector<std::string> kInstallTools = {
    "list_mod_library",       "match_mod_install", "install_library_mod",  "bind_mod_library_entry",
    "forget_uninstalled_mod", "plan_install",      "install_mod",          "list_installs",
    "inspect_install",        "uninstall_mod",     "rollback_transaction", "check_modrinth_dependencies",
    "verify_install_files"};

// Reduces a schema list to the names that also stand in kInstallTools. The runtime's registry may
// hold other tools, so the callers can compare sizes and sets without knowing about those. Being a
// set, the result says nothing about order and would hide a name listed twice.
std::set<std::string> install_tool_names(const json& schemas) {
  std::set<std::string> names;
  for (const auto& schema : schemas) {
    const std::string name = schema["function"]["name"];
    if (std::ranges::find(kInstallTools, name) != kInstallTools.end()) names.insert(name);
  }
  return names;
}

// A tool that only carries a name, to occupy a registry slot.
class NamedOnly final : public agent::AgentTool {
 public:
  explicit NamedOnly(std::string name) : name_(std::move(name)) {}
  // The effect of 0 and the empty schema are fillers; only the name matters when a later
  // registration collides with this tool.
  agent::ToolDefinition definition() const override { return {name_, "", json::object(), 0}; }
  Result<json> execute(const agent::ToolContext&, const json&, const agent::ToolPreview&) const override { return json(); }

 private:
  std::string name_;
};

using InstallTools = InstallToolsTest;

// Pins the difference between the two catalogues. The five tools missing from the export are
// list_mod_library, match_mod_install, install_library_mod, bind_mod_library_entry and
// forget_uninstalled_mod, so 13 - 5 = 8. Adding a tool, or exporting one more, has to be reflected
// here.
TEST_F(InstallTools, TheModelSeesAllThirteenAndTheMcpServerExportsEight) {
  const auto& registry = *runtime_state_->tool_registry;
  EXPECT_EQ(install_tool_names(agent::list_agent_tool_schemas(registry)).size(), 13u);
  EXPECT_EQ(install_tool_names(agent::list_exported_tool_schemas(registry)),
            (std::set<std::string>{"plan_install", "install_mod", "list_installs", "inspect_install", "uninstall_mod",
                                   "rollback_transaction", "check_modrinth_dependencies", "verify_install_files"}));
  const auto uninstall = agent::install_tool_definition("uninstall_mod");
  // game_id is not among the required parameters, which agrees with the gate test below, where an
  // uninstall that names no game passes its preview.
  EXPECT_EQ(uninstall.parameters["required"], json::array({"install_id"}));
  EXPECT_EQ(uninstall.parameters["additionalProperties"], false);
  EXPECT_EQ(agent::install_tool_definition("rollback_transaction").parameters["required"], json::array({"transaction_id"}));
  // Planning is declared with effect 0 although running the tool stores a plan row; install_mod,
  // which changes the game folder, is declared with 2.
  EXPECT_EQ(agent::install_tool_definition("plan_install").effect, 0);
  EXPECT_EQ(agent::install_tool_definition("install_mod").effect, 2);
  EXPECT_EQ(agent::install_tool_definition("list_installs").description.ends_with("加载器已启用"), true);
}

// A name conflict stops the registration where it occurs and takes nothing back: the tools entered
// before it stay in the registry and the ones after it are never added.
TEST_F(InstallTools, ARegistryHoldingListInstallsKeepsTheSevenToolsBeforeIt) {
  agent::ToolRegistry registry;
  // The slot has to be taken before the install tools are registered, so that their own
  // list_installs is the one that collides.
  ASSERT_TRUE(agent::register_agent_tools(registry, {std::make_shared<NamedOnly>("list_installs")}));
  const auto registered = agent::register_install_tools(registry, {.transactions = transaction_context(*state_)});
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), AppError::conflict("工具名冲突: list_installs"));
  // One placeholder plus the seven tools at indexes 0 to 6 gives eight.
  EXPECT_EQ(registry.tools.size(), 8u);
  for (std::size_t i = 0; i < kInstallTools.size(); ++i) {
    // list_installs is in the registry as the placeholder although its index is 7, so the rule `i
    // < 7` would wrongly fail for it.
    if (kInstallTools[i] == "list_installs") continue;
    EXPECT_EQ(registry.tools.contains(kInstallTools[i]), i < 7) << kInstallTools[i];
  }
}

// One call put to the gate through the tool's preview. The arguments are written before the
// install exists, hence the placeholder for its id.
struct GateCase {
  std::string name;
  std::string tool;
  json arguments;  // "$install" stands for the install's id
  // Empty means that the preview has to succeed; otherwise the whole error, kind and text, has to
  // be equal.
  std::optional<AppError> refusal;
};

// The gate distinguishes a key that is absent from one that is present but unusable. Without
// game_id an uninstall passes, while a game_id of null is refused as missing. A rollback that
// carries an install_id, even a numeric one, must name its game as well.
TEST_F(InstallTools, TheActionGateChecksOnlyWhatACallNames) {
  const std::string id = install({{"Data/mod.esp", "plugin"}}, "mod.zip", "Mod");
  const std::vector<GateCase> cases = {
      {"uninstall without a game", "uninstall_mod", {{"install_id", "$install"}}, std::nullopt},
      {"uninstall with a null game",
       "uninstall_mod",
       {{"install_id", "$install"}, {"game_id", nullptr}},
       AppError::invalid("缺少参数 game_id")},
      {"uninstall without an install", "uninstall_mod", {{"game_id", kGame}}, AppError::invalid("缺少参数 install_id")},
      {"rollback naming the install only",
       "rollback_transaction",
       {{"install_id", "$install"}, {"transaction_id", "t"}},
       AppError::invalid("缺少参数 game_id")},
      {"rollback with a numeric install",
       "rollback_transaction",
       {{"install_id", 7}, {"transaction_id", "t"}},
       AppError::invalid("缺少参数 game_id")},
      {"rollback of a clean install",
       "rollback_transaction",
       {{"game_id", kGame}, {"install_id", "$install"}, {"transaction_id", "t"}},
       AppError::conflict("当前安装记录需要重新核对：所有文件仍与安装清单一致，且没有共享路径")},
  };
  for (const auto& c : cases) {
    // The cases are const, so the placeholder is replaced in a copy.
    json arguments = c.arguments;
    // The null default covers the case without an install_id: reading a missing key from const
    // JSON with [] would not be allowed. The numeric id 7 does not equal the placeholder either
    // and goes through unchanged.
    if (arguments.value("install_id", json()) == "$install") arguments["install_id"] = id;
    auto preview = tool(c.tool)->preview(mcp(), arguments);
    if (c.refusal) {
      // The assertion comes first because reading the error of a preview that succeeded would not
      // be valid.
      ASSERT_FALSE(preview) << c.name;
      EXPECT_EQ(preview.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(preview) << c.name << ": " << preview.error().debug();
    }
  }
  // Only the passing uninstall stored a plan.
  EXPECT_EQ(count("SELECT count(*) FROM install_transactions WHERE action='uninstall'"), 1);
}

// The workspace limits calls made inside a conversation, not the registered games as such: the
// same listing of the third game is refused in the conversation and answered for the MCP session.
TEST_F(InstallTools, AConversationReachesOnlyTheGamesOfItsWorkspace) {
  add_bare_game();
  add_bare_game("third", "Third Game");
  // The third game is registered but left out, so the refusal below cannot come from an unknown
  // id.
  const std::string conversation = new_conversation({std::string(kGame), "bare"});
  for (const std::string game : {std::string(kGame), std::string("bare")}) {
    EXPECT_TRUE(run("list_installs", json{{"game_id", game}}, in_conversation(conversation))) << game;
  }
  EXPECT_EQ(error("list_installs", json{{"game_id", "third"}}, in_conversation(conversation)),
            AppError::invalid("请明确提供当前工作区中的目标游戏 ID"));
  // Called with the default MCP context, which has no workspace. The game has no installs, so the
  // answer is an empty array and not an error.
  EXPECT_EQ(done("list_installs", json{{"game_id", "third"}}), json::array());
  // A game id of the wrong type, and arguments that are not an object at all, get the same answer
  // as a missing id.
  EXPECT_EQ(error("list_installs", json{{"game_id", 5}}), AppError::invalid("缺少参数 game_id"));
  EXPECT_EQ(error("list_installs", json::array({kGame})), AppError::invalid("缺少参数 game_id"));
}

// The two tools do their planning at different moments. plan_install's preview only hands the
// arguments back and execution creates the plan; install_mod has its plan ready in the preview,
// and execution applies that one.
TEST_F(InstallTools, PlanInstallStoresItsPlanOnlyWhenItRunsAndInstallModReturnsThePlan) {
  const json arguments = {{"request", request(pack({{"Data/mod.esp", "plugin"}}, "mod.zip"), "Mod")}};
  auto preview = tool("plan_install")->preview(mcp(), arguments);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->payload, arguments);
  EXPECT_EQ(preview->effect, 0);
  // Counted right after the preview and before `done`, which runs a preview and an execution and
  // so leaves a stored transaction.
  EXPECT_EQ(count("SELECT count(*) FROM file_transactions"), 0);
  const json planned = done("plan_install", arguments);
  EXPECT_EQ(scalar("SELECT status FROM file_transactions WHERE id=?1", planned["plan"]["id"]), "planned");

  // The same request is planned a second time while the first plan was never applied; the earlier
  // plan does not stand in the way.
  const json installed = done("install_mod", arguments);
  EXPECT_EQ(installed["status"], "committed");
  // The answer carries the plan twice, on its own and inside the preview. Equal ids show that
  // execution applied the plan that was previewed and did not make another.
  EXPECT_EQ(installed["plan"]["id"], installed["preview"]["plan"]["id"]);
  EXPECT_EQ(read_file(game_ / "mod.esp"), "plugin");
  // The type is needed to read the request, so its absence is a JSON error and not a refusal by a
  // rule about installs.
  json without_type = arguments;
  without_type["request"].erase("modType");
  EXPECT_EQ(error("install_mod", without_type).kind(), ErrorKind::Json);
}

// With 250 short paths the limit on the number of listed members takes effect, while
// archiveFileCount still reports the full 250. A game without an adapter gets no candidates and
// one warning more than a game with one.
TEST_F(InstallTools, AMatchWithoutAnAdapterListsTwoHundredMembersAndBothWarnings) {
  add_bare_game();
  std::map<std::string, std::string> members;
  // Starting at 1000 keeps every number at four digits, so the order by name equals the order by
  // number: f1000 to f1249, of which the first 200 end at f1199.
  for (int i = 0; i < 250; ++i) members["files/f" + std::to_string(1000 + i) + ".txt"] = "x";
  const std::string entry = file_in_library(members, "many.zip", "Bare Game", "bare");
  // The name and its key differ in case, which shows below that the report gives the tag's name.
  exec("INSERT INTO mod_tags(id,game_id,name,name_key,color) VALUES ('tag1','bare','Textures','textures','#fff')");

  const json report = done("match_mod_install", json{{"game_id", "bare"}, {"artifact_id", entry}});
  EXPECT_EQ(report["adapterSlug"], nullptr);
  EXPECT_EQ(report["candidates"], json::array());
  EXPECT_EQ(report["warnings"], json::array({"匹配结果与 README 都不证明作者身份或代码安全；部署必须审查完整文件计划",
                                             "没有本地适配包；必须按作者说明提供显式、相对于已登记游戏根目录的文件映射"}));
  // An assertion, not an expectation: the next lines read indexes 0 and 199, and reading past the
  // end of a const JSON array is undefined.
  ASSERT_EQ(report["archiveEntries"].size(), 200u);
  EXPECT_EQ(report["archiveEntries"][0], "files/f1000.txt");
  EXPECT_EQ(report["archiveEntries"][199], "files/f1199.txt");
  EXPECT_EQ(report["archiveFileCount"], 250);
  EXPECT_EQ(report["archiveEntriesTruncated"], true);
  EXPECT_EQ(report["archiveFormat"], "zip");
  EXPECT_EQ(report["activeInstallId"], nullptr);
  EXPECT_EQ(report["fomodStatus"], nullptr);
  EXPECT_EQ(report["existingTags"], json::array({"Textures"}));
  EXPECT_TRUE(report["organizationLocale"].is_string());
}

// The second limit on the listing, by the bytes of the paths. The 180 members stay below the 200
// that may be listed by number, so only their length can shorten the list.
TEST_F(InstallTools, AMatchListsMemberPathsOnlyWhileTheyFitTheByteBudget) {
  std::map<std::string, std::string> members;
  for (int i = 0; i < 180; ++i) {
    // 3 digits + 191 letters + 4 characters of extension make 198 bytes, and the folder prefix
    // `d/` brings the path to 200.
    const std::string name = std::to_string(100 + i) + std::string(191, 'n') + ".txt";  // 198 bytes
    members["d/" + name] = "x";                                                         // 200 bytes
  }
  const std::string entry = file_in_library(members, "long.zip");
  const json report = done("match_mod_install", json{{"game_id", kGame}, {"artifact_id", entry}});
  // 163 paths of 200 bytes are 32,600 bytes; a 164th would make 32,800 and no longer fits.
  ASSERT_EQ(report["archiveEntries"].size(), 163u);
  // The last listed path still has its full 200 bytes: the list ends between members and does not
  // cut a path short.
  EXPECT_EQ(report["archiveEntries"][162].get<std::string>().size(), 200u);
  EXPECT_EQ(report["archiveFileCount"], 180);
  EXPECT_EQ(report["archiveEntriesTruncated"], true);
}

// The counterpart of the match without an adapter: the archive's Data folder satisfies the fixture
// adapter's rule, so there is a candidate, and the warning about the missing adapter is gone.
TEST_F(InstallTools, AMatchWithTheAdaptersRulePlacesTheArchiveAndSeesItsReadme) {
  // The readme lies beside Data, outside the prefix that the layout strips, and is found all the
  // same.
  const std::string entry = file_in_library({{"Data/mod.esp", "plugin"}, {"readme.txt", "read me"}}, "mod.zip");
  const json report = done("match_mod_install", json{{"game_id", kGame}, {"artifact_id", entry}});
  EXPECT_EQ(report["adapterSlug"], "test-game");
  EXPECT_EQ(
      report["candidates"],
      json::array({{{"layout", "strip_prefix"}, {"modType", "data"}, {"rootId", "game-root"}, {"status", "matched"}}}));
  EXPECT_EQ(report["readme"], (json{{"path", "readme.txt"}, {"text", "read me"}, {"truncated", false}}));
  EXPECT_EQ(report["warnings"].size(), 1u);
  EXPECT_EQ(report["archiveEntriesTruncated"], false);
}

// A FOMOD installer from tests/fixtures/fomod/<fixture> in the library, matched under an adapter
// that declares a "fomod" mod type with one manual rule.
struct FomodMatchCase {
  std::string name;
  // Also used as the archive's file name in the library.
  std::string fixture;
  // The installer's own state. It need not equal the candidate's: an unreadable installer is
  // "unavailable" here, while its candidate is "requiresUser".
  std::string fomod_status;
  std::string candidate_status;
  std::optional<std::string> unreadable;  // the reading failure shown in the third warning
};

// Joins the tools' fixture with gtest's parameter interface, which TEST_P needs; the plain
// InstallTools tests keep using the fixture without parameters.
class InstallToolsFomodMatch : public InstallToolsTest, public ::testing::WithParamInterface<FomodMatchCase> {};

// The adapter's rule for the installer type is the same in every case, so the differing candidate
// status can only come from the installer. One that cannot be read still leaves its candidate,
// marked as needing the user, and the match itself succeeds with the reason in a warning.
TEST_P(InstallToolsFomodMatch, TheInstallersStateDecidesItsCandidate) {
  json adapter = test_adapter();
  adapter["modTypes"].push_back(
      {{"id", "fomod"}, {"name", "Installer mod"}, {"root", "game-root"}, {"extensions", json::array()}, {"notes", ""}});
  adapter["archiveRules"].push_back({{"modType", "fomod"},
                                     {"layout", "manual"},
                                     {"sourcePrefix", nullptr},
                                     {"requiredFiles", json::array()},
                                     {"notes", ""}});
  // Has to run before the match, which takes its mod types and rules from this row. There is no
  // WHERE, so any other plugin row would get the same adapter.
  exec("UPDATE plugins SET adapter_json=?1", {adapter.dump()});
  const fs::path archive = fs::path(VLM_FIXTURES_DIR) / "fomod" / GetParam().fixture / "archive";
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(archive)) {
    // Member names are relative to the fixture's archive folder and use forward slashes on every
    // platform. Only regular files are taken, so an empty folder in a fixture would not reach the
    // archive.
    if (item.is_regular_file()) files[fs::relative(item.path(), archive).generic_string()] = read_file(item.path());
  }
  const std::string entry = file_in_library(files, GetParam().fixture + ".zip");

  const json report = done("match_mod_install", json{{"game_id", kGame}, {"artifact_id", entry}});
  EXPECT_EQ(report["fomodStatus"], GetParam().fomod_status);
  // The other rules of the adapter may yield candidates of their own; they are left out so that
  // this test depends on the installer's rule alone.
  json fomod_candidates = json::array();
  for (const auto& candidate : report["candidates"]) {
    if (candidate["modType"] == "fomod") fomod_candidates.push_back(candidate);
  }
  EXPECT_EQ(
      fomod_candidates,
      json::array(
          {{{"layout", "manual"}, {"modType", "fomod"}, {"rootId", "game-root"}, {"status", GetParam().candidate_status}}}));
  if (GetParam().unreadable) {
    EXPECT_EQ(report["fomod"], nullptr);
    EXPECT_EQ(report["warnings"].back(), "无法安全预览 FOMOD：无效输入: " + *GetParam().unreadable);
  } else {
    EXPECT_EQ(report["fomod"]["configPath"], "fomod/ModuleConfig.xml");
    EXPECT_EQ(report["warnings"].size(), 1u);
  }
}

// The case name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores. An empty last field means that the configuration can be read.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallToolsFomodMatch,
    ::testing::Values(FomodMatchCase{"safe_choice_is_matched", "select_exactly_one_single", "automatic", "matched", {}},
                      FomodMatchCase{"choice_for_the_user", "select_any_single", "requiresUser", "requiresUser", {}},
                      FomodMatchCase{"unreadable_configuration", "doctype_in_comment", "unavailable", "requiresUser",
                                     "FOMOD 配置含 DOCTYPE，拒绝解析外部实体"}),
    [](const ::testing::TestParamInfo<FomodMatchCase>& info) { return info.param.name; });

// The recommendation follows the files as they are on disk at the time of the call: the same
// install goes from "safe_uninstall" to "review_file_state" after one of its two files is edited,
// and the reason is replaced, not added to.
TEST_F(InstallTools, InspectionRecommendsBySafetyAndRefusesAnotherGamesInstall) {
  add_bare_game();
  const std::string id = install({{"Data/mod.esp", "plugin"}, {"Data/extra.esp", "extra"}}, "mod.zip", "Mod");
  const json clean = done("inspect_install", json{{"game_id", kGame}, {"install_id", id}});
  EXPECT_EQ(clean["reconciliation"]["recommendedAction"], "safe_uninstall");
  EXPECT_EQ(clean["reconciliation"]["reasons"], json::array({"所有文件仍与安装清单一致，且没有共享路径"}));

  write_file(game_ / "mod.esp", "edited by the user");
  const json edited = done("inspect_install", json{{"game_id", kGame}, {"install_id", id}});
  EXPECT_EQ(edited["reconciliation"]["recommendedAction"], "review_file_state");
  EXPECT_EQ(edited["reconciliation"]["reasons"], json::array({"至少一个文件在安装后发生修改"}));

  // The install exists and the game exists, but they do not belong together; the answer is "not
  // found" and does not describe the install.
  EXPECT_EQ(error("inspect_install", json{{"game_id", "bare"}, {"install_id", id}}),
            AppError::not_found("安装记录不属于目标游戏"));
  // The arguments are read strictly: a key the tool does not know fails the call and is named in
  // the message, where ignoring it would hide a misspelt parameter.
  const AppError extra = error("inspect_install", json{{"game_id", kGame}, {"install_id", id}, {"x", 1}});
  EXPECT_EQ(extra.kind(), ErrorKind::Json);
  EXPECT_NE(extra.text().find("unknown field `x`"), std::string::npos) << extra.text();
}

// An install whose row no longer reads may own the same files; neither the listing nor the
// inspection passes over it.
TEST_F(InstallTools, AnUnreadableInstallRowStopsTheListingAndTheInspection) {
  const std::string id = install({{"Data/mod.esp", "plugin"}}, "mod.zip", "Mod");
  // files_json is cut off and cannot be parsed, while the remaining columns look like an ordinary
  // enabled install in the same game folder.
  exec(
      "INSERT INTO installs (id,game_id,name,version,source,status,install_root,files_json,metadata_json,"
      "installed_at,updated_at) VALUES ('damaged',?1,'Other','1','local','enabled',?2,'[oops','{}','t','t')",
      {std::string(kGame), game_.string()});
  EXPECT_EQ(error("list_installs", json{{"game_id", kGame}}).kind(), ErrorKind::Json);
  // The inspected install is the intact one. It fails as well, because shared paths cannot be
  // ruled out while another row of the game is unreadable.
  EXPECT_EQ(error("inspect_install", json{{"game_id", kGame}, {"install_id", id}}).kind(), ErrorKind::Json);
}

// Verification compares contents with the recorded manifest and reports the result as evidence; a
// mismatch is a successful call, not an error.
TEST_F(InstallTools, VerificationCountsAnEditedFileAsAMismatch) {
  const std::string id = install({{"Data/mod.esp", "plugin"}, {"Data/textures/rock.dds", "rock"}}, "mod.zip", "Mod");
  // "ROCK" has the same four bytes of length as "rock", so comparing sizes would not notice the
  // edit; the digest has to be compared.
  write_file(game_ / "textures" / "rock.dds", "ROCK");
  const json result = done("verify_install_files", json{{"game_id", kGame}, {"install_id", id}});
  EXPECT_EQ(result["gameId"], kGame);
  EXPECT_EQ(result["installId"], id);
  const json& evidence = result["evidence"];
  EXPECT_EQ(evidence["status"], "mismatch");
  EXPECT_EQ(evidence["matched"], 1);
  EXPECT_EQ(evidence["modified"], 1);
  EXPECT_EQ(evidence["limitReached"], false);
  // Only the deviating file is listed, and its path is given relative to the game folder, without
  // the Data prefix of the archive.
  EXPECT_EQ(evidence["issues"], json::array({{{"path", "textures/rock.dds"}, {"state", "modified"}}}));
}

// Beyond 256 files the rest is left unchecked and the result says so. The rows are written
// directly, so the test needs no archive or apply for its 300 files.
TEST_F(InstallTools, VerificationStopsAtTheFileBudget) {
  // Three hundred files recorded as one committed install transaction records them.
  json manifest = json::array();
  for (int i = 0; i < 300; ++i) {
    const std::string content = "content " + std::to_string(i);
    const fs::path file = game_ / "many" / ("f" + std::to_string(i) + ".esp");
    write_file(file, content);
    // Digest and size agree with the file just written, so a file that is checked counts as
    // matched and the budget alone explains the others.
    manifest.push_back(
        {{"path", file.native()}, {"sha256", digest_text(content)}, {"size", content.size()}, {"before", nullptr}});
  }
  exec(
      "INSERT INTO installs(id,game_id,name,status,install_root,files_json,metadata_json,installed_at,updated_at) "
      "VALUES ('install_many',?1,'Many','enabled',?2,?3,'{}','t','t')",
      {std::string(kGame), (game_ / "many").native(), manifest.dump()});
  exec(
      "INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at) "
      "VALUES ('txn_many','internal','committed',?1,'{}','t')",
      {std::string(kGame)});
  // Ties the install to its committed transaction. The install has to be known through its
  // transactions and not just as a row in installs.
  exec(
      "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) "
      "VALUES ('install_many','txn_many','install','t')");
  const json evidence = done("verify_install_files", json{{"game_id", kGame}, {"install_id", "install_many"}})["evidence"];
  EXPECT_EQ(evidence["matched"], 256);
  // 300 - 256 = 44. Files that were not looked at count as unverified and keep the overall status
  // from being a match, but they are no issues, so that list stays empty.
  EXPECT_EQ(evidence["unverified"], 44);
  EXPECT_EQ(evidence["limitReached"], true);
  EXPECT_EQ(evidence["status"], "unverified");
  EXPECT_EQ(evidence["issues"], json::array());
}

// Running out of time is handled like running out of files: what was not checked is reported as
// unverified, and the call still succeeds.
TEST_F(InstallTools, VerificationPastItsDeadlineJudgesNothing) {
  const std::string id = install({{"Data/mod.esp", "plugin"}}, "mod.zip", "Mod");
  // Replaces the clock used by the verification with one nine seconds behind the steady clock.
  // That uses up the time allowed without the test having to wait.
  agent::set_verify_clock_for_testing([] { return std::chrono::steady_clock::now() - std::chrono::seconds(9); });
  const json evidence = done("verify_install_files", json{{"game_id", kGame}, {"install_id", id}})["evidence"];
  // The replacement is set through a free function and outlives this test's fixture, so it is
  // taken back before the checks; verifications in later tests of the process would otherwise run
  // out of time too.
  agent::set_verify_clock_for_testing({});
  EXPECT_EQ(evidence["matched"], 0);
  EXPECT_EQ(evidence["unverified"], 1);
  EXPECT_EQ(evidence["limitReached"], true);
}

// Three refusals of different kinds: an id containing a line break is invalid before anything is
// looked up, an unknown install is not found, and an uninstalled one is in conflict because its
// files are no longer meant to be there.
TEST_F(InstallTools, VerificationRefusesBadIdsAndUndeployedInstalls) {
  const std::string id = install({{"Data/mod.esp", "plugin"}}, "mod.zip", "Mod");
  EXPECT_EQ(error("verify_install_files", json{{"game_id", "game\nmods"}, {"install_id", id}}),
            AppError::invalid("游戏或安装记录 ID 无效"));
  EXPECT_EQ(error("verify_install_files", json{{"game_id", kGame}, {"install_id", "install_none"}}),
            AppError::not_found("目标游戏没有此安装事务记录"));
  const json uninstall = ok("plan_uninstall", json{{"installId", id}});
  apply(uninstall["id"].get<std::string>());
  EXPECT_EQ(error("verify_install_files", json{{"game_id", kGame}, {"install_id", id}}),
            AppError::conflict("安装记录不是完整部署状态"));
}

// The preview names the record that gets approved, and execution compares its arguments with it.
// Forgetting hides the install from the list but keeps its row in the database.
TEST_F(InstallTools, ForgettingAnUninstalledModHidesItAndIsBoundToTheApprovedRecord) {
  const std::string first = install({{"Data/a.esp", "a"}}, "a.zip", "A");
  const std::string second = install({{"Data/b.esp", "b"}}, "b.zip", "B");
  // Both are uninstalled, so the second could be forgotten just as well with a preview of its own;
  // the denial below is due to the differing id alone.
  for (const auto& id : {first, second}) apply(ok("plan_uninstall", json{{"installId", id}})["id"].get<std::string>());

  const json arguments = {{"game_id", kGame}, {"install_id", first}};
  auto preview = tool("forget_uninstalled_mod")->preview(mcp(), arguments);
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_EQ(
      preview->payload,
      (json{
          {"action", "从管理列表删除"}, {"gameId", kGame}, {"installId", first}, {"name", "A"}, {"status", "uninstalled"}}));
  auto other = tool("forget_uninstalled_mod")->execute(mcp(), json{{"game_id", kGame}, {"install_id", second}}, *preview);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), AppError::denied("目标与批准的记录不符"));

  // The refused attempt did not use up the preview: it still works for the record it was made for.
  auto forgotten = tool("forget_uninstalled_mod")->execute(mcp(), arguments, *preview);
  ASSERT_TRUE(forgotten) << forgotten.error().debug();
  EXPECT_EQ(*forgotten, (json{{"gameId", kGame}, {"installId", first}, {"status", "removed"}}));
  std::vector<std::string> listed;
  for (const auto& install : done("list_installs", json{{"game_id", kGame}})) listed.push_back(install["id"]);
  EXPECT_EQ(listed, std::vector<std::string>{second});
  EXPECT_EQ(install_status(first), "absent");
  // "absent" above comes from what the listing shows; the row itself is still there.
  EXPECT_EQ(count("SELECT count(*) FROM installs WHERE id=?1", first), 1);
}

// An install that is still enabled can be forgotten without an uninstall when none of its files is
// left. It then gets the status "removed_missing" and an entry among the removed items, which
// together keep it off the list.
TEST_F(InstallTools, AnEnabledInstallWhoseFilesAreAllGoneIsForgottenOnlyByItsOwnInspection) {
  const std::string id = install({{"Data/a.esp", "a"}, {"Data/b.esp", "b"}}, "a.zip", "A");
  fs::remove(game_ / "a.esp");
  // Both files have to go: the preview's action speaks of files that are all missing.
  fs::remove(game_ / "b.esp");
  const json arguments = {{"game_id", kGame}, {"install_id", id}};
  auto preview = tool("forget_uninstalled_mod")->preview(mcp(), arguments);
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_EQ(preview->payload["action"], "安装文件均已缺失，仅移除管理记录，不修改游戏文件");
  ASSERT_TRUE(tool("forget_uninstalled_mod")->execute(mcp(), arguments, *preview));
  EXPECT_EQ(install_status(id), "absent");
  EXPECT_EQ(scalar("SELECT status FROM installs WHERE id=?1", id), "removed_missing");
  EXPECT_EQ(count("SELECT count(*) FROM removed_mod_items WHERE kind='install' AND item_id=?1", id), 1);
  // What left the list after its files went missing is never brought back by a rollback.
  const std::string txn = scalar("SELECT transaction_id FROM install_transactions WHERE install_id=?1", id);
  EXPECT_EQ(refused("rollback_transaction", json{{"transactionId", txn}}),
            "此安装在文件全部缺失后已从管理列表移除，不能再回滚其文件");
  // The refused rollback leaves the transaction as it was, not half way to another status.
  EXPECT_EQ(scalar("SELECT status FROM file_transactions WHERE id=?1", txn), "committed");
}

// The same binding between preview and execution as for forgetting, here for a library entry:
// arguments that name another entry are denied even though that entry exists and belongs to the
// same game.
TEST_F(InstallTools, BindingActsOnlyOnTheApprovedEntry) {
  const std::string entry = file_in_library({{"Data/mod.esp", "plugin"}}, "mod.zip");
  const std::string other = file_in_library({{"Data/other.esp", "other"}}, "other.zip");
  const json arguments = {{"game_id", kGame}, {"artifact_id", entry}};
  auto preview = tool("bind_mod_library_entry")->preview(mcp(), arguments);
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_EQ(preview->payload["artifactId"], entry);
  // The approval also shows the folder of the game, so that the user sees where the entry will
  // belong.
  EXPECT_EQ(preview->payload["gameRoot"], game_.native());
  auto refused_bind =
      tool("bind_mod_library_entry")->execute(mcp(), json{{"game_id", kGame}, {"artifact_id", other}}, *preview);
  ASSERT_FALSE(refused_bind);
  EXPECT_EQ(refused_bind.error(), AppError::denied("归属与批准的游戏或文件不符"));
  auto bound = tool("bind_mod_library_entry")->execute(mcp(), arguments, *preview);
  ASSERT_TRUE(bound) << bound.error().debug();
  EXPECT_EQ((*bound)["artifactId"], entry);
  EXPECT_EQ((*bound)["gameId"], kGame);
}

// The archive overwrites base.esp, which the game already had, so a rollback has something to
// restore and is let through. Compare the next test, where the mod only adds a file.
TEST_F(InstallTools, ARollbackByTransactionIdRestoresTheFolderAndRepeatsHarmlessly) {
  // Taken before the apply; comparing the whole tree also catches files left behind, which reading
  // base.esp alone would not.
  const auto before = digest_tree(game_);
  const json plan = plan_install(request(pack({{"Data/base.esp", "patched plugin"}}, "patch.zip"), "Patch"));
  const std::string txn = plan["plan"]["id"];
  apply(txn);
  EXPECT_EQ(read_file(game_ / "base.esp"), "patched plugin");
  EXPECT_EQ(done("rollback_transaction", json{{"transaction_id", txn}}), (json{{"status", "rolled_back"}}));
  EXPECT_EQ(digest_tree(game_), before);
  EXPECT_EQ(install_status(plan["installId"]), "rolled_back");
  // Repeating the call is answered with the same status and not with an error, so a caller that
  // missed the first answer may ask again.
  EXPECT_EQ(done("rollback_transaction", json{{"transaction_id", txn}}), (json{{"status", "rolled_back"}}));
  EXPECT_EQ(count("SELECT installed_mod_count FROM games WHERE id=?1", std::string(kGame)), 0);
}

// A clean install is uninstalled, not rolled back: its inspection recommends the uninstall.
TEST_F(InstallTools, ARollbackByTransactionIdOfACleanInstallIsSentToTheUninstall) {
  // mod.esp is new to the game folder, so all files agree with the manifest and none is shared.
  const json plan = plan_install(request(pack({{"Data/mod.esp", "plugin"}}, "mod.zip"), "Mod"));
  const std::string txn = plan["plan"]["id"];
  apply(txn);
  EXPECT_EQ(error("rollback_transaction", json{{"transaction_id", txn}}),
            AppError::conflict("当前安装记录需要重新核对：所有文件仍与安装清单一致，且没有共享路径"));
  EXPECT_EQ(read_file(game_ / "mod.esp"), "plugin");
}

// A bare transaction id must not be a way round the workspace: the tool finds the game through the
// transaction and then applies the same limit as to a named game.
TEST_F(InstallTools, ARollbackByTransactionIdAloneStaysInsideTheWorkspace) {
  add_bare_game();
  const json plan = plan_install(request(pack({{"Data/mod.esp", "plugin"}}, "mod.zip"), "Mod"));
  const std::string txn = plan["plan"]["id"];
  apply(txn);
  // Only the other game is in the workspace, while the transaction belongs to the test game.
  const std::string conversation = new_conversation({"bare"});
  EXPECT_EQ(error("rollback_transaction", json{{"transaction_id", txn}}, in_conversation(conversation)),
            AppError::invalid("请明确提供当前工作区中的目标游戏 ID"));
  EXPECT_EQ(read_file(game_ / "mod.esp"), "plugin");

  // The same bare id is gated by the install's inspection, as if game and install were named.
  write_file(game_ / "mod.esp", "edited");
  // The MCP session has no workspace, so this call gets past that check and is stopped by the
  // state of the files.
  const AppError gated = error("rollback_transaction", json{{"transaction_id", txn}});
  EXPECT_EQ(gated, AppError::conflict("当前安装记录需要重新核对：至少一个文件在安装后发生修改"));
  EXPECT_EQ(read_file(game_ / "mod.esp"), "edited");
}

// The command behind the desktop's rollback applies the same rule about edited files as the
// agent's tool, with the bare reason as its message and without the tool's introduction.
TEST_F(InstallTools, TheDesktopRollbackIsGuardedByTheInstallRecords) {
  const json plan = plan_install(request(pack({{"Data/mod.esp", "plugin"}}, "mod.zip"), "Mod"));
  const std::string txn = plan["plan"]["id"];
  apply(txn);
  write_file(game_ / "mod.esp", "edited");
  // Taken after the edit, because the user's edited file is what the refusal has to preserve.
  const auto edited = digest_tree(game_);
  EXPECT_EQ(refused("rollback_transaction", json{{"transactionId", txn}}), "至少一个文件在安装后发生修改");
  EXPECT_EQ(digest_tree(game_), edited);
}

// Both versions own mod.esp. Rolling back the older transaction under the newer one would disturb
// the newer one's file, so the replacement has to be undone first.
TEST_F(InstallTools, AnOldVersionUnderACommittedReplacementIsNotRolledBack) {
  const fs::path v1 = pack({{"Data/mod.esp", "version one"}}, "rock-1.zip");
  record_download(v1, "artifact-1", "v1");
  const json first = plan_install(request(v1, "Rock Pack"));
  apply(first["plan"]["id"].get<std::string>());
  const fs::path v2 = pack({{"Data/mod.esp", "version two"}}, "rock-2.zip");
  record_download(v2, "artifact-2", "v2");
  json replacement = request(v2, "Rock Pack");
  replacement["replaceInstallId"] = first["installId"];
  apply(plan_install(replacement)["plan"]["id"].get<std::string>());
  EXPECT_EQ(refused("rollback_transaction", json{{"transactionId", first["plan"]["id"]}}),
            "先回滚较新的版本替换，再回滚此事务");
  EXPECT_EQ(read_file(game_ / "mod.esp"), "version two");
}

// Reads the stored column directly, so no list command can have refreshed it in between. Planning
// leaves it at 0, and the apply itself raises it to 1.
TEST_F(InstallTools, AnAppliedPlanCountsTheGamesModsBeforeAnyListing) {
  const json plan = plan_install(request(pack({{"Data/mod.esp", "plugin"}}, "mod.zip"), "Mod"));
  EXPECT_EQ(count("SELECT installed_mod_count FROM games WHERE id=?1", std::string(kGame)), 0);
  apply(plan["plan"]["id"].get<std::string>());
  EXPECT_EQ(count("SELECT installed_mod_count FROM games WHERE id=?1", std::string(kGame)), 1);
}

// For an installer whose choices are made automatically, the answer is reduced to the count of
// copied files, the status and the transaction id; the full plan is seen in the preview only.
TEST_F(InstallTools, AnAutomaticFomodInstallAnswersOnlyItsCountOfCopies) {
  json adapter = test_adapter();
  adapter["modTypes"].push_back(
      {{"id", "fomod"}, {"name", "Installer mod"}, {"root", "game-root"}, {"extensions", json::array()}, {"notes", ""}});
  adapter["archiveRules"].push_back({{"modType", "fomod"},
                                     {"layout", "manual"},
                                     {"sourcePrefix", nullptr},
                                     {"requiredFiles", json::array()},
                                     {"notes", ""}});
  exec("UPDATE plugins SET adapter_json=?1", {adapter.dump()});
  const fs::path archive = state_->roots.downloads_dir() / "installer.zip";
  vlm::testing::pack_tree_with_7zz(fs::path(VLM_FIXTURES_DIR) / "fomod" / "select_exactly_one_single" / "archive", archive);
  json install_request = request(archive, "Installer");
  install_request["modType"] = "fomod";
  // Possible with this fixture because its configuration leaves no choice to the user; the match
  // test reports it as "automatic".
  install_request["fomodSelection"] = "automatic";
  const json arguments = {{"request", install_request}};

  auto preview = tool("install_mod")->preview(mcp(), arguments);
  ASSERT_TRUE(preview) << preview.error().debug();
  std::size_t copies = 0;
  // The plan may hold other operations, which do not count as files in the answer.
  for (const auto& entry : preview->payload["plan"]["entries"]) copies += entry["operation"]["op"] == "copy" ? 1 : 0;
  // With no copies at all the comparison below could hold as 0 = 0 and prove nothing.
  ASSERT_GT(copies, 0u);
  auto result = tool("install_mod")->execute(mcp(), arguments, *preview);
  ASSERT_TRUE(result) << result.error().debug();
  // Compares the whole object, so a plan or preview added to the answer would fail here.
  EXPECT_EQ(*result,
            (json{{"fileCount", copies}, {"status", "committed"}, {"transactionId", preview->payload["plan"]["id"]}}));
  EXPECT_EQ(install_status(preview->payload["installId"]), "enabled");
}

// The statuses and counts are stored in the commit's own database transaction: a count that
// cannot be stored keeps the install from being recorded as committed, and nothing shows it.
TEST_F(InstallTools, ACountThatCannotBeStoredKeepsTheInstallFromBeingRecordedAsCommitted) {
  const json arguments = {{"request", request(pack({{"Data/mod.esp", "plugin"}}, "mod.zip"), "Mod")}};
  auto preview = tool("install_mod")->preview(mcp(), arguments);
  ASSERT_TRUE(preview) << preview.error().debug();
  const std::string txn = preview->payload["plan"]["id"];
  // Only a count that grows is refused: the commit's, not the status changes before it.
  exec(
      "CREATE TEMP TRIGGER block_counts BEFORE UPDATE OF installed_mod_count ON games "
      "WHEN NEW.installed_mod_count > OLD.installed_mod_count BEGIN SELECT RAISE(ABORT,'counts blocked'); END");
  auto applied = tool("install_mod")->execute(mcp(), arguments, *preview);
  // Dropped before the first assertion, which may leave the test early, so that the trigger cannot
  // disturb what follows. A temporary trigger belongs to the connection that created it, so this
  // works only while `exec` and the commands share one.
  exec("DROP TRIGGER block_counts");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ErrorKind::Db);
  EXPECT_NE(applied.error().text().find("counts blocked"), std::string::npos) << applied.error().text();
  // The transaction stays at "applying", the state from which a later start recovers; neither the
  // count nor the install's status has moved on with it.
  EXPECT_EQ(scalar("SELECT status FROM file_transactions WHERE id=?1", txn), "applying");
  EXPECT_EQ(count("SELECT installed_mod_count FROM games WHERE id=?1", std::string(kGame)), 0);
  EXPECT_EQ(install_status(preview->payload["installId"]), "planned");
}

// The preview passes the request through unread, so a request that cannot be used still gets a
// preview and fails on execution.
TEST_F(InstallTools, TheDependencyCheckReadsTheRequestOnlyWhenItRuns) {
  // `dependencies` is left out, which makes the request unreadable.
  const json unreadable = {{"request", {{"gameId", kGame}}}};
  auto preview = tool("check_modrinth_dependencies")->preview(mcp(), unreadable);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->payload, unreadable);
  EXPECT_EQ(error("check_modrinth_dependencies", unreadable).kind(), ErrorKind::Json);
  const json report = done("check_modrinth_dependencies",
                           json{{"request", {{"gameId", kGame}, {"dependencies", json::array()}}}});
  EXPECT_EQ(report, (json{{"checks", json::array()}, {"excludedInstallId", nullptr}, {"gameId", kGame}}));
  // A null `dependencies` is accepted where a missing one is not: the request is read, and the
  // call gets as far as looking up the game, which is unknown.
  EXPECT_EQ(error("check_modrinth_dependencies", json{{"request", {{"gameId", "nope"}, {"dependencies", nullptr}}}}),
            AppError::not_found("目标游戏未登记"));
}

}  // namespace
}  // namespace vlm::app::testing
