// register_game through the dispatcher: the row it creates and refreshes in place, the binding
// rules of each selection, the folder refusals and the usage event.
#include "games_fixture.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// register_folder hands back the raw reply for tests that expect a refusal. registered reports a
// refusal with EXPECT_TRUE, which does not stop the test, so its caller goes on with the error
// value as if it were the record.
class RegisterGame : public GameCommands {
 protected:
  Reply register_folder(const json& args) { return call("register_game", args); }
  json registered(const json& args) {
    const Reply reply = register_folder(args);
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
  std::string data_root() { return state().roots.data_root.string(); }
};

// Without its Data folder the sample game is only a candidate. Adding the folder lifts the second
// identification to high confidence, and that binds the adapter in the same row.
TEST_F(RegisterGame, TwiceKeepsIdAndCreationAndRefreshesTheIdentification) {
  add_adapter(sample_adapter());
  const fs::path game = make_game(root_ / "Games" / "Sample", false);
  const json first = registered({{"directory", game.string()}});
  EXPECT_EQ(first["slug"], "unknown");
  EXPECT_EQ(first["adapterSlug"], nullptr);
  EXPECT_EQ(first["name"], "Sample");
  EXPECT_EQ(first["metadata"]["automaticName"], "Sample");
  EXPECT_EQ(first["metadata"]["registration"]["kind"], "explicit");
  EXPECT_EQ(first["metadata"]["lastIdentification"]["status"], "candidate");
  EXPECT_TRUE(first["id"].get<std::string>().starts_with("game_"));
  // 41 is the 5 characters of the prefix plus 36 for the rest of the id.
  EXPECT_EQ(first["id"].get<std::string>().size(), 41u);

  fs::create_directories(game / "Data");
  const json second = registered({{"directory", game.string()}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["createdAt"], first["createdAt"]);
  EXPECT_NE(second["metadata"]["lastIdentification"], first["metadata"]["lastIdentification"]);
  EXPECT_EQ(second["metadata"]["lastIdentification"]["status"], "high_confidence");
  EXPECT_EQ(second["adapterSlug"], "sample-game");
  EXPECT_EQ(second["adapterVersion"], "1.2.0");
  EXPECT_EQ(second["platform"], "windows");
  EXPECT_EQ(second["confidence"], 1.0);
  // The name was the automatic one, so it follows the package's game name.
  EXPECT_EQ(second["name"], sample_adapter().value("gameName", std::string("Sample")));
  // A registration that only refreshes the row records its event too, so two events stand against
  // one row.
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"game_registered", "game_registered"}));

  auto locked = state().db.lock();
  EXPECT_EQ(locked->query_scalar<std::int64_t>("SELECT count(*) FROM games").value(), 1);
}

TEST_F(RegisterGame, AUserGivenNameSurvivesASecondRegistration) {
  add_adapter(sample_adapter());
  const fs::path game = make_game(root_ / "Sample");
  const json first = registered({{"directory", game.string()}});
  {
    // The block drops the database lock before the next registration, which works on the same
    // games table.
    auto locked = state().db.lock();
    // Clearing the metadata removes automaticName, the mark of a derived name. Without it the
    // second registration has to leave Mine alone, although it binds an adapter as well.
    ASSERT_TRUE(
        locked->execute("UPDATE games SET name='Mine',metadata_json='{}' WHERE id=?1", {first["id"].get<std::string>()}));
  }
  const json second = registered({{"directory", game.string()}, {"adapterSlug", "sample-game"}});
  EXPECT_EQ(second["name"], "Mine");
  EXPECT_FALSE(second["metadata"].contains("automaticName"));
}

TEST_F(RegisterGame, ADiscoverySlugThatNoLongerMatchesRegistersWithoutAdapter) {
  add_adapter(sample_adapter());
  const fs::path game = make_game(root_ / "Sample", false);
  // With fromDiscovery the slug is only a suggestion: the folder lacks Data, so the game is
  // registered unbound with confidence 0 instead of being refused.
  const json record = registered({{"directory", game.string()}, {"adapterSlug", "sample-game"}, {"fromDiscovery", true}});
  EXPECT_EQ(record["slug"], "unknown");
  EXPECT_EQ(record["platform"], "unknown");
  EXPECT_EQ(record["confidence"], 0.0);
  EXPECT_EQ(record["adapterSlug"], nullptr);
}

// The folder exists, so both refusals come from the adapter choice. The second slug was never
// added, and its message shows that the package is looked up before markers are compared, since
// the empty folder would fail that as well.
TEST_F(RegisterGame, AnExplicitAdapterNeedsAMatchedMarkerAndAnEnabledPackage) {
  add_adapter(sample_adapter());
  const fs::path empty = root_ / "Empty";
  fs::create_directories(empty);
  const Reply unmatched = register_folder({{"directory", empty.string()}, {"adapterSlug", "sample-game"}});
  EXPECT_FALSE(unmatched.ok);
  EXPECT_EQ(unmatched.value, invalid_reply("所选适配包没有任何实际匹配的磁盘标记"));
  const Reply unknown = register_folder({{"directory", empty.string()}, {"adapterSlug", "other-game"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["args"]["detail"], "未启用的适配包: other-game");
  EXPECT_TRUE(usage_events().empty());
}

// directory is a function because the parameters are built before any fixture exists, while the
// paths are known only once a test runs. An empty detail means that only the key is compared, as
// in the Missing case.
struct FolderCase {
  std::string name;
  std::function<std::string(const fs::path& root, const std::string& data_root)> directory;
  std::string key;
  std::string detail;
};

class RegisterGameRefusals : public RegisterGame, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(RegisterGameRefusals, RefusesTheFolder) {
  const Reply reply = register_folder({{"directory", GetParam().directory(root_, data_root())}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["key"], GetParam().key) << reply.value.dump();
  if (!GetParam().detail.empty()) {
    EXPECT_EQ(reply.value["args"]["detail"], GetParam().detail) << reply.value.dump();
  }
  auto locked = state().db.lock();
  EXPECT_EQ(locked->query_scalar<std::int64_t>("SELECT count(*) FROM games").value(), 0);
  EXPECT_TRUE(usage_events().empty());
}

// The three error.denied cases cover the data root itself, a folder below it and one above it. The
// last can pass the test root because the fixture keeps the data root inside it.
INSTANTIATE_TEST_SUITE_P(
    Folders, RegisterGameRefusals,
    ::testing::Values(FolderCase{"RelativePath",
                                 [](const fs::path&, const std::string&) { return std::string("Games/Sample"); },
                                 "error.invalid", "请选择绝对目录路径"},
                      FolderCase{"Missing", [](const fs::path& r, const std::string&) { return (r / "missing").string(); },
                                 "error.io", ""},
                      FolderCase{"AFile",
                                 [](const fs::path& r, const std::string&) {
                                   // The file is written first so that the path exists; a missing
                                   // path would answer error.io and never reach the directory
                                   // check.
                                   vlm::testing::write_file(r / "file.txt", "x");
                                   return (r / "file.txt").string();
                                 },
                                 "error.invalid", "游戏根必须是已存在的目录"},
                      FolderCase{"TheDataRoot", [](const fs::path&, const std::string& d) { return d; }, "error.denied",
                                 "游戏目录与管理器数据目录不能互相包含"},
                      FolderCase{"InsideTheDataRoot", [](const fs::path&, const std::string& d) { return d + "/Mods"; },
                                 "error.denied", "游戏目录与管理器数据目录不能互相包含"},
                      FolderCase{"AboveTheDataRoot", [](const fs::path& r, const std::string&) { return r.string(); },
                                 "error.denied", "游戏目录与管理器数据目录不能互相包含"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RegisterGame, ACloudAdapterNeedsADiscoveryResultWithoutLocalSlug) {
  const fs::path game = make_game(root_ / "Sample");
  // Neither id is a number, yet the first two replies name the selection rule, so that rule is
  // checked before the ids.
  const json cloud = {{"pluginId", "p"}, {"releaseId", "r"}};
  const Reply without_discovery = register_folder({{"directory", game.string()}, {"cloudAdapter", cloud}});
  EXPECT_EQ(without_discovery.value, invalid_reply("只有未选本地适配包的扫描结果才能自动安装云端适配包"));
  const Reply with_slug = register_folder(
      {{"directory", game.string()}, {"cloudAdapter", cloud}, {"fromDiscovery", true}, {"adapterSlug", "x"}});
  EXPECT_EQ(with_slug.value, invalid_reply("只有未选本地适配包的扫描结果才能自动安装云端适配包"));
  // An array is taken as the two ids by position, so this call gets past decoding and reaches the
  // id check.
  const Reply cloud_road = register_folder(
      {{"directory", game.string()}, {"cloudAdapter", json::array({"p", "r"})}, {"fromDiscovery", true}});
  // The selection's ids are checked before the catalog is asked.
  EXPECT_EQ(cloud_road.value, invalid_reply("云插件 ID 与版本 ID 必须是正整数"));
  // fromDiscovery is missing here too, but the unknown field is what gets reported: decoding comes
  // before the selection rule, and its failure is a plain string without key and args.
  const Reply extra_key = register_folder(
      {{"directory", game.string()}, {"cloudAdapter", {{"pluginId", "p"}, {"releaseId", "r"}, {"x", 1}}}});
  ASSERT_TRUE(extra_key.value.is_string());
  EXPECT_NE(extra_key.value.get<std::string>().find("unknown field `x`"), std::string::npos);
}

}  // namespace
}  // namespace vlm::app::testing
