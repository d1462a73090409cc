// The maker platform catalog commands through the dispatcher, over a real start-up and the HTTPS
// catalog fake: browsing with its limits, the release preview and display, the install and the
// draft import with their transactions and origin rows, and game registration with a catalog
// adapter.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "fakes/catalog_fake.hpp"
#include "games_fixture.hpp"
#include "model/manager_catalog/catalog_install.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;
using vlm::testing::CatalogFake;
using vlm::testing::CatalogReply;
using vlm::testing::read_file;
using vlm::testing::write_file;

// The same folder feeds the fake catalog and the expected values, so digests and texts are
// compared with the very bytes that were served.
const fs::path kDemo = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";
const std::string kGamesPath = "/api/v1/manager-plugins/games";

std::string sha256_of(const std::string& text) { return util::hex_encode(util::sha256(text)); }

// Parsed anew on each call, so a test may edit its copy without touching the others.
json fixture_games() { return json::parse(read_file(fs::path(VLM_FIXTURES_DIR) / "catalog" / "games.json")); }

// Commands run against a fake catalog that a test can change while it is serving. Later replies
// take effect on the next command, so the tests first set the reply, then call ok() or
// expect_refused(), and finally look at the database or at the requests the fake has counted.
class ManagerCatalogCommands : public GameCommands {
 protected:
  void SetUp() override {
    GameCommands::SetUp();
    // The list and the release are in place before the server starts; the release's files are
    // registered under the same id that kDemoRelease asks for.
    catalog_.set_games(fixture_games().dump());
    catalog_.set_release("70", read_file(kDemo / "adapter.json"), read_file(kDemo / "SKILL.md"));
    catalog_.start();
  }
  // Returns the error object for a closer look. If the command succeeds after all, the failure
  // shows what it answered.
  json refused(const std::string& command, const json& args) {
    const Reply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value;
  }
  // The refusal's message ends with `text` (kinds other than Other put their prefix before it).
  void expect_refused(const std::string& command, const json& args, const std::string& text) {
    // A missing message becomes an empty string, which fails the comparison below instead of
    // throwing.
    const std::string message = refused(command, args).value("message", "");
    EXPECT_TRUE(message.ends_with(text)) << message;
  }
  template <typename T>
  T scalar(const std::string& sql, const db::Params& params = {}) {
    // The lock is held only for this one query and released on return, so the next command can
    // take it.
    auto locked = state().db.lock();
    auto value = locked->query_scalar<T>(sql, params);
    EXPECT_TRUE(value) << value.error().debug() << " in " << sql;
    return value ? *value : T{};
  }
  // Both ids are decimal strings here, although the entry edited in the first test below carries
  // them as numbers.
  const json kDemoRelease = {{"pluginId", "7"}, {"releaseId", "70"}};
  CatalogFake catalog_;
};

TEST_F(ManagerCatalogCommands, TheListCountsARefusedPluginBesideAGoodGame) {
  json games = fixture_games();
  json zero = games["data"][0]["plugins"][0];
  // Only the id is unusable; the release id 71 differs from the good 70, so the entry cannot be
  // dropped as a repeat of it.
  zero["id"] = 0;
  zero["releaseId"] = 71;
  games["data"][0]["plugins"].push_back(zero);
  catalog_.set_games(games.dump());
  const json list = ok("list_manager_plugin_games");
  // The refused plugin counts as skipped while its game stays listed with the remaining one.
  EXPECT_EQ(list["totalGames"], 1);
  EXPECT_EQ(list["skippedEntries"], 1);
  ASSERT_EQ(list["games"].size(), 1u);
  EXPECT_EQ(list["games"][0]["plugins"].size(), 1u);
  EXPECT_EQ(list["games"][0]["plugins"][0]["releaseId"], "70");
}

TEST_F(ManagerCatalogCommands, ABareArrayOfGamesIsNoCatalog) {
  // The list itself is valid, but the enclosing object with its "data" member is gone, and that
  // alone makes the answer unreadable.
  catalog_.set_games(fixture_games()["data"].dump());
  expect_refused("list_manager_plugin_games", json::object(), "云端插件目录响应格式无效");
}

TEST_F(ManagerCatalogCommands, ASearchNarrowsTheGamesButKeepsTheCounts) {
  // Blanks at the ends and letter case do not matter: "  DEMO game " still finds Demo Game.
  EXPECT_EQ(ok("list_manager_plugin_games", {{"query", "  DEMO game "}})["games"].size(), 1u);
  const json none = ok("list_manager_plugin_games", {{"query", "nothing like it"}});
  EXPECT_EQ(none["games"], json::array());
  // The total describes the whole catalog, so a search that finds nothing still reports one game.
  // A null query, as below, means no filter.
  EXPECT_EQ(none["totalGames"], 1);
  EXPECT_EQ(ok("list_manager_plugin_games", {{"query", nullptr}})["games"].size(), 1u);
}

TEST_F(ManagerCatalogCommands, ABadQueryIsRefusedBeforeAnythingIsFetched) {
  // 513 blanks would shrink to an empty query if they were trimmed first, so the length must be
  // checked before trimming.
  expect_refused("list_manager_plugin_games", {{"query", std::string(513, ' ')}}, "云目录搜索词无效或过长");
  expect_refused("list_manager_plugin_games", {{"query", "demo\tgame"}}, "云目录搜索词无效或过长");
  // Both refusals came before any traffic; the count is taken before the valid query that follows.
  EXPECT_EQ(catalog_.request_count(kGamesPath), 0u);
  // 170 CJK characters are 510 bytes: still a query.
  std::string cjk;
  // Each character takes three bytes in UTF-8, so one more would make 513 bytes, the length
  // refused above.
  for (int i = 0; i < 170; ++i) cjk += "游";
  EXPECT_EQ(ok("list_manager_plugin_games", {{"query", cjk}})["games"], json::array());
}

// The games list padded with blanks to exactly `bytes`.
std::string games_body_of(std::size_t bytes) {
  std::string body = fixture_games().dump();
  // The blanks go in before the closing brace, where JSON permits them. A body of 1,000 bytes
  // would get 4,193,304 blanks to reach 4,194,304. The wanted size must not be below the body's
  // own, as the subtraction is unsigned.
  body.insert(body.size() - 1, bytes - body.size(), ' ');
  return body;
}

TEST_F(ManagerCatalogCommands, TheGamesListIsReadUpToFourMebibytesWithOrWithoutALength) {
  // A chunked reply announces no length, so the limit must also hold while the body is being read.
  // Four mebibytes are 4 × 1024 × 1024 = 4,194,304 bytes: that size passes, one byte more does
  // not.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    catalog_.set(kGamesPath, CatalogReply{.body = games_body_of(4194304), .chunked = chunked});
    EXPECT_EQ(ok("list_manager_plugin_games")["totalGames"], 1);
    catalog_.set(kGamesPath, CatalogReply{.body = games_body_of(4194305), .chunked = chunked});
    expect_refused("list_manager_plugin_games", json::object(), "云端目录或插件文件超过大小限制");
  }
}

TEST_F(ManagerCatalogCommands, ARedirectIsAnErrorAndNotFollowed) {
  catalog_.set(kGamesPath, CatalogReply{.status = 302, .location = "/api/v1/manager-plugins/games?page=2"});
  const json error = refused("list_manager_plugin_games", json::object());
  EXPECT_EQ(error["key"], "error.raw");
  EXPECT_EQ(error["message"], "读取云端插件失败，HTTP 302");
  // The total over all paths is one, so the address in the Location header was not requested.
  EXPECT_EQ(catalog_.requests().size(), 1u);
}

TEST_F(ManagerCatalogCommands, APreviewCarriesTheReleaseAndTheInstalledVersion) {
  const json preview = ok("preview_manager_plugin", kDemoRelease);
  EXPECT_EQ(preview["plugin"]["id"], "7");
  EXPECT_EQ(preview["gameName"], "Demo Game");
  EXPECT_EQ(preview["source"], "https://www.marrowick.com/manager-plugins");
  EXPECT_EQ(preview["adapterJson"], read_file(kDemo / "adapter.json"));
  // The hash covers the file as served, so any change of line ends or encoding on the way would
  // show here.
  EXPECT_EQ(preview["hashes"]["skillSha256"], sha256_of(read_file(kDemo / "SKILL.md")));
  EXPECT_EQ(preview["installedVersion"], nullptr);
  EXPECT_EQ(preview["display"], json({{"description", ""}, {"coverUrl", "https://images.example.org/demo-game/cover.png"}}));

  // The same preview is asked for before and after the install; only then does it report an
  // installed version.
  ok("install_manager_plugin", kDemoRelease);
  EXPECT_EQ(ok("preview_manager_plugin", kDemoRelease)["installedVersion"], "1.0.0");
}

TEST_F(ManagerCatalogCommands, APackageThatListsItsPlatformsInAnotherOrderConflictsWithTheEntry) {
  json adapter = json::parse(read_file(kDemo / "adapter.json"));
  // The platforms are compared as an ordered list: a package with the same names in a different
  // order no longer agrees with its catalog entry.
  adapter["platforms"] = {"linux", "windows"};
  catalog_.set_release("70", adapter.dump(2), read_file(kDemo / "SKILL.md"));
  expect_refused("preview_manager_plugin", kDemoRelease, "云端目录与指定版本的适配包或 Skill 声明不一致");
  // The install makes the comparison itself and does not depend on an earlier preview; the empty
  // transaction table shows that it stops before planning any write.
  expect_refused("install_manager_plugin", kDemoRelease, "云端目录与指定版本的适配包或 Skill 声明不一致");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_transactions"), 0);
}

TEST_F(ManagerCatalogCommands, AReleaseNoLongerListedIsNotFound) {
  // 69 is a well-formed id that the list does not offer, so this is a lookup failure. In the next
  // call "07" is refused for its form, although plugin 7 exists.
  expect_refused("preview_manager_plugin", {{"pluginId", "7"}, {"releaseId", "69"}},
                 "所选云插件版本已更新、已下架或不存在，请刷新目录");
  expect_refused("preview_manager_plugin", {{"pluginId", "07"}, {"releaseId", "70"}}, "云插件 ID 与版本 ID 必须是正整数");
}

TEST_F(ManagerCatalogCommands, TheDisplayOfAReleaseIdZeroIsRefusedWithoutARequest) {
  expect_refused("get_manager_plugin_display", {{"releaseId", "0"}}, "云插件版本 ID 必须是正整数");
  // The id is checked first; nothing reached the fake until the valid request below.
  EXPECT_TRUE(catalog_.requests().empty());
  EXPECT_EQ(ok("get_manager_plugin_display", {{"releaseId", "70"}}),
            json({{"description", ""}, {"coverUrl", "https://images.example.org/demo-game/cover.png"}}));
  // A published SKILL.md carries its introduction in a display block after the skill's own text.
  const std::string published = read_file(kDemo / "SKILL.md") +
                                "\n<!-- vlm-publication-display:v2 -->\n\nPak mods for Demo Game.\n\n## Install\n"
                                "<!-- /vlm-publication-display:v2 -->\n";
  // The description is the text between the two markers without its surrounding blank lines; the
  // heading inside it is kept.
  catalog_.set_release("70", read_file(kDemo / "adapter.json"), published);
  EXPECT_EQ(ok("get_manager_plugin_display", {{"releaseId", "70"}})["description"], "Pak mods for Demo Game.\n\n## Install");
  EXPECT_EQ(ok("preview_manager_plugin", kDemoRelease)["display"]["description"], "Pak mods for Demo Game.\n\n## Install");
  json bare = json::parse(read_file(kDemo / "adapter.json"));
  // With neither a cover nor a display block the whole answer is null. A cover alone, as above,
  // gives an object with an empty description.
  bare.erase("coverUrl");
  catalog_.set_release("70", bare.dump(), read_file(kDemo / "SKILL.md"));
  EXPECT_EQ(ok("get_manager_plugin_display", {{"releaseId", "70"}}), nullptr);
}

TEST_F(ManagerCatalogCommands, AnInstallCommitsTheReleaseWithItsOriginOnce) {
  EXPECT_EQ(ok("install_manager_plugin", kDemoRelease), nullptr);
  EXPECT_EQ(scalar<std::string>("SELECT kind||'|'||status||'|'||summary FROM file_transactions"),
            "catalog_plugin_install|committed|安装云插件 demo-game 1.0.0");
  const fs::path package = state().roots.data_root / "plugins" / "games" / "demo-game";
  EXPECT_EQ(sha256_of(read_file(package / "adapter.json")), sha256_of(read_file(kDemo / "adapter.json")));
  EXPECT_EQ(sha256_of(read_file(package / "SKILL.md")), sha256_of(read_file(kDemo / "SKILL.md")));
  // The inner join finds a row only if the origin points to an existing transaction, so this
  // checks the link along with the plugin id and both hashes.
  EXPECT_EQ(
      scalar<std::string>("SELECT o.plugin_id||'|'||o.adapter_sha256||'|'||o.skill_sha256 FROM catalog_plugin_origins o "
                          "JOIN file_transactions f ON f.id=o.transaction_id"),
      "7|" + sha256_of(read_file(kDemo / "adapter.json")) + "|" + sha256_of(read_file(kDemo / "SKILL.md")));
  EXPECT_EQ(usage_events(), std::vector<std::string>{"plugin_installed"});

  // The second install is refused even for the same version, and it adds neither a transaction nor
  // a usage event.
  expect_refused("install_manager_plugin", kDemoRelease,
                 "demo-game 已安装 1.0.0，不会覆盖现有版本；如需安装其他版本，请先移除适配包");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_transactions"), 1);
  EXPECT_EQ(usage_events(), std::vector<std::string>{"plugin_installed"});
}

TEST_F(ManagerCatalogCommands, TwoImportsMakeTwoDraftsEachWithItsPlannedWriteAndOrigin) {
  const json first = ok("prepare_manager_plugin_import", kDemoRelease);
  const json second = ok("prepare_manager_plugin_import", kDemoRelease);
  ASSERT_TRUE(first["draftId"].is_string());
  // The same release may be imported repeatedly: each import gets its own draft, plan and origin
  // row, unlike an install, which is refused the second time.
  EXPECT_NE(first["draftId"], second["draftId"]);
  EXPECT_EQ(first["preview"]["plugin"]["releaseId"], "70");
  // Every draft is followed to its own transaction, so two drafts sharing one plan would not pass
  // the count of origins at the end.
  for (const json& import : {first, second}) {
    const std::string draft_id = import["draftId"];
    const std::string plan_id = import["plan"]["id"];
    EXPECT_EQ(import["plan"]["requires_review"], true);
    EXPECT_EQ(
        scalar<std::string>("SELECT f.status FROM plugin_drafts d JOIN file_transactions f ON f.id=d.write_transaction_id "
                            "WHERE d.id=?1",
                            {draft_id}),
        "planned");
    // The origin is recorded together with the plan, before anything is applied.
    EXPECT_EQ(scalar<std::string>("SELECT plugin_id FROM catalog_plugin_origins WHERE transaction_id=?1", {plan_id}), "7");
    const fs::path folder = scalar<std::string>("SELECT path FROM plugin_drafts WHERE id=?1", {draft_id});
    EXPECT_FALSE(folder.empty());
    // The draft's row already names its folder, but nothing is written there while the transaction
    // is only planned.
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM catalog_plugin_origins"), 2);
  EXPECT_TRUE(usage_events().empty());
}

TEST_F(ManagerCatalogCommands, AnOriginIsRecordedOnceAndOnlyForADraftThatExists) {
  // Any well-formed digests will do, as both calls are expected to fail before a row is stored.
  const records::PackageHashes hashes{sha256_of("a"), sha256_of("b")};
  // The id has the form of a draft id but no row behind it, so the call fails with NotFound.
  auto missing = manager_catalog::record_catalog_plugin_origin(transaction_context(state()),
                                                               "draft_00000000000000000000000000000000", "7", hashes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM catalog_plugin_origins"), 0);

  const std::string draft_id = ok("prepare_manager_plugin_import", kDemoRelease)["draftId"];
  // Preparing the import has already recorded an origin for this draft, so a second record is
  // refused by the database and the first one stays.
  auto again = manager_catalog::record_catalog_plugin_origin(transaction_context(state()), draft_id, "7", hashes);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Db);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM catalog_plugin_origins"), 1);
}

TEST_F(ManagerCatalogCommands, AScanResultIsRegisteredWithTheCatalogAdapter) {
  const fs::path folder = root_ / "games" / "Demo";
  write_file(folder / "DemoGame.exe", "MZ");
  // One command does two things here: it installs the catalog package as a committed transaction
  // and then registers the game with that adapter.
  const json game = ok("register_game", {{"directory", fs::canonical(folder).string()},
                                         {"fromDiscovery", true},
                                         {"discoveryName", "Demo (catalog)"},
                                         {"cloudAdapter", kDemoRelease}});
  EXPECT_EQ(game["adapterSlug"], "demo-game");
  EXPECT_EQ(game["adapterVersion"], "1.0.0");
  EXPECT_EQ(scalar<std::string>("SELECT kind||'|'||status FROM file_transactions"), "catalog_plugin_install|committed");
  // Installing the package on the way to a registration does not count as a plugin_installed
  // event; only the registration is reported.
  EXPECT_EQ(usage_events(), std::vector<std::string>{"game_registered"});

  // A local adapter and a catalog adapter exclude each other, and the request is refused for
  // naming both, even though here they mean the same package.
  expect_refused("register_game",
                 {{"directory", fs::canonical(folder).string()},
                  {"fromDiscovery", true},
                  {"adapterSlug", "demo-game"},
                  {"cloudAdapter", kDemoRelease}},
                 "只有未选本地适配包的扫描结果才能自动安装云端适配包");
}

}  // namespace
}  // namespace vlm::app::testing
