// identify_game through the dispatcher: a folder weighed against the installed adapters, the
// verdict, the registered game's name, and the refusals of the folder check.
#include "games_fixture.hpp"

namespace vlm::app::testing {
namespace {

// A Windows layout on this host: the game runs in a prefix.
const std::string kProtonLayoutText =
    "标记显示 Windows 布局：此游戏在本机通过 Proton 或 Wine 运行，它的用户文件夹（AppData、文档）位于游戏的前缀中";

using nlohmann::json;

// Tests install adapters and lay out a folder first, then weigh it. The helper expects success, so
// the refusal test uses call directly.
class IdentifyGame : public GameCommands {
 protected:
  json identify(const fs::path& folder) {
    const Reply reply = call("identify_game", {{"directory", folder.string()}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
};

TEST_F(IdentifyGame, BothRequiredMarkersGiveAConfidentCandidate) {
  add_adapter(sample_adapter());
  const fs::path game = make_game(root_ / "Games" / "Sample");
  // The whole reply is compared, so an added, missing or renamed key fails too. Even a full score
  // of 1.0 still requires confirmation, and an unregistered folder has a null game id.
  const json expected = {
      {"rootPath", game.string()},
      {"name", "Sample Game"},
      {"confidence", 1.0},
      {"status", "high_confidence"},
      {"suggestedAdapterSlug", "sample-game"},
      {"platform", "windows"},
      {"matches",
       {{{"slug", "sample-game"},
         {"name", "Sample Game Adapter"},
         {"version", "1.2.0"},
         {"platform", "windows"},
         {"confidence", 1.0},
         {"matchedMarkers", {"Game.exe", "Data"}},
         {"missingRequiredMarkers", json::array()},
         {"distinctiveFileMatched", true},
         {"reasons", json::array()}}}},
      {"sources", {user_source()}},
      {"requiresConfirmation", true},
      {"registeredGameId", nullptr},
      {"warnings", {kProtonLayoutText}},
      {"warningDetails", {{{"key", "scan.proton_layout"}, {"args", json::object()}, {"message", kProtonLayoutText}}}}};
  EXPECT_EQ(identify(game), expected);
}

TEST_F(IdentifyGame, AnAbsentOptionalMarkerTakesATenth) {
  json adapter = sample_adapter();
  // Both required markers match and the single optional one is absent, so the score drops from 1.0
  // to 0.9, which still counts as high confidence.
  adapter["markers"].push_back({{"path", "Mods"}, {"kind", "directory"}, {"required", false}, {"platforms", {"windows"}}});
  add_adapter(adapter);
  const json candidate = identify(make_game(root_ / "Sample"));
  EXPECT_EQ(candidate["confidence"], 0.9);
  EXPECT_EQ(candidate["status"], "high_confidence");
}

TEST_F(IdentifyGame, AMissingRequiredFolderLeavesACandidateWithItsReason) {
  add_adapter(sample_adapter());
  // The false argument leaves the Data folder out, so one required marker is missing while
  // Game.exe still matches.
  const json candidate = identify(make_game(root_ / "Sample", false));
  // The value is 0.56, compared exactly as a double, so the arithmetic is kept in the form that
  // gives the same rounding.
  EXPECT_EQ(candidate["confidence"], 0.7 * 4 / 5);
  EXPECT_EQ(candidate["status"], "candidate");
  // Below high confidence nothing is taken from the adapter: no slug is suggested, the platform
  // stays unknown and the name is that of the folder. The match itself is still listed, with its
  // reason.
  EXPECT_EQ(candidate["suggestedAdapterSlug"], nullptr);
  EXPECT_EQ(candidate["platform"], "unknown");
  EXPECT_EQ(candidate["name"], "Sample");
  EXPECT_EQ(candidate["matches"][0]["missingRequiredMarkers"], json({"Data"}));
  EXPECT_EQ(candidate["matches"][0]["reasons"], json({"缺少必需标记，不能确认完整布局"}));
}

TEST_F(IdentifyGame, TwoAdaptersScoringCloseTogetherNeedAChoice) {
  // This adapter gets two optional markers, of which only Saves will exist. Half of the optional
  // tenth is lost, giving 0.95.
  json close = sample_adapter();
  close["markers"].push_back({{"path", "Mods"}, {"kind", "directory"}, {"required", false}, {"platforms", {"windows"}}});
  close["markers"].push_back({{"path", "Saves"}, {"kind", "directory"}, {"required", false}, {"platforms", {"windows"}}});
  // The second adapter shares the required markers, so both fit the same folder. Its one optional
  // marker is absent, giving 0.9.
  json second = sample_adapter();
  second["slug"] = "other-game";
  second["markers"].push_back({{"path", "Extra"}, {"kind", "directory"}, {"required", false}, {"platforms", {"windows"}}});
  add_adapter(close);
  add_adapter(second);
  const fs::path game = make_game(root_ / "Sample");
  fs::create_directories(game / "Saves");
  const json candidate = identify(game);
  // A score of 0.95 would pass alone, since 0.9 does in the test above, but a rival only 0.05
  // behind lowers the status to candidate.
  EXPECT_EQ(candidate["status"], "candidate");
  // The scores are sums of fractions, so a tiny tolerance absorbs rounding.
  EXPECT_NEAR(candidate["confidence"].get<double>(), 0.95, 1e-12);
  EXPECT_EQ(candidate["matches"][0]["slug"], "sample-game");
  EXPECT_NEAR(candidate["matches"][1]["confidence"].get<double>(), 0.9, 1e-12);
  const json ambiguous = {
      {"key", "scan.adapter_ambiguous"}, {"args", json::object()}, {"message", "多个适配包具有接近的得分，需要人工选择"}};
  // The list is compared whole: ambiguity is the sole warning, without the Proton notice that a
  // confident match brings.
  EXPECT_EQ(candidate["warningDetails"], json({ambiguous}));
  EXPECT_EQ(candidate["warnings"], json({"多个适配包具有接近的得分，需要人工选择"}));
}

TEST_F(IdentifyGame, ARegisteredFolderShowsItsGameAndName) {
  add_adapter(sample_adapter());
  const fs::path game = make_game(root_ / "Sample");
  // The stored root has to be the same folder that is identified; the registered name then
  // replaces the adapter's "Sample Game".
  register_game("game_1", "My Sample", game);
  const json candidate = identify(game);
  EXPECT_EQ(candidate["registeredGameId"], "game_1");
  EXPECT_EQ(candidate["name"], "My Sample");
}

// The two folder refusals run before any adapter is installed, so they come from the path alone.
TEST_F(IdentifyGame, RefusesARelativePathAFileAndABrokenAdapter) {
  const Reply relative = call("identify_game", {{"directory", "Games/Sample"}});
  EXPECT_FALSE(relative.ok);
  EXPECT_EQ(relative.value, invalid_reply("请选择绝对目录路径"));
  vlm::testing::write_file(root_ / "file.txt", "x");
  const Reply file = call("identify_game", {{"directory", (root_ / "file.txt").string()}});
  EXPECT_EQ(file.value, invalid_reply("游戏根必须是已存在的目录"));

  json broken = sample_adapter();
  // Digits alone are not enough: the leading zero makes the value invalid. The folder is a good
  // one here, so a single bad adapter is enough to refuse the whole call.
  broken["steamAppId"] = "0440";
  add_adapter(broken);
  const Reply refused = call("identify_game", {{"directory", make_game(root_ / "Sample").string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, invalid_reply("steamAppId 必须为正整数的十进制字符串"));
}

}  // namespace
}  // namespace vlm::app::testing
