// Folders a user or a launcher chose carry the names Linux gave them: a game folder, the launcher
// library above it or the data root named with a character Windows refuses (or ending in a full
// stop or a space) takes every road a game takes, through the dispatcher of a real start-up:
// registration, the files tab's listing, an install and its uninstall, a snapshot and its restore,
// the trash and its restore, a rollback, an archive's import and the diagnostics.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/setup.hpp"
#include "command_answers.hpp"
#include "fakes/temp_dir.hpp"
#include "mod_install_fixture.hpp"
#include "test_app_shell.hpp"

namespace vlm::app::testing {
namespace {

// Where the odd name lies: the game's own folder, the launcher library holding it, or the data root.
enum class Place { GameRoot, LibraryFolder, DataRoot };

struct NameCase {
  std::string label;
  std::string name;
  Place place;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

// One road's outcome: "ok", or the text of the first step that failed.
using Outcomes = std::map<std::string, std::string>;

class ChosenFolderNames : public ::testing::TestWithParam<NameCase> {
 protected:
  void SetUp() override {
    const NameCase& c = GetParam();
    const fs::path base = fs::canonical(dir_.path());
    const fs::path app_folder = c.place == Place::DataRoot ? base / c.name / "app" : base / "app";
    app_ = std::make_unique<TestApp>(app_folder);
    const auto started = setup_app(*app_);
    ASSERT_TRUE(started) << "start-up | " << started.error().debug();
    runtime_ = std::make_shared<AsyncRuntime>(1);
    app_->state().manage(CommandRuntime{runtime_});
    state_ = app_->try_state<AppState>();
    ASSERT_NE(state_, nullptr);
    switch (c.place) {
      case Place::GameRoot: game_ = base / "Games" / c.name; break;
      case Place::LibraryFolder: game_ = base / c.name / "steamapps" / "common" / "Game"; break;
      case Place::DataRoot: game_ = base / "Games" / "Game"; break;
    }
    write_file(game_ / "Game.exe", "MZ game");
    write_file(game_ / "base.esp", "the game's own plugin");
    fs::create_directories(state_->roots.downloads_dir());
    auto added = state_->db.lock()->execute(
        "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,created_at,updated_at) "
        "VALUES ('test-game','Test Game Adapter','Test Game','1.0.0','external','/p',?1,'t','t')",
        {test_adapter().dump()});
    ASSERT_TRUE(added) << added.error().debug();
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  // The answer, or none with `failure` set to the refusal's text (the first one a road meets).
  std::optional<json> step(const std::string& command, const json& args, std::string& failure) {
    const Answer answer = dispatch_and_wait(*app_, command, args);
    if (answer.ok) return json::parse(answer.json);
    const json error = json::parse(answer.json);
    failure = command + ": " +
              (error["args"].contains("detail") ? error["args"]["detail"].get<std::string>() : error["message"].dump());
    return std::nullopt;
  }
  bool applied(const json& plan_id, std::string& failure) {
    return step("apply_plan", json{{"planId", plan_id}}, failure).has_value();
  }

  // Registers the folder; a refused one is written to manager.db as it stands, so that the other
  // roads are still tried.
  std::string register_road(std::string& game_id) {
    std::string failure;
    const auto game = step("register_game", json{{"directory", game_.native()}, {"adapterSlug", "test-game"}}, failure);
    if (game) {
      game_id = (*game)["id"];
      const std::string warnings = (*game)["metadata"]["lastIdentification"].value("warnings", json::array()).dump();
      if ((*game)["adapterSlug"] != "test-game") return "register_game: not bound to its adapter " + game->dump();
      // Other warnings (the layout, the confidence) are the adapter's business; a path refusal is not.
      if (warnings.find("无效或不安全") != std::string::npos) return "register_game: added with the warnings " + warnings;
      return "ok";
    }
    game_id = "game_written";
    auto written = state_->db.lock()->execute(
        "INSERT INTO games (id,name,slug,root_path,platform,adapter_slug,adapter_version,created_at,updated_at) "
        "VALUES (?1,'Test Game','test-game',?2,'windows','test-game','1.0.0','t','t')",
        {game_id, game_.native()});
    EXPECT_TRUE(written) << written.error().debug();
    return failure;
  }

  std::string files_road() {
    std::string failure;
    const auto listed = step("read_dir", json{{"path", game_.native()}}, failure);
    if (!listed) return failure;
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(entry["name"]);
    if (names != std::vector<std::string>{"Game.exe", "base.esp"}) return "read_dir: listed " + listed->dump();
    return "ok";
  }

  json install_request(const std::string& game_id, const std::string& archive_name) {
    const fs::path tree = fs::path(dir_.path()) / ("tree-" + archive_name);
    write_file(tree / "Data" / "mod.esp", "plugin bytes " + archive_name);
    const fs::path archive = state_->roots.downloads_dir() / archive_name;
    vlm::testing::pack_tree_with_7zz(tree, archive);
    return json{{"gameId", game_id},
                {"artifactPath", archive.native()},
                {"filename", archive_name},
                {"name", "Rock Pack"},
                {"modType", "data"}};
  }

  // Installs, then uninstalls: the two outcomes.
  std::pair<std::string, std::string> install_roads(const std::string& game_id) {
    std::string failure;
    const auto plan = step("plan_install", json{{"request", install_request(game_id, "rock.zip")}}, failure);
    if (!plan || !applied((*plan)["plan"]["id"], failure)) return {failure, "not tried"};
    if (read_file(game_ / "mod.esp") != "plugin bytes rock.zip") return {"apply_plan: mod.esp not written", "not tried"};
    const auto uninstall = step("plan_uninstall", json{{"installId", (*plan)["installId"]}}, failure);
    if (!uninstall || !applied((*uninstall)["id"], failure)) return {"ok", failure};
    if (fs::exists(game_ / "mod.esp")) return {"ok", "apply_plan: mod.esp left behind"};
    return {"ok", "ok"};
  }

  std::string rollback_road(const std::string& game_id) {
    std::string failure;
    const auto plan = step("plan_install", json{{"request", install_request(game_id, "stone.7z")}}, failure);
    if (!plan || !applied((*plan)["plan"]["id"], failure)) return failure;
    if (!step("rollback_transaction", json{{"transactionId", (*plan)["plan"]["id"]}}, failure)) return failure;
    if (fs::exists(game_ / "mod.esp")) return "rollback_transaction: mod.esp left behind";
    return "ok";
  }

  // A local archive picked from inside the folder, staged into the data root.
  std::string import_road() {
    std::string failure;
    const fs::path picked = game_ / "Incoming" / "picked.zip";
    write_file(fs::path(dir_.path()) / "tree-picked" / "Data" / "picked.esp", "picked");
    vlm::testing::pack_tree_with_7zz(fs::path(dir_.path()) / "tree-picked", picked);
    const auto planned = step("plan_import_archive", json{{"path", picked.native()}}, failure);
    const bool done = planned && applied((*planned)["plan"]["id"], failure);
    const std::string staged = planned ? (*planned)["artifactPath"].get<std::string>() : "";
    fs::remove_all(game_ / "Incoming");
    if (!done) return failure;
    if (!fs::is_regular_file(staged)) return "apply_plan: nothing staged at " + staged;
    return "ok";
  }

  std::string diagnostics_road(const std::string& game_id) {
    std::string failure;
    return step("diagnose_game", json{{"gameId", game_id}}, failure) ? "ok" : failure;
  }

  std::string snapshot_road(const std::string& game_id) {
    std::string failure;
    const auto created = step("snapshot_create", json{{"gameId", game_id}, {"label", "clean"}}, failure);
    if (!created || !applied((*created)[1]["id"], failure)) return failure;
    fs::remove(game_ / "base.esp");
    write_file(game_ / "base.esp", "changed");
    const auto restore = step("restore_snapshot", json{{"gameId", game_id}, {"snapshotId", (*created)[0]["id"]}}, failure);
    if (!restore || !applied((*restore)["id"], failure)) return failure;
    if (read_file(game_ / "base.esp") != "the game's own plugin") return "restore_snapshot: base.esp not restored";
    return "ok";
  }

  std::string trash_road(const std::string& game_id) {
    std::string failure;
    const std::string path = (game_ / "base.esp").native();
    const auto planned = step("trash_paths", json{{"request", {{"paths", {path}}, {"game_id", game_id}}}}, failure);
    if (!planned || !applied((*planned)["id"], failure)) return failure;
    if (fs::exists(path)) return "apply_plan: base.esp not moved";
    const auto items = step("list_trash", json{{"includeRestored", false}}, failure);
    if (!items) return failure;
    // The uninstall before put the mod's file there too.
    json trashed;
    for (const auto& item : *items) {
      if (item["original_path"] == path) trashed = item;
    }
    if (trashed.is_null()) return "list_trash: listed " + items->dump();
    const auto restore = step("restore_trash", json{{"ids", {trashed["id"]}}, {"overwrite", false}}, failure);
    if (!restore || !applied((*restore)["id"], failure)) return failure;
    if (read_file(path) != "the game's own plugin") return "restore_trash: base.esp not back";
    return "ok";
  }

  vlm::testing::TempDir dir_;
  std::unique_ptr<TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
  const AppState* state_ = nullptr;
  fs::path game_;
};

TEST_P(ChosenFolderNames, EveryRoadTakesTheFolder) {
  Outcomes outcomes;
  std::string game_id;
  outcomes["1 registration"] = register_road(game_id);
  outcomes["2 files tab"] = files_road();
  std::tie(outcomes["3 install"], outcomes["4 uninstall"]) = install_roads(game_id);
  outcomes["5 snapshot"] = snapshot_road(game_id);
  outcomes["6 trash"] = trash_road(game_id);
  outcomes["7 rollback"] = rollback_road(game_id);
  outcomes["8 import"] = import_road();
  outcomes["9 diagnostics"] = diagnostics_road(game_id);
  // Each road that failed is told apart, with its text as the program gave it.
  for (const auto& [road, outcome] : outcomes) {
    if (outcome != "ok") ADD_FAILURE() << road << " | " << outcome;
  }
}

std::vector<NameCase> name_cases() {
  const std::vector<std::pair<std::string, std::string>> names{
      {"Colon", "Dawn of War: Soulstorm"},
      {"Question", "Who? Me"},
      {"Star", "Star * Wars"},
      {"Less", "Less < More"},
      {"Greater", "More > Less"},
      {"Bar", "Either | Or"},
      {"Quote", "The \"Quoted\" One"},
      {"TrailingDot", "Games Inc."},
      {"TrailingSpace", "Trailing "},
      {"Backslash", "Back\\slash"},
  };
  const std::vector<std::pair<std::string, Place>> places{
      {"InAGameRoot", Place::GameRoot}, {"InALibraryFolder", Place::LibraryFolder}, {"InTheDataRoot", Place::DataRoot}};
  std::vector<NameCase> cases;
  for (const auto& [place_label, place] : places) {
    for (const auto& [label, name] : names) cases.push_back({label + place_label, name, place});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Names, ChosenFolderNames, ::testing::ValuesIn(name_cases()),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.label; });

// Inside a game's folder the program writes only names that a game run under Proton opens; the
// names Linux gave the files already there are shown as they are, with what the program will not
// do with them.
class NamesInsideAGame : public ModInstallCommands {};

TEST_F(NamesInsideAGame, TheFilesTabListsEveryEntryAndSaysWhichItLeavesAsTheyAre) {
  write_file(game_ / "notes: 1.txt", "mine");
  write_file(game_ / "aux.txt", "device name");
  fs::create_directories(game_ / "Saves.");
  write_file(game_ / "Saves." / "slot 1.sav", "save");
  const json listed = ok("read_dir", json{{"path", game_.native()}});
  std::map<std::string, std::string> refusals;
  for (const auto& entry : listed) refusals[entry["name"]] = entry.value("refusal", "");
  EXPECT_EQ(refusals, (std::map<std::string, std::string>{
                          {"Game.exe", ""},
                          {"Saves.", "名称以空格或句点结尾，Windows 不允许"},
                          {"aux.txt", "名称是 Windows 的保留设备名"},
                          {"base.esp", ""},
                          {"notes: 1.txt", "名称含有 Windows 不允许的字符（< > : \" / \\ | ? * 或控制字符）"},
                          {"textures", ""},
                      }));
  // A folder of such a name opens like any other.
  const json inside = ok("read_dir", json{{"path", (game_ / "Saves.").native()}});
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0]["name"], "slot 1.sav");
  EXPECT_FALSE(inside[0].contains("refusal"));

  // The trash could not put it back under its name, so it is not moved there.
  const std::string notes = (game_ / "notes: 1.txt").native();
  EXPECT_EQ(
      refused("trash_paths", json{{"request", {{"paths", {notes}}, {"game_id", kGame}}}}),
      "名称含有 Windows 不允许的字符（< > : \" / \\ | ? * 或控制字符），无法按原名从回收站还原，程序不把它移入回收站: " +
          notes);
  EXPECT_EQ(read_file(notes), "mine");
  const json planned = ok("trash_paths",
                          json{{"request", {{"paths", {(game_ / "Saves." / "slot 1.sav").native()}}, {"game_id", kGame}}}});
  apply(planned["id"]);
  EXPECT_FALSE(fs::exists(game_ / "Saves." / "slot 1.sav"));
}

TEST_F(NamesInsideAGame, AModArchiveHoldingANameTheProgramWouldNotWriteIsRefusedWithItsName) {
  const fs::path archive = pack({{"Data/bad: name.esp", "x"}, {"Data/good.esp", "y"}}, "bad.zip");
  EXPECT_EQ(refused("plan_install", json{{"request", request(archive, "Bad Names")}}), "不安全的条目名: Data/bad: name.esp");
  EXPECT_FALSE(fs::exists(game_ / "good.esp"));
  EXPECT_FALSE(fs::exists(game_ / "bad: name.esp"));
}

// A folder no road could work in (here the kernel's own /sys, which is no disk) is refused when it
// is chosen, with the reason, and nothing is stored: the add dialog, the scan's addition, the
// storage move.
TEST_F(NamesInsideAGame, AFolderTheProgramCannotManageIsRefusedWhenItIsChosen) {
  const std::string reason = "无法确认 Windows 盘符是本地卷: 文件系统 sysfs 不是本地磁盘";
  EXPECT_EQ(refused("register_game", json{{"directory", "/sys/kernel"}}), reason);
  EXPECT_EQ(refused("register_game", json{{"directory", "/sys/kernel"}, {"fromDiscovery", true}}), reason);
  EXPECT_EQ(count("SELECT count(*) FROM games WHERE root_path LIKE '/sys%'"), 0);
  EXPECT_EQ(refused("migrate_storage", json{{"parent", "/sys/kernel"}}), reason);
  EXPECT_EQ(app_->restarts(), 0);
}

}  // namespace
}  // namespace vlm::app::testing
