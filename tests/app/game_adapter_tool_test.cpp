// set_game_adapter in agent turns and over an MCP session: the approved binding is written to the
// game's row; a disabled package is refused; a package changed after the preview leaves the row as
// it was; the arguments and the MCP form's required game are checked.
#include "game_tools_fixture.hpp"
#include "games/adapter_packages/package_paths.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// Runs set_game_adapter against one seeded game row, g1, along two routes. In an agent turn,
// start_call raises an approval request carrying the preview, the test may alter the database
// while that request waits, and answer lets the call finish so that result can report the outcome.
// On the MCP route the test calls preview itself and hands what it returned to execute. Refusals
// are judged by the error text and mostly by the row as well, so a write followed by an error
// would still be caught.
class AdapterToolTurns : public GameToolTurns {
 protected:
  void SetUp() override {
    GameToolTurns::SetUp();
    folder_ = make_game(root_ / "Sample");
    // Still the name chosen at registration, so the package's game name may replace it.
    insert_game("g1", "Sample", folder_, std::nullopt, {{"automaticName", "Sample"}});
    // The workspace holds g1 alone. The agent-turn calls can therefore pass a slug without game_id
    // and still get a preview for g1.
    conversation(std::vector<std::string>{"g1"});
  }
  // An empty optional stands for a game with no binding, so EXPECT_FALSE on it means that nothing
  // was written.
  std::optional<std::string> bound_slug() { return text("SELECT adapter_slug FROM games WHERE id='g1'"); }

  fs::path folder_;
};

TEST_F(AdapterToolTurns, TheApprovedBindingIsWrittenWithTheAdaptersGameName) {
  add_adapter(sample_adapter());
  start_call("set_game_adapter", {{"slug", "sample-game"}});
  const json request = approval();
  const json preview = request["preview"];
  EXPECT_EQ(preview["gameId"], "g1");
  EXPECT_EQ(preview["gameName"], "Sample");
  EXPECT_EQ(preview["targetGameName"], "Sample Game");
  EXPECT_EQ(preview["usesAdapterGameName"], true);
  EXPECT_EQ(preview["currentAdapterSlug"], nullptr);
  EXPECT_EQ(preview["currentAdapterVersion"], nullptr);
  EXPECT_EQ(preview["targetAdapterSlug"], "sample-game");
  EXPECT_EQ(preview["targetAdapterVersion"], "1.2.0");
  EXPECT_EQ(preview["missingRequiredMarkers"], json::array());
  EXPECT_EQ(preview["matchedMarkers"].size(), 2u);
  // The preview already names the target slug and version, yet the row must stay unbound until the
  // approval is answered.
  EXPECT_FALSE(bound_slug());
  answer(request, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"], json({{"status", "bound"},
                                  {"gameId", "g1"},
                                  {"gameName", "Sample Game"},
                                  {"adapterSlug", "sample-game"},
                                  {"adapterVersion", "1.2.0"}}));
  EXPECT_EQ(bound_slug(), "sample-game");
  EXPECT_EQ(text("SELECT name FROM games WHERE id='g1'"), "Sample Game");
}

TEST_F(AdapterToolTurns, ADisabledPackageIsRefusedInThePreview) {
  add_adapter(sample_adapter(), false);
  EXPECT_EQ(error_of(run("set_game_adapter", {{"slug", "sample-game"}})), "权限被拒绝: 适配包未启用或未验证: sample-game");
  // The refusal has to come before the user is asked: no approval-request event may exist, which
  // is also why run is enough here and nothing is answered.
  EXPECT_EQ(events_named("approval-request"), 0u);
  EXPECT_FALSE(bound_slug());
}

TEST_F(AdapterToolTurns, APackageUpdatedAfterThePreviewLeavesTheRowAsItWas) {
  json adapter = sample_adapter();
  add_adapter(adapter);
  start_call("set_game_adapter", {{"slug", "sample-game"}});
  const json request = approval();
  adapter["version"] = "1.3.0";
  // Column and JSON move to 1.3.0 together, so the stored package agrees with itself and differs
  // only from the previewed 1.2.0.
  execute_sql("UPDATE plugins SET version='1.3.0',adapter_json=?1 WHERE slug='sample-game'", {adapter.dump()});
  // Four columns are folded into one string. As updated_at is among them, even a rewrite of the
  // same values under a new timestamp would fail the comparison.
  const std::string before = *text("SELECT json_array(name,adapter_slug,metadata_json,updated_at) FROM games WHERE id='g1'");
  answer(request, true);
  EXPECT_EQ(error_of(result()), "冲突: 游戏登记、适配包或匹配结果已改变，请重新预览并审批绑定");
  EXPECT_EQ(text("SELECT json_array(name,adapter_slug,metadata_json,updated_at) FROM games WHERE id='g1'"), before);
}

// The package's deployments are settled under the plug-in locks before the binding, as for the
// desktop command: one that awaits recovery switches the package off, and nothing is bound.
TEST_F(AdapterToolTurns, TheBindingSettlesThePackagesDeploymentsFirst) {
  add_adapter(sample_adapter());
  const std::string package_dir = adapter_packages::installed_package_dir(state().roots, "sample-game").native();
  execute_sql("UPDATE plugins SET install_path=?1 WHERE slug='sample-game'", {package_dir});
  start_call("set_game_adapter", {{"slug", "sample-game"}});
  const json request = approval();
  // Seeded only after the approval request exists, so the preview still passed with the package
  // enabled and the refusal must arise after the answer. The transaction goes in first because the
  // deployment row names it.
  execute_sql(
      "INSERT INTO file_transactions (id,kind,status,plan_json,created_at) VALUES ('txn_p','files','applying','{}','t')");
  execute_sql(
      "INSERT INTO plugin_deployments (transaction_id,slug,package_json,install_path,created_at) "
      "VALUES ('txn_p','sample-game','{}',?1,'t')",
      {package_dir});
  answer(request, true);
  EXPECT_EQ(error_of(result()), "权限被拒绝: 适配包未启用或未验证: sample-game");
  EXPECT_FALSE(bound_slug());
  // The error text is the same as for a package disabled from the start, so the column is read to
  // show that this call switched it off.
  EXPECT_EQ(text("SELECT CAST(enabled AS TEXT) FROM plugins WHERE slug='sample-game'"), "0");
}

TEST_F(AdapterToolTurns, ArgumentsBeyondSlugGameIdAndGameNameAreRefused) {
  add_adapter(sample_adapter());
  // One message covers both faults: an unknown key beside a valid slug, and a known key without
  // the required slug.
  EXPECT_EQ(error_of(run("set_game_adapter", {{"slug", "sample-game"}, {"force", true}})),
            "无效输入: 绑定适配包需要 slug，可选 game_id、game_name");
  EXPECT_EQ(error_of(run("set_game_adapter", {{"game_id", "g1"}})),
            "无效输入: 绑定适配包需要 slug，可选 game_id、game_name");
}

TEST_F(AdapterToolTurns, OverMcpTheGameMustBeNamedAndANameRequestIsTrimmed) {
  add_adapter(sample_adapter());
  const auto bind = tool("set_game_adapter");
  // The same tool publishes two schemas. An agent conversation can supply the game, while an MCP
  // caller has to name it.
  EXPECT_EQ(bind->mcp_definition().parameters["required"], json::array({"slug", "game_id"}));
  EXPECT_EQ(bind->definition().parameters["required"], json::array({"slug"}));
  const auto unnamed = bind->preview(mcp_context(), {{"slug", "sample-game"}});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text(), "请明确提供当前工作区中的目标游戏 ID");

  const auto preview = bind->preview(mcp_context(), {{"slug", "sample-game"}, {"game_id", "g1"}, {"game_name", " Custom "}});
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_EQ(preview->effect, 2);
  EXPECT_EQ(preview->payload["targetGameName"], "Custom");
  // With an explicit name the key is absent altogether, not present as false.
  EXPECT_FALSE(preview->payload.contains("usesAdapterGameName"));
  // The arguments are empty on purpose: the game, slug and name to bind all come from the preview
  // passed along.
  const auto bound = bind->execute(mcp_context(), json::object(), *preview);
  ASSERT_TRUE(bound) << bound.error().debug();
  EXPECT_EQ((*bound)["gameName"], "Custom");
  EXPECT_EQ(bound_slug(), "sample-game");
  // Once a name is requested the automatic mark goes, so the name counts as the user's own.
  EXPECT_FALSE(json::parse(*text("SELECT metadata_json FROM games WHERE id='g1'")).contains("automaticName"));
}

}  // namespace
}  // namespace vlm::app::testing
