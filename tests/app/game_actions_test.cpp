// launch_game and open_game_location through the dispatcher, with the shell's opener replaced by a
// recorder: Steam addresses, the launcher checks, a native program started on its own, and the
// folder checks before anything is opened.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fakes/file_wait.hpp"
#include "fakes/gaming_home.hpp"
#include "games_fixture.hpp"
#include "shell/shell_open.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How long a started program may take to write its report on a loaded machine.
constexpr auto kProgramWait = 30s;

// Swaps the shell's opener for a recorder, so a launch through an address leaves a URI in a list
// and opens nothing. A test registers a game, writes its launch path or Steam App ID straight into
// the database, calls the command, then checks the reply, the recorded URIs and any report file a
// started script wrote.
class GameActions : public GameCommands {
 protected:
  void SetUp() override {
    GameCommands::SetUp();
    // The lambda holds its own shared_ptr to the list instead of the fixture's this, so a late
    // call still finds a living list and mutex. The default Status it returns lets the command go
    // on as if the address had been opened.
    shell::set_shell_open_recorder_for_testing([opened = opened_](std::string_view uri) -> Status {
      std::lock_guard lock(opened->mutex);
      opened->uris.emplace_back(uri);
      return {};
    });
  }
  void TearDown() override {
    // The recorder is set through a free function and not held by the fixture, so it has to be
    // taken out here or it would stay in place after the test.
    shell::set_shell_open_recorder_for_testing({});
    GameCommands::TearDown();
  }
  std::vector<std::string> opened() {
    // The lock is held until the copy being returned has been made, so a recorder call on another
    // thread cannot change the vector during the copy.
    std::lock_guard lock(opened_->mutex);
    return opened_->uris;
  }
  // A registered game bound to the sample adapter (Steam App ID 440).
  std::string sample_game() {
    // The adapter has to be there before the game is registered, since registration is what binds
    // the game to it.
    add_adapter(sample_adapter());
    game_root_ = make_game(root_ / "Games" / "Sample");
    const Reply reply = call("register_game", {{"directory", game_root_.string()}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value["id"];
  }
  // Replaces the whole metadata column, including whatever registration stored there. The database
  // lock is let go when the helper returns, before the test calls a command. A failed ASSERT ends
  // only this helper, and the calling test goes on.
  void set_metadata(const std::string& id, const json& metadata) {
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->execute("UPDATE games SET metadata_json=?1 WHERE id=?2", {metadata.dump(), id}));
  }
  // An empty optional stores NULL, which leaves the game without a Steam App ID.
  void set_steam_app_id(const std::string& id, std::optional<std::string> app_id) {
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->execute("UPDATE games SET steam_app_id=?1 WHERE id=?2", {app_id, id}));
  }

  struct Opened {
    std::mutex mutex;
    std::vector<std::string> uris;
  };
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
  fs::path game_root_;
};

TEST_F(GameActions, ASteamGameStartsThroughItsAddress) {
  const std::string id = sample_game();
  const Reply reply = call("launch_game", {{"id", id}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Success carries no data: the reply is JSON null.
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_EQ(opened(), (std::vector<std::string>{"steam://rungameid/440"}));
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"game_registered", "game_launch_requested"}));
}

TEST_F(GameActions, ABlankOrNullLaunchPathFallsBackToSteamAndAnotherTypeIsRefused) {
  const std::string id = sample_game();
  // Three spaces and, below, a null both count as no program, so each launch goes through Steam
  // App ID 440.
  set_metadata(id, {{"launchPath", "   "}});
  ASSERT_TRUE(call("launch_game", {{"id", id}}).ok);
  set_metadata(id, {{"launchPath", nullptr}});
  ASSERT_TRUE(call("launch_game", {{"id", id}}).ok);
  // A number is not taken for an unset path. The game still has its Steam App ID, yet the launch
  // is refused, and the list of opened addresses stays at the two from before.
  set_metadata(id, {{"launchPath", 7}});
  const Reply refused = call("launch_game", {{"id", id}});
  EXPECT_EQ(refused.value["key"], "game.executable_invalid");
  EXPECT_EQ(opened().size(), 2u);
  // The empty object removes the bad launch path, so that the next two refusals come from the
  // Steam App ID alone.
  set_metadata(id, json::object());
  // "44a" begins with digits, so a parser that stops at the first other character would accept it
  // as 44. The whole text has to be digits.
  set_steam_app_id(id, "44a");
  EXPECT_EQ(call("launch_game", {{"id", id}}).value, invalid_reply("Steam App ID 必须为纯数字"));
  set_steam_app_id(id, std::nullopt);
  EXPECT_EQ(call("launch_game", {{"id", id}}).value["key"], "game.executable_unset");
  // The two launches that succeeded each left an event; the three refused ones left none.
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"game_registered", "game_launch_requested", "game_launch_requested"}));
}

TEST_F(GameActions, ALauncherOutsideTheRootIsRefused) {
  const std::string id = sample_game();
  // This lies in the test folder but beside the game's root, Games/Sample. The file exists and is
  // executable, so its place is what gets it refused.
  const fs::path outside = root_ / "elsewhere" / "run.sh";
  vlm::testing::write_file(outside, "#!/bin/sh\n");
  fs::permissions(outside, fs::perms::owner_all);
  set_metadata(id, {{"launchPath", outside.string()}});
  const Reply reply = call("launch_game", {{"id", id}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["key"], "error.path_escape");
  EXPECT_EQ(reply.value["args"]["detail"], "启动程序必须位于该游戏的已登记根目录内");
  EXPECT_TRUE(opened().empty());
}

// A launcher the root check refuses is refused with that check's own reason, not as one that
// changed while it was checked; nothing is started.
struct RootRefusalCase {
  std::string name;
  std::string game;     // the game's folder below the test folder; "" for the test folder itself
  std::string program;  // below the game's folder
  std::string key;
  std::string detail;
};

// GameActions is already a gtest fixture, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second ::testing::Test base.
class LauncherRootRefusal : public GameActions, public ::testing::WithParamInterface<RootRefusalCase> {};

TEST_P(LauncherRootRefusal, TellsTheRootChecksOwnReason) {
  const RootRefusalCase& c = GetParam();
  // Both programs lie inside the registered root, so being outside it cannot be the reason. With
  // an empty game name the test folder itself is the root, and app/private/run.sh is below it, yet
  // the launch is denied.
  const fs::path root = c.game.empty() ? root_ : make_game(root_ / c.game);
  const fs::path program = root / c.program;
  const fs::path report = root_ / "started.txt";
  // If the script were started it would create started.txt, and the check at the end looks for
  // that file. The single quotes keep the path one word for the shell.
  vlm::testing::write_file(program, "#!/bin/sh\ntouch '" + report.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  register_game("game_1", "Game", root);
  set_metadata("game_1", {{"launchPath", program.string()}});

  const Reply reply = call("launch_game", {{"id", "game_1"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["key"], c.key) << reply.value.dump();
  EXPECT_EQ(reply.value["args"]["detail"], c.detail) << reply.value.dump();
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(fs::exists(report));
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherRootRefusal,
                         ::testing::Values(RootRefusalCase{"InAnEnvFolder", "Games/Sample", ".env/run.sh", "error.denied",
                                                           "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
                                           RootRefusalCase{"InTheDataRootsPrivateFolder", "", "app/private/run.sh",
                                                           "error.denied", "凭据目录和 .env 不可通过文件或 Agent 工具访问"}),
                         [](const auto& info) { return info.param.name; });

// A launch over a Linux gaming home: the game with no program goes to its launcher, a picked
// Windows program of a Steam game runs under the game's Proton in the game's prefix, and a
// program nothing here can run is refused without anything else being started.
struct LaunchCase {
  enum class Game { Skyrim, Heroic, HeroicGog, Legendary, Loose };
  // Each outcome is seen in its own way: Opened by the recorded URL, ProtonRan and LauncherRan by
  // the report a fake program writes, and Refused by the reply's key together with the absence of
  // any opened URL.
  enum class Outcome { Opened, ProtonRan, LauncherRan, Refused };
  std::string name;
  Game game;
  std::string program;          // below the game's folder; empty for none
  bool runner_missing = false;  // the Proton, or the legendary program, is not installed
  Outcome outcome;
  std::string expected;  // the opened URL, or the refusal's key
};

class LaunchOverGamingHome : public GameActions, public ::testing::WithParamInterface<LaunchCase> {
 protected:
  fs::path legendary_report() const { return root_ / "legendary-run.txt"; }
};

TEST_P(LaunchOverGamingHome, StartsTheGameOrThePickedProgramTheWayItRunsHere) {
  const LaunchCase& c = GetParam();
  const auto home = vlm::testing::make_gaming_home(home_);
  // The home is built complete and the Proton folder then removed, so the Steam records stay as
  // they were and only the runner is gone.
  if (c.runner_missing) fs::remove_all(home.proton_folder);
  fs::path root;
  switch (c.game) {
    case LaunchCase::Game::Skyrim: root = home.skyrim; break;
    case LaunchCase::Game::Heroic: root = home.heroic_game; break;
    case LaunchCase::Game::HeroicGog: root = home.heroic_gog_game; break;
    case LaunchCase::Game::Legendary: {
      // A game Legendary itself installed, and the legendary program on PATH (or not).
      root = make_game(root_ / "Games" / "Legendary" / "Owl");
      // The record ties the install path to the app name "Owl". That name is what the launcher has
      // to be given, and the test later expects the arguments "launch" and "Owl".
      vlm::testing::write_file(
          home_ / ".config/legendary/installed.json",
          json{{"Owl", {{"app_name", "Owl"}, {"install_path", root.string()}, {"title", "Owl"}}}}.dump());
      const fs::path bin = root_ / "bin";
      // The fake writes one argument per line to a .tmp file and then renames it. A rename within
      // a folder is atomic, so once the report exists under its final name it is complete and the
      // test cannot read half of it.
      vlm::testing::write_file(bin / "legendary", "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; } > '" +
                                                      legendary_report().string() + ".tmp'\nmv '" +
                                                      legendary_report().string() + ".tmp' '" + legendary_report().string() +
                                                      "'\n");
      fs::permissions(bin / "legendary", fs::perms::owner_all);
      // For the missing case PATH starts with a folder that this test does not create. The system
      // folders stay on it because the fake script needs mv.
      set_env("PATH", (c.runner_missing ? root_ / "nothing" : bin).string() + ":/usr/bin:/bin");
      break;
    }
    case LaunchCase::Game::Loose: root = make_game(root_ / "Games" / "Loose"); break;
  }
  register_game("game_1", "Game", root);
  // Only the Skyrim game gets a Steam App ID. The others have to be recognised by their folder, or
  // not at all.
  if (c.game == LaunchCase::Game::Skyrim) set_steam_app_id("game_1", std::string(vlm::testing::kSkyrimAppId));
  if (!c.program.empty()) set_metadata("game_1", {{"launchPath", (root / c.program).string()}});

  const Reply reply = call("launch_game", {{"id", "game_1"}});
  switch (c.outcome) {
    case LaunchCase::Outcome::Opened:
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_EQ(opened(), (std::vector<std::string>{c.expected}));
      break;
    case LaunchCase::Outcome::ProtonRan: {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      // The reply does not wait for the started program, so the report may appear only some time
      // after it.
      ASSERT_TRUE(vlm::testing::wait_for_file(home.proton_report, kProgramWait)) << "the fake Proton did not run";
      std::ifstream in(home.proton_report);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // The fake Proton's report has five lines: the verb "run", the full path of the picked
      // program, the game's compat data folder, the Steam root, and the game's own folder.
      EXPECT_EQ(lines, (std::vector<std::string>{"run", (root / c.program).string(), home.compat_data.string(),
                                                 home.steam_root.string(), root.string()}));
      EXPECT_TRUE(opened().empty()) << "Steam's own launcher was started as well";
      break;
    }
    case LaunchCase::Outcome::LauncherRan: {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      ASSERT_TRUE(vlm::testing::wait_for_file(legendary_report(), kProgramWait)) << "the fake legendary did not run";
      std::ifstream in(legendary_report());
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      EXPECT_EQ(lines, (std::vector<std::string>{"launch", "Owl"}));
      EXPECT_TRUE(opened().empty());
      break;
    }
    case LaunchCase::Outcome::Refused:
      ASSERT_FALSE(reply.ok);
      EXPECT_EQ(reply.value["key"], c.expected) << reply.value.dump();
      // Without a picked program the refusal names the launcher that could not be found. With one
      // it names the program, as "Quail.exe" and not by its full path.
      if (c.program.empty()) {
        EXPECT_EQ(reply.value["args"]["launcher"], "Legendary");
      } else {
        EXPECT_EQ(reply.value["args"]["program"], c.program);
      }
      EXPECT_TRUE(opened().empty());
      // The fake Proton's report must be absent for every refusal, including those of games that
      // have nothing to do with Steam.
      EXPECT_FALSE(fs::exists(home.proton_report));
      break;
  }
}

// The order after the game is program, missing runner, outcome, expected text. The two
// missing-runner rows repeat the row before them with only the flag and the result changed, which
// shows that a missing runner is refused and not replaced by another way to launch.
INSTANTIATE_TEST_SUITE_P(
    Launches, LaunchOverGamingHome,
    ::testing::Values(LaunchCase{"NoProgramGoesThroughSteam", LaunchCase::Game::Skyrim, "", false,
                                 LaunchCase::Outcome::Opened, "steam://rungameid/489830"},
                      LaunchCase{"TheScriptExtenderRunsUnderTheGamesProton", LaunchCase::Game::Skyrim, "skse64_loader.exe",
                                 false, LaunchCase::Outcome::ProtonRan, ""},
                      LaunchCase{"AMissingProtonIsNamed", LaunchCase::Game::Skyrim, "skse64_loader.exe", true,
                                 LaunchCase::Outcome::Refused, "game.proton_not_found"},
                      LaunchCase{"AHeroicGameGoesThroughHeroic", LaunchCase::Game::Heroic, "", false,
                                 LaunchCase::Outcome::Opened, "heroic://launch/Quail"},
                      LaunchCase{"AGogGameOfHeroicGoesThroughHeroic", LaunchCase::Game::HeroicGog, "", false,
                                 LaunchCase::Outcome::Opened, "heroic://launch/1207658924"},
                      LaunchCase{"HeroicCannotRunAPickedProgram", LaunchCase::Game::Heroic, "Quail.exe", false,
                                 LaunchCase::Outcome::Refused, "game.launcher_cannot_run_program"},
                      LaunchCase{"ALegendaryGameGoesThroughLegendary", LaunchCase::Game::Legendary, "", false,
                                 LaunchCase::Outcome::LauncherRan, ""},
                      LaunchCase{"AMissingLegendaryIsNamed", LaunchCase::Game::Legendary, "", true,
                                 LaunchCase::Outcome::Refused, "game.launcher_not_found"},
                      LaunchCase{"NothingHereRunsAWindowsProgramOfALooseFolder", LaunchCase::Game::Loose, "Game.exe", false,
                                 LaunchCase::Outcome::Refused, "game.windows_program_unsupported"}),
    [](const auto& info) { return info.param.name; });

// A game registered by the folder Heroic installed it in is started by the app name Heroic's
// record gave at registration, even once that record is gone.
TEST_F(GameActions, AHeroicGameLaunchesByTheAppNameKeptAtRegistration) {
  const auto home = vlm::testing::make_gaming_home(home_);
  // This goes through the register_game command, because the app name under test is stored by the
  // identification done during registration.
  const Reply registered = call("register_game", {{"directory", home.heroic_gog_game.string()}});
  ASSERT_TRUE(registered.ok) << registered.value.dump();
  const json sources = registered.value["metadata"]["lastIdentification"]["sources"];
  // Two sources are expected, in this order: the user's choice of folder, then the launcher's
  // record. Only the second has launcherAppName, and its kind is "epic" for this GOG game too. The
  // order of keys inside each object does not matter to the comparison.
  EXPECT_EQ(sources, json::parse(R"([{"kind":"user","metadataPath":null,"displayName":null,"steamAppId":null,)"
                                 R"("completeInstall":null},{"kind":"epic","metadataPath":")" +
                                 home.heroic_gog_records.string() +
                                 R"(","displayName":null,"steamAppId":null,)"
                                 R"("completeInstall":null,"launcherAppName":"1207658924"}])"));

  // With the record deleted, 1207658924 can come only from the metadata kept at registration.
  fs::remove(home.heroic_gog_records);
  const Reply launched = call("launch_game", {{"id", registered.value["id"]}});
  ASSERT_TRUE(launched.ok) << launched.value.dump();
  EXPECT_EQ(opened(), (std::vector<std::string>{"heroic://launch/1207658924"}));
}

// The started program runs in its own folder and session, with its streams on /dev/null, goes on
// after the reply, and is reaped when it ends.
TEST_F(GameActions, ANativeProgramRunsOnItsOwnAndLeavesNoZombie) {
  const std::string id = sample_game();
  // The script sits in a subfolder so that its working folder, checked below, can be told apart
  // from the game's root.
  const fs::path bin = game_root_ / "bin";
  const fs::path script = bin / "start-game";
  const fs::path report = root_ / "report.txt";
  const fs::path done = root_ / "done";
  // The three stream links are read before the braces, because inside them the shell's own
  // standard output is already the report file. The report's lines are the working folder, the
  // process ID, field 6 of /proc/PID/stat (the session ID) and the three streams. Counting fields
  // by spaces works because the script's name, which is part of that line, has none. The half
  // second of sleep keeps the program alive after its report.
  vlm::testing::write_file(script,
                           "#!/bin/sh\n"
                           "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                           "{ pwd; echo $$; cut -d' ' -f6 /proc/$$/stat; echo \"$in\"; echo \"$out\"; echo \"$err\"; } > '" +
                               report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() +
                               "'\nsleep 0.5\ntouch '" + done.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  set_metadata(id, {{"launchPath", script.string()}});
  const Reply reply = call("launch_game", {{"id", id}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // The done file appears at least half a second after the program starts. Finding it already here
  // would mean that the launch had waited for the program to end.
  EXPECT_FALSE(fs::exists(done)) << "the reply waited for the program";
  ASSERT_TRUE(vlm::testing::wait_for_file(report, kProgramWait)) << "the program did not run";
  std::ifstream in(report);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // This has to be an ASSERT, since the lines are read by index below.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], bin.string());
  // A session's ID is the process ID of its leader, so equal numbers mean the program was started
  // in a new session and not in that of the test.
  EXPECT_EQ(lines[1], lines[2]) << "the program leads a session of its own";
  EXPECT_EQ(lines[3], "/dev/null");
  EXPECT_EQ(lines[4], "/dev/null");
  EXPECT_EQ(lines[5], "/dev/null");
  ASSERT_TRUE(vlm::testing::wait_for_file(done, kProgramWait)) << "the program did not end";
  const fs::path proc = fs::path("/proc") / lines[1];
  // An ended process keeps its /proc entry until its parent has waited for it. The script makes
  // the done file just before it ends, so the loop allows up to 500 times 10 ms, 5 seconds, for
  // the end and the reaping.
  for (int i = 0; i < 500 && fs::exists(proc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc)) << "the ended program was not reaped";
  EXPECT_TRUE(opened().empty());
}

TEST_F(GameActions, OpeningTheRootHandsItsFileAddressToTheShell) {
  const std::string id = sample_game();
  ASSERT_TRUE(call("open_game_location", {{"id", id}, {"target", "root"}}).ok);
  // With the sample adapter the Mod folder is the game's root, so both targets give the same
  // address.
  ASSERT_TRUE(call("open_game_location", {{"id", id}, {"target", "mods"}}).ok);
  EXPECT_EQ(opened(),
            (std::vector<std::string>{shell::file_uri(game_root_.string()), shell::file_uri(game_root_.string())}));
}

TEST_F(GameActions, TheTargetIsCheckedBeforeTheGameIsRead) {
  // Neither ID has been registered, yet the answer is about the target, so the target is checked
  // first. "Root" with a capital is refused: the match is case-sensitive.
  for (const std::string id : {"game_unknown", "game_other"}) {
    const Reply reply = call("open_game_location", {{"id", id}, {"target", "Root"}});
    EXPECT_EQ(reply.value, invalid_reply("打开目录的目标只能是 root 或 mods"));
  }
  // With a valid target the same unknown ID gets as far as the game lookup and is reported by
  // name.
  EXPECT_EQ(call("open_game_location", {{"id", "game_unknown"}, {"target", "root"}}).value["args"]["detail"],
            "游戏: game_unknown");
  EXPECT_TRUE(opened().empty());
}

TEST_F(GameActions, ARootSwappedForALinkOpensNothing) {
  const std::string id = sample_game();
  // The registered path still leads to the same folder and contents, now through a link. A check
  // that followed links would notice nothing, so the refusal shows that the path itself is
  // examined.
  fs::rename(game_root_, root_ / "moved");
  fs::create_directory_symlink(root_ / "moved", game_root_);
  const Reply reply = call("open_game_location", {{"id", id}, {"target", "root"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["key"], "game.root_replaced");
  const Reply launch = call("launch_game", {{"id", id}});
  // The same swap does not stop a launch by Steam App ID, and its address is the only one
  // recorded.
  EXPECT_TRUE(launch.ok) << "a Steam launch does not read the folder";
  EXPECT_EQ(opened(), (std::vector<std::string>{"steam://rungameid/440"}));
}

TEST_F(GameActions, AMissingModFolderIsReportedWithEveryReason) {
  json adapter = sample_adapter();
  // The adapter now expects Mods below the game's root, and the folder cannot be located there.
  // The game is registered by hand because sample_game would add the unchanged adapter.
  adapter["installRoots"][0]["relativePath"] = "Mods";
  add_adapter(adapter);
  game_root_ = make_game(root_ / "Games" / "Sample");
  const Reply game = call("register_game", {{"directory", game_root_.string()}});
  ASSERT_TRUE(game.ok) << game.value.dump();
  const Reply reply = call("open_game_location", {{"id", game.value["id"]}, {"target", "mods"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["key"], "error.raw");
  // The message is fixed text followed by the reasons; only the fixed beginning is compared.
  EXPECT_TRUE(reply.value["message"].get<std::string>().starts_with("无法定位 Mod 目录：")) << reply.value.dump();
  EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace vlm::app::testing
