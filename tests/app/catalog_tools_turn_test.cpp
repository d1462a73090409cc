// The agent's catalog tools over the maker platform's catalog served by the loopback HTTPS fake:
// searching and paging, the release preview, and the import of a release as a reviewed draft in a
// real turn, with the draft files checked by their digests beside the rows of manager.db.
#include <gtest/gtest.h>

#include <regex>

#include "core/util/digest.hpp"
#include "fakes/catalog_fake.hpp"
#include "game_tools_fixture.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;
using vlm::testing::CatalogFake;
using vlm::testing::read_file;

// The fixture folder supplies the bytes the fake serves for release 70 and the bytes the tests
// compare against, so a change to these files moves both sides together.
const fs::path kDemo = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";
const std::string kGamesPath = "/api/v1/manager-plugins/games";

std::string file_sha256(const fs::path& path) { return util::hex_encode(util::sha256(read_file(path))); }

json fixture_games() { return json::parse(read_file(fs::path(VLM_FIXTURES_DIR) / "catalog" / "games.json")); }

// Nine games of five releases each; the first game carries a Steam App ID.
std::string forty_five_candidates() {
  // The releases are numbered through all games: n = g * 5 + p runs from 0 to 44, so game 8 with p
  // = 4 gives n = 44, release "2044" and slug "pack-44". The page and match cases below rest on
  // these numbers.
  json data = json::array();
  for (int g = 0; g < 9; ++g) {
    json plugins = json::array();
    for (int p = 0; p < 5; ++p) {
      const int n = g * 5 + p;
      const std::string release = std::to_string(2000 + n);
      plugins.push_back({{"id", 1000 + n},
                         {"releaseId", release},
                         {"slug", "pack-" + std::to_string(n)},
                         {"name", "Pack " + std::to_string(n)},
                         {"version", "1.0." + std::to_string(n)},
                         {"platforms", {"windows"}},
                         {"description", "A pack."},
                         {"authorId", 11},
                         {"authorName", "Author"},
                         {"steamAppId", ""},
                         {"tags", json::array()},
                         {"hidden", false},
                         {"adapterUrl", "/api/v1/manager-plugins/releases/" + release + "/adapter.json"},
                         {"skillUrl", "/api/v1/manager-plugins/releases/" + release + "/SKILL.md"}});
    }
    // The inner array is moved out here and built anew for the next game. Only game 0 gets a
    // non-empty Steam App ID, so a search for that ID can match one game at most.
    data.push_back({{"id", 100 + g},
                    {"name", "Shelf Game " + std::to_string(g)},
                    {"slug", "shelf-game-" + std::to_string(g)},
                    {"aliases", json::array()},
                    {"steamAppId", g == 0 ? "489830" : ""},
                    {"plugins", std::move(plugins)}});
  }
  return json{{"data", std::move(data)}}.dump();
}

// Shared base of the catalog tests. Tools are either called directly through call_tool or run
// inside a real turn with the helpers inherited from GameToolTurns.
class CatalogToolTurns : public GameToolTurns {
 protected:
  // The base is set up first, and the fake gets its replies before it starts. A test that needs
  // another catalog calls set_games again before its first tool call.
  void SetUp() override {
    GameToolTurns::SetUp();
    catalog_.set_games(fixture_games().dump());
    catalog_.set_release("70", read_file(kDemo / "adapter.json"), read_file(kDemo / "SKILL.md"));
    catalog_.start();
  }
  agent::ToolContext agent_context() { return agent::ToolContext{.caller = agent::ToolCaller::Agent, .caller_id = "c"}; }
  // The tool's execution straight after its preview, as a call that needs no approval runs.
  Result<json> call_tool(const std::string& name, const json& arguments) {
    // Both steps get the same arguments, and execute gets the preview made from them. An error
    // from either step comes back unchanged, so a caller cannot tell from the result which of the
    // two refused.
    const auto found = tool(name);
    auto preview = found->preview(agent_context(), arguments);
    if (!preview) return fail(std::move(preview.error()));
    return found->execute(agent_context(), arguments, *preview);
  }
  fs::path data_root() { return state().roots.data_root; }

  CatalogFake catalog_;
  // Both ids are text, as the tools demand; the refusal case PluginIdAsNumber shows that a numeric
  // 7 is turned down.
  const json kDemoRelease = {{"plugin_id", "7"}, {"release_id", "70"}};
};

// One page request and what it must return. next_offset is JSON because the last page answers null
// instead of a number, and an empty first_release means there is no first candidate to compare.
struct PageCase {
  std::string label;
  std::uint64_t offset;
  std::size_t returned;
  json next_offset;
  std::string first_release;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label for the
// parameter; without it a failure would show the raw bytes of the struct.
void PrintTo(const PageCase& c, std::ostream* out) { *out << c.label; }

class CatalogSearchPage : public CatalogToolTurns, public ::testing::WithParamInterface<PageCase> {};

// The totals describe the whole match and stay at 9 games and 45 candidates whatever the offset,
// even for a page past the end.
TEST_P(CatalogSearchPage, HoldsAtMostTwentyCandidatesFromTheOffset) {
  catalog_.set_games(forty_five_candidates());
  const auto& page = GetParam();
  auto found = call_tool("search_cloud_plugins", {{"query", ""}, {"offset", page.offset}});
  // This has to be an ASSERT: the lines after it dereference the result, which holds no value when
  // the call failed.
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ((*found)["candidates"].size(), page.returned);
  EXPECT_EQ((*found)["nextOffset"], page.next_offset);
  EXPECT_EQ((*found)["totalGames"], 9);
  EXPECT_EQ((*found)["totalCandidates"], 45);
  EXPECT_EQ((*found)["skippedEntries"], 0);
  EXPECT_EQ((*found)["trust"], "untrusted_instructions");
  if (!page.first_release.empty()) EXPECT_EQ((*found)["candidates"][0]["releaseId"], page.first_release);
}

// With 45 candidates, offset 0 returns 20 and points to 20. Offset 40 returns the remaining 5 and
// reaches 45, so there is no next offset. Offset 100 is not an error but an empty page.
INSTANTIATE_TEST_SUITE_P(Offsets, CatalogSearchPage,
                         ::testing::Values(PageCase{"FirstPage", 0, 20, 20, "2000"},
                                           PageCase{"LastPage", 40, 5, nullptr, "2040"},
                                           PageCase{"PastTheEnd", 100, 0, nullptr, ""}),
                         [](const ::testing::TestParamInfo<PageCase>& info) { return info.param.label; });

// The query has outer spaces and other letter case than "Demo Game", so it also shows that both
// are ignored. The candidate is compared as a whole object: a key added to the answer, such as a
// file address, fails the test just as a missing one does.
TEST_F(CatalogToolTurns, ACandidateShowsItsGameAndReleaseButNotTheReleaseFiles) {
  auto found = call_tool("search_cloud_plugins", {{"query", "  DEMO game "}});
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_EQ((*found)["candidates"].size(), 1u);
  EXPECT_EQ((*found)["candidates"][0], (json{{"gameName", "Demo Game"},
                                             {"gameSlug", "demo-game"},
                                             {"gameSteamAppId", ""},
                                             {"pluginId", "7"},
                                             {"releaseId", "70"},
                                             {"name", "Demo Game Adapter"},
                                             {"slug", "demo-game"},
                                             {"version", "1.0.0"},
                                             {"platforms", {"windows", "linux"}},
                                             {"authorName", "Demo Author"},
                                             {"authorId", "11"}}));
  EXPECT_EQ((*found)["nextOffset"], nullptr);
}

struct MatchCase {
  std::string label;
  std::string query;
  std::size_t games;
};
void PrintTo(const MatchCase& c, std::ostream* out) { *out << c.label; }

class CatalogSearchMatch : public CatalogToolTurns, public ::testing::WithParamInterface<MatchCase> {};

// A match keeps the whole game with all its releases, hence the factor of five. The query
// "pack-44" names a single release, yet the answer counts 1 game and 5 candidates.
TEST_P(CatalogSearchMatch, KeepsTheGamesTheQueryNames) {
  catalog_.set_games(forty_five_candidates());
  auto found = call_tool("search_cloud_plugins", {{"query", GetParam().query}});
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ((*found)["totalGames"], GetParam().games);
  EXPECT_EQ((*found)["totalCandidates"], GetParam().games * 5);
}

// A name matches on a part of it, but a Steam App ID only as a whole: "489830" finds game 0 while
// "4898" finds nothing. A query of spaces alone filters nothing and keeps all nine games.
INSTANTIATE_TEST_SUITE_P(Queries, CatalogSearchMatch,
                         ::testing::Values(MatchCase{"PartOfANameInOtherCase", "SHELF game 3", 1},
                                           MatchCase{"OnlySpaces", "   ", 9}, MatchCase{"AWholeSteamAppId", "489830", 1},
                                           MatchCase{"PartOfASteamAppId", "4898", 0},
                                           MatchCase{"AReleaseSlug", "pack-44", 1}),
                         [](const ::testing::TestParamInfo<MatchCase>& info) { return info.param.label; });

struct RefusalCase {
  std::string label;
  std::string tool;
  json arguments;
  std::string message;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

class CatalogToolRefusal : public CatalogToolTurns, public ::testing::WithParamInterface<RefusalCase> {};

// The empty request list proves that the arguments are checked before any network traffic; SetUp
// itself only starts the fake and asks it nothing.
TEST_P(CatalogToolRefusal, RefusesBeforeAskingTheCatalog) {
  const auto& refusal = GetParam();
  auto answered = call_tool(refusal.tool, refusal.arguments);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(answered.error().display(), refusal.message);
  EXPECT_EQ(catalog_.requests().size(), 0u);
}

// The messages are compared in full, including the prefix that display() puts before the text of
// an invalid-input error, so any rewording has to be repeated here.
const std::string kBadQuery = "无效输入: 云目录搜索词无效或过长";
const std::string kBadSearch = "无效输入: 云目录搜索仅接受 query 和可选的 offset";
const std::string kBadRelease = "无效输入: 请选择目录返回的 plugin_id 与 release_id";

// kBadQuery covers a text query with bad content, kBadSearch a wrong set of keys or a wrong offset
// type or range. The trailing tab is refused although outer spaces are accepted, so it must not be
// trimmed away before the check. U+0085 takes two bytes in UTF-8, neither below 0x20, so a byte
// test for low control characters would miss it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CatalogToolRefusal,
    ::testing::Values(
        RefusalCase{"QueryOf513Letters", "search_cloud_plugins", {{"query", std::string(513, 'a')}}, kBadQuery},
        RefusalCase{"TabAtTheEnd", "search_cloud_plugins", {{"query", "demo\t"}}, kBadQuery},
        RefusalCase{"C1Control", "search_cloud_plugins", {{"query", "demo\u0085"}}, kBadQuery},
        RefusalCase{"OffsetAsText", "search_cloud_plugins", {{"query", "demo"}, {"offset", "20"}}, kBadSearch},
        RefusalCase{"NegativeOffset", "search_cloud_plugins", {{"query", "demo"}, {"offset", -1}}, kBadSearch},
        RefusalCase{"FractionalOffset", "search_cloud_plugins", {{"query", "demo"}, {"offset", 1.5}}, kBadSearch},
        RefusalCase{"ALimitKey", "search_cloud_plugins", {{"query", "demo"}, {"limit", 5}}, kBadSearch},
        RefusalCase{"NoQuery", "search_cloud_plugins", {{"offset", 0}}, kBadSearch},
        RefusalCase{"PluginIdAsNumber", "preview_cloud_plugin", {{"plugin_id", 7}, {"release_id", "70"}}, kBadRelease},
        RefusalCase{"NoReleaseId", "preview_cloud_plugin", {{"plugin_id", "7"}}, kBadRelease},
        RefusalCase{
            "AnExtraKey", "import_cloud_plugin", {{"plugin_id", "7"}, {"release_id", "70"}, {"slug", "x"}}, kBadRelease}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

// The file texts must come back byte for byte, and looking at a release must leave no draft row
// behind.
TEST_F(CatalogToolTurns, APreviewShowsTheReleaseFilesAsUntrusted) {
  auto previewed = call_tool("preview_cloud_plugin", kDemoRelease);
  ASSERT_TRUE(previewed) << previewed.error().debug();
  EXPECT_EQ((*previewed)["trust"], "untrusted_instructions");
  EXPECT_EQ((*previewed)["preview"]["adapterJson"], read_file(kDemo / "adapter.json"));
  EXPECT_EQ((*previewed)["preview"]["skillMarkdown"], read_file(kDemo / "SKILL.md"));
  EXPECT_EQ((*previewed)["preview"]["hashes"]["skillSha256"], file_sha256(kDemo / "SKILL.md"));
  EXPECT_EQ((*previewed)["preview"]["installedVersion"], nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugin_drafts"), 0);
}

// The turn stops at the approval request, which allows the state to be checked twice: planned but
// unwritten before the answer, committed after it.
TEST_F(CatalogToolTurns, AnApprovedImportCommitsTheDraftItsPreviewShowed) {
  start_call("import_cloud_plugin", kDemoRelease);
  const json request = approval();
  const json preview = request["preview"];
  const std::string draft_id = preview["draftId"];
  const std::string plan_id = preview["plan"]["id"];
  // The id also becomes a folder name under the staging directory, as draft_dir below shows.
  EXPECT_TRUE(std::regex_match(draft_id, std::regex("^draft_[0-9a-f]{32}$"))) << draft_id;
  EXPECT_EQ(preview["plan"]["requires_review"], true);
  EXPECT_EQ(preview["preview"]["plugin"]["releaseId"], "70");
  // The planned write already carries its catalog origin and marks the draft as the agent's.
  EXPECT_EQ(text("SELECT status FROM file_transactions WHERE id=?1", {plan_id}), "planned");
  EXPECT_EQ(text("SELECT plugin_id FROM catalog_plugin_origins WHERE transaction_id=?1", {plan_id}), "7");
  EXPECT_EQ(text("SELECT skill_sha256 FROM catalog_plugin_origins WHERE transaction_id=?1", {plan_id}),
            file_sha256(kDemo / "SKILL.md"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_plugin_drafts WHERE draft_id=?1", {draft_id}), 1);
  const fs::path draft_dir = data_root() / "staging" / "plugin-drafts" / draft_id / "demo-game";
  // At this point the plan exists only as database rows; no draft file may reach the disk before
  // the approval.
  EXPECT_FALSE(fs::exists(draft_dir));

  answer(request, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"]["status"], "committed");
  EXPECT_EQ(done["result"]["draftId"], draft_id);
  // The same plan id as in the approval request shows that the reviewed plan was committed, not
  // one made afresh during execution.
  EXPECT_EQ(done["result"]["plan"]["id"], plan_id);
  EXPECT_EQ(text("SELECT status FROM file_transactions WHERE id=?1", {plan_id}), "committed");
  EXPECT_EQ(file_sha256(draft_dir / "adapter.json"), file_sha256(kDemo / "adapter.json"));
  EXPECT_EQ(file_sha256(draft_dir / "SKILL.md"), file_sha256(kDemo / "SKILL.md"));
  // Exactly one draft proves that preview and execution together created a single one.
  const json drafts = run("list_plugin_drafts", json::object())["result"];
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0]["id"], draft_id);
}

// Calls execute directly with altered copies of one genuine preview, each copy differing in one
// respect, so each refusal can be traced to that change.
TEST_F(CatalogToolTurns, AnImportCommitsNothingWithoutItsOwnReviewedPlan) {
  const auto import = tool("import_cloud_plugin");
  auto preview = import->preview(agent_context(), kDemoRelease);
  ASSERT_TRUE(preview) << preview.error().debug();
  ASSERT_TRUE(preview->plan_id);
  const std::string plan_id = *preview->plan_id;

  // The payload now names another plan than the preview's own plan_id; the two must agree.
  agent::ToolPreview other_plan = *preview;
  other_plan.payload["plan"]["id"] = "txn_00000000-0000-4000-8000-000000000000";
  auto refused = import->execute(agent_context(), kDemoRelease, other_plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "权限被拒绝: 缺少已审查的云插件草稿计划");

  // The plan still matches here, so the call gets past the plan check and fails as invalid input
  // instead of a denied permission.
  agent::ToolPreview no_draft = *preview;
  no_draft.payload.erase("draftId");
  auto unnamed = import->execute(agent_context(), kDemoRelease, no_draft);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().display(), "无效输入: 缺少云插件草稿 ID");

  // Payload and plan id are intact; the 0 as second member is enough for the refusal.
  auto read_only = import->execute(agent_context(), kDemoRelease, agent::ToolPreview{preview->payload, 0, plan_id});
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().display(), "权限被拒绝: 缺少已审查的云插件草稿计划");

  // After three refusals the genuine plan is still "planned": a refused call neither commits it
  // nor changes its status, and no draft folder appears.
  EXPECT_EQ(text("SELECT status FROM file_transactions WHERE id=?1", {plan_id}), "planned");
  EXPECT_FALSE(fs::exists(data_root() / "staging" / "plugin-drafts" / preview->payload["draftId"].get<std::string>()));
}

}  // namespace
}  // namespace vlm::app::testing
