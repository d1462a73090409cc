// The mod source commands through the dispatcher against the five sites' loopback fakes: what the
// front end receives and what each site saw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_state.hpp"
#include "app/runtime_services.hpp"
#include "dispatcher_fixture.hpp"
#include "fakes/source_sites_fake.hpp"
#include "web/sources/mod_source.hpp"

namespace vlm::app {
namespace {

using nlohmann::json;
using vlm::testing::SiteReply;

// Sends commands with their arguments as JSON text and returns the parsed answer. Each test gets
// its own fake sites, so the requests a test counts are its own.
class SourceCommands : public testing::DispatcherTest {
 protected:
  json ok(const std::string& command, const std::string& args) {
    // Expectations are used here because gtest's ASSERT macros cannot stand in a function that
    // returns a value. After a failed one the answer is still parsed and returned, with its text
    // in the failure message.
    auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return json::parse(answer.json);
  }
  json failed(const std::string& command, const std::string& args) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << ": " << answer.json;
    return json::parse(answer.json);
  }
  // Keys take the same way as from the front end, through set_secret, so a test that uses a key
  // also covers its storage and its reading back.
  void set_key(const std::string& name, const std::string& value) {
    ASSERT_TRUE(call("set_secret", json{{"key", name}, {"value", value}}.dump()).ok);
  }
  static std::string message(const json& error) {
    return error.is_object() ? error.value("message", error.dump()) : error.dump();
  }

  // The fake answers for all the sites and records each request with its host, target, headers and
  // body. seen() lists them together, seen_by() those of one host.
  vlm::testing::SourceSitesFake sites_;
};

// The whole target is matched, so the order and the escaping of the parameters count. Unescaped,
// the facets are [["project_type:mod"]].
constexpr const char* kModrinthSearch = "/v2/search?query=x&offset=0&limit=5&facets=%5B%5B%22project_type%3Amod%22%5D%5D";

TEST_F(SourceCommands, SearchWithoutKeysAsksOnlyTheFreeSourcesAndDegradesTheOthers) {
  sites_.on("GET", kModrinthSearch, SiteReply{200, "modrinth/search_two_hits.json"});
  const json result = ok("search_mods", R"({"query":{"query":"x","limit":5}})");

  ASSERT_EQ(result["mods"].size(), 2u);
  EXPECT_EQ(result["mods"][0]["homepage_url"], "https://modrinth.com/mod/AANobbMI");
  EXPECT_EQ(result["mods"][0]["icon_url"], "https://cdn.modrinth.com/sodium.png");
  EXPECT_TRUE(result["mods"][1]["icon_url"].is_null()) << "a plain-HTTP icon is dropped";
  EXPECT_TRUE(result["mods"][1]["author"].is_null());
  // Comparing the whole array also fixes the order of the sources and the fields of each entry.
  // Thunderstore lacks only a community, since the query names no game ids; the other three lack a
  // key.
  const json expected_sources = json::parse(R"([
    {"source_id":"modrinth","state":"available","message":"来源已启用"},
    {"source_id":"thunderstore","state":"needs_configuration","message":"需要 Thunderstore community 标识符，如 valheim"},
    {"source_id":"curseforge","state":"missing_key","message":"未配置来源 API Key；已降级，不发送请求"},
    {"source_id":"nexus","state":"missing_key","message":"未配置来源 API Key；已降级，不发送请求"},
    {"source_id":"oruvo","state":"missing_key","message":"未配置来源 API Key；已降级，不发送请求"}])");
  EXPECT_EQ(result["sources"], expected_sources);
  const auto seen = sites_.seen();
  // A single request in all shows that the four sources reported as not ready were not contacted.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "api.modrinth.com");
  EXPECT_EQ(seen[0].target, kModrinthSearch);
}

TEST_F(SourceCommands, SearchRefusesAPageSizeOutsideOneToAHundredBeforeAskingAnySite) {
  // The nearest values outside the accepted range, one on each side.
  for (const char* limit : {"0", "101"}) {
    const json error = failed("search_mods", std::string(R"({"query":{"query":"x","limit":)") + limit + "}}");
    EXPECT_NE(error.dump().find("搜索分页大小必须为 1..100"), std::string::npos) << error.dump();
  }
  // The limit is checked before the sources are asked, so not even the keyless Modrinth saw a
  // request.
  EXPECT_TRUE(sites_.seen().empty());
}

TEST_F(SourceCommands, AFailingSiteBecomesUnavailableAndTheOthersKeepTheirHits) {
  // The server error is Modrinth's only reply; Thunderstore gets a proper page, so both outcomes
  // meet in one search.
  sites_.on("GET", kModrinthSearch, SiteReply{500, "", "{}"});
  sites_.on("GET", "/api/cyberstorm/listing/valheim/?q=x&page=1", SiteReply{200, "thunderstore/listing_valheim_page1.json"});
  const json result = ok("search_mods", R"({"query":{"query":"x","limit":5,"game_ids":{"thunderstore":"valheim"},
                         "source_ids":["modrinth","thunderstore"]}})");
  // Both hits come from Thunderstore. The failure at Modrinth neither empties the list nor fails
  // the command.
  ASSERT_EQ(result["mods"].size(), 2u);
  EXPECT_EQ(result["mods"][0]["project_id"], "denikson/BepInExPack_Valheim");
  EXPECT_EQ(result["mods"][0]["homepage_url"], "https://thunderstore.io/c/valheim/p/denikson/BepInExPack_Valheim/");
  // source_ids limits the status list too: two sources asked for, two entries, in place of the
  // five of an open search.
  ASSERT_EQ(result["sources"].size(), 2u);
  // The front end gets a fixed text for a failed request; the status code 500 does not appear in
  // it.
  EXPECT_EQ(result["sources"][0], json({{"source_id", "modrinth"},
                                        {"state", "unavailable"},
                                        {"message", "源请求失败；请检查网络、密钥权限或稍后重试"}}));
  EXPECT_EQ(result["sources"][1]["state"], "available");
}

TEST_F(SourceCommands, EachKeyedSiteGetsItsKeyInItsOwnHeader) {
  set_key("sources.curseforge", "cf-key");
  set_key("sources.nexus", "nx-key");
  set_key("sources.oruvo", "oru-key");
  // Only CurseForge has a scripted reply. For the other two sites the test looks at the request
  // they received and not at what came of it.
  sites_.on("GET", "/v1/mods/search?gameId=432&searchFilter=jei&index=0&pageSize=5",
            SiteReply{200, "curseforge/search_one_hit.json"});
  const json result = ok("search_mods", R"({"query":{"query":"jei","limit":5,"game_ids":{"curseforge":"432","nexus":"skyrim",
                                          "oruvo":"3"},"source_ids":["curseforge","nexus","oruvo"]}})");
  // At least one, because what the unscripted sites add is not what this test fixes.
  ASSERT_GE(result["mods"].size(), 1u);
  EXPECT_EQ(result["mods"][0]["author"], "mezz");

  const auto cf = sites_.seen_by("api.curseforge.com");
  ASSERT_EQ(cf.size(), 1u);
  // Each site reads its key from a different header, so a key sent under another site's header
  // name would fail here.
  EXPECT_EQ(cf[0].headers.at("x-api-key"), "cf-key");
  const auto nexus = sites_.seen_by("api.nexusmods.com");
  ASSERT_EQ(nexus.size(), 1u);
  EXPECT_EQ(nexus[0].headers.at("apikey"), "nx-key");
  EXPECT_EQ(nexus[0].headers.at("application-name"), "Velmora");
  const auto oruvo = sites_.seen_by("www.oruvo.com");
  ASSERT_EQ(oruvo.size(), 1u);
  // The key stands alone in the header, without a scheme word such as Bearer before it.
  EXPECT_EQ(oruvo[0].headers.at("authorization"), "oru-key");
  // Paging differs by site: this one counts pages from 1, while the CurseForge target above starts
  // at index 0 for the same first page.
  EXPECT_EQ(oruvo[0].target, "/api/v3/mods?page=1&pageSize=5&order=0&search=jei&gameId=3");
}

TEST_F(SourceCommands, AKeyEndingInALineFeedIsolatesItsSourceAndSendsNothing) {
  // set_secret accepts this value, since set_key asserts success. The check under test therefore
  // happens later, when the search uses the key.
  set_key("sources.curseforge", "cf-key\n");
  const json result = ok("search_mods", R"({"query":{"query":"x","limit":5,"game_ids":{"curseforge":"432"},
                                          "source_ids":["curseforge"]}})");
  // The state is invalid_key and not missing_key, so the user can tell a malformed key from an
  // absent one. A game id is given, which rules out missing configuration as the cause.
  EXPECT_EQ(result["sources"], json::parse(R"([{"source_id":"curseforge","state":"invalid_key",
                                             "message":"来源密钥格式无效；已隔离此来源，不影响其他来源"}])"));
  EXPECT_TRUE(sites_.seen().empty());
}

TEST_F(SourceCommands, NexusNameSearchSendsTheFixedQueryAndReportsGraphqlErrors) {
  set_key("sources.nexus", "nx-key");
  // GraphQL reports errors inside a reply with status 200, so the source has to look at the body
  // and cannot rely on the status alone.
  sites_.on("POST", "/v2/graphql", SiteReply{200, "nexus/graphql_errors.json"});
  const json result = ok("search_mods", R"({"query":{"query":" sky ui ","limit":5,"game_ids":{"nexus":"SkyrimSE"},
                                          "source_ids":["nexus"]}})");
  EXPECT_EQ(result["sources"][0]["state"], "unavailable") << "the search failure becomes a status";
  const auto seen = sites_.seen_by("api.nexusmods.com");
  ASSERT_EQ(seen.size(), 1u);
  const json body = json::parse(seen[0].body);
  // Pins the length of the query text: a change that adds or removes even one character fails here
  // and has to be made knowingly.
  EXPECT_EQ(body["query"].get<std::string>().size(), 448u);
  // The search text travels as a variable and not inside the query. On the way " sky ui " loses
  // its outer blanks, SkyrimSE becomes lower case and the limit of 5 is sent as count.
  EXPECT_EQ(body["variables"], json({{"game", "skyrimse"}, {"term", "sky ui"}, {"count", 5}, {"offset", 0}}));

  // The same failure seen directly by the source, with its own text.
  auto registry = sources::build_mod_source_registry(std::nullopt, "nx-key", std::nullopt);
  ASSERT_TRUE(registry);
  records::SearchQuery query;
  query.query = "sky ui";
  query.limit = 5;
  query.game_ids.nexus = "SkyrimSE";
  // Sources are taken by position, in the order of the status list in the first test: index 3 is
  // Nexus. A change of that order in the registry breaks this line.
  auto direct = (*registry)[3]->search(query, {});
  ASSERT_FALSE(direct);
  // Through the command this failure becomes a general status text; the specific one is visible
  // only when the source is called directly.
  EXPECT_EQ(direct.error().text(), "Nexus 搜索接口拒绝或未完成查询");
}

TEST_F(SourceCommands, AnOruvoReplyEchoingTheKeyIsRefusedByTheCredentialFilter) {
  // No gameId in this target, because the query below names no game; the parameter is left out and
  // not sent empty.
  sites_.on("GET", "/api/v3/mods?page=1&pageSize=5&order=0&search=echo", SiteReply{200, "oruvo/mods_echoing_key.json"});
  auto registry = sources::build_mod_source_registry(std::nullopt, std::nullopt, "oru-secret-key");
  ASSERT_TRUE(registry);
  records::SearchQuery query;
  query.query = "echo";
  query.limit = 5;
  // Index 4 is Oruvo, the last in the registry's order.
  auto result = (*registry)[4]->search(query, {});
  ASSERT_FALSE(result);
  // The reply has status 200 and the search still fails as Denied: a body that contains the key
  // used for the request is not passed on.
  EXPECT_EQ(result.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(result.error().text(), "Oruvo 响应被凭据过滤器拦截");
}

TEST_F(SourceCommands, ResolveRecordsTheFileAndHandsOutOnlyItsId) {
  sites_.on("GET", "/v2/version/v1a2b3c4", SiteReply{200, "modrinth/version_with_files.json"});
  const json result = ok("resolve_mod",
                         R"({"request":{"source_id":"modrinth","project_id":"AANobbMI","version_id":"v1a2b3c4"}})");
  EXPECT_EQ(result["status"]["state"], "available");
  EXPECT_EQ(result["homepage_url"], "https://modrinth.com/mod/AANobbMI");
  EXPECT_EQ(result["dependencies"],
            json::parse(R"([{"dependency_type":"required","project_id":"P7dR8mSH","version_id":null,"file_name":null}])"));
  const json& download = result["download"];
  const std::string id = download["resolution_id"];
  EXPECT_EQ(id.size(), 36u);
  // Parsing gives the canonical form, so equality shows that the id was handed out in that form
  // already.
  EXPECT_EQ(id, sources::parse_resolution_id(id).value()) << "canonical lower-case form";
  EXPECT_EQ(download["filename"], "sodium-fabric-0.5.3.jar") << "the primary file";
  EXPECT_EQ(download["size"], 940000);
  // A hash the source does not supply is null and its key is still present, so the front end finds
  // the same fields for each file.
  EXPECT_TRUE(download["hashes"]["sha256"].is_null());
  EXPECT_TRUE(download["hashes"]["md5"].is_null());
  EXPECT_EQ(download["hashes"]["sha1"], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(download["hashes"]["sha512"].get<std::string>().size(), 128u);
  // The whole answer is searched, not only the download part, so the address cannot slip out
  // through another field either.
  EXPECT_EQ(result.dump().find("cdn.modrinth.com"), std::string::npos) << "no download address leaves the store";

  // The download takes the recorded file once; the second use finds nothing.
  const auto download_args = [&](const std::string& task) {
    // The task id varies and the resolution id stays the same, so the second refusal cannot be put
    // down to a reused task.
    return json{{"taskId", task}, {"resolutionId", id}, {"classification", {{"gameName", "Minecraft"}}}}.dump();
  };
  (void)call("download_mod", download_args("first"));
  // The outcome of the first call is ignored on purpose: what counts is that it took the
  // resolution, after which the id is spent.
  const json again = failed("download_mod", download_args("second"));
  EXPECT_NE(again.dump().find("下载解析 ID 不可用，请从来源重新解析版本"), std::string::npos) << again.dump();
}

TEST_F(SourceCommands, ResolveReportsWhyNoFileIsOffered) {
  set_key("sources.curseforge", "cf-key");
  sites_.on("GET", "/v1/mods/238222", SiteReply{200, "curseforge/mod_no_distribution.json"});
  // The leading zero is dropped: "0238222" is asked for as /v1/mods/238222, the one target
  // scripted above.
  const json manual = ok("resolve_mod", R"({"request":{"source_id":"curseforge","project_id":"0238222"}})");
  // That no file can be offered is an answer and not an error: the command succeeds and the state
  // tells the user to go to the site.
  EXPECT_EQ(manual["status"], json({{"source_id", "curseforge"},
                                    {"state", "manual_download"},
                                    {"message", "作者禁用第三方分发，请在来源网站下载"}}));
  EXPECT_TRUE(manual["download"].is_null());
  EXPECT_EQ(manual["homepage_url"], "https://www.curseforge.com/minecraft/mc-mods/jei");
  // Null, where the Modrinth resolve above returns a list.
  EXPECT_TRUE(manual["dependencies"].is_null());

  set_key("sources.nexus", "nx-key");
  sites_.on("GET", "/v1/games/skyrim/mods/12/files.json", SiteReply{200, "nexus/mod_files.json"});
  // The file list is served but the download link of file 501 is refused, so the source learns of
  // the missing permission only at its second request.
  sites_.on("GET", "/v1/games/skyrim/mods/12/files/501/download_link.json", SiteReply{403, "", "{}"});
  // The project id spells the game with a capital, while both scripted targets use the lower-case
  // form.
  const json denied = ok("resolve_mod", R"({"request":{"source_id":"nexus","project_id":"Skyrim/12","game_id":"skyrim"}})");
  EXPECT_EQ(denied["status"]["state"], "manual_download");
  EXPECT_EQ(denied["status"]["message"], "账户不具备直接下载权限；请通过 Nexus 网站发起下载");
  EXPECT_EQ(denied["homepage_url"], "https://www.nexusmods.com/skyrim/mods/12");
}

TEST_F(SourceCommands, VersionListsCheckTheirPageAndRefuseARepeatedThunderstorePage) {
  // One above the accepted maximum of 50.
  const json limit = failed("list_mod_versions",
                            R"({"request":{"source_id":"modrinth","project_id":"AANobbMI","limit":51}})");
  EXPECT_NE(limit.dump().find("版本列表分页大小必须为 1..50"), std::string::npos) << limit.dump();

  sites_.on("GET", "/api/cyberstorm/listing/valheim/ValheimModding/Jotunn/",
            SiteReply{200, "thunderstore/package_jotunn.json"});
  sites_.on("GET", "/api/cyberstorm/package/ValheimModding/Jotunn/versions/?page=1",
            SiteReply{200, "thunderstore/versions_page1.json"});
  sites_.on("GET", "/api/cyberstorm/package/ValheimModding/Jotunn/versions/?page=2",
            SiteReply{200, "thunderstore/versions_page2_repeat.json"});
  // The text ends right after "limit": so that each call below can add its own number and the
  // closing braces.
  const std::string request =
      R"({"request":{"source_id":"thunderstore","project_id":"ValheimModding/Jotunn","game_id":"valheim","limit":)";
  const json page = ok("list_mod_versions", request + "2}}");
  ASSERT_EQ(page["versions"].size(), 2u);
  // Times keep the fraction and offset they came with: the first has milliseconds at +00:00, the
  // second stays at +02:00 and is not converted.
  EXPECT_EQ(page["versions"][0]["published_at"], "2024-05-01T12:00:00.500+00:00");
  EXPECT_EQ(page["versions"][1]["published_at"], "2024-04-01T12:00:00+02:00");
  EXPECT_EQ(page["has_more"], true);
  // A limit of 5 is more than the first page can fill, so page 2 is fetched. It repeats page 1,
  // and the command fails instead of listing versions twice or asking on and on.
  const json repeated = failed("list_mod_versions", request + "5}}");
  EXPECT_NE(repeated.dump().find("Thunderstore 返回了重复或空的版本分页"), std::string::npos) << repeated.dump();
}

TEST_F(SourceCommands, AGraphRunsUnderItsOperationIdAndCanBeCancelled) {
  // The root's reply is slow, so the first graph is still running when the others arrive.
  sites_.on("GET", "/v2/version/slowroot",
            SiteReply{200, "",
                      R"({"id":"slowroot","project_id":"projRoot","game_versions":["1.20.1"],"loaders":["fabric"]})",
                      std::chrono::milliseconds(1500)});
  const std::string op = "6f1c1d7e-2a55-4c1e-9f0e-7d1b3a2c4e5f";
  const std::string args = json{
      {"request", {{"version_id", "slowroot"}, {"game_version", "1.20.1"}, {"loader", "fabric"}}},
      {"operationId", op}}.dump();
  testing::Answers first;
  // Dispatched without waiting, unlike call(), because the graph has to stay open while the next
  // commands run.
  ASSERT_TRUE(dispatch_command(*app_, request("resolve_modrinth_dependency_graph", args), first.sink()));
  // Gives the first graph time to claim its operation id and to be waiting for the site. The pause
  // has to stay well below the 1500 ms of the slow reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The same id is refused while it is in use, so a cancel request can mean only one graph.
  const json busy = failed("resolve_modrinth_dependency_graph", args);
  EXPECT_NE(busy.dump().find("依赖核对请求 ID 正在使用"), std::string::npos) << busy.dump();
  // True says that a running graph was found under this id; the later false says that none is
  // left.
  EXPECT_EQ(call("cancel_modrinth_dependency_graph", json{{"operationId", op}}.dump()).json, "true");
  const auto ended = first.wait_first();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(json::parse(ended.json)["key"], "error.cancelled") << ended.json;
  // The id is free once its graph ended.
  EXPECT_EQ(call("cancel_modrinth_dependency_graph", json{{"operationId", op}}.dump()).json, "false");
}

TEST_F(SourceCommands, AGraphFollowsARequiredReleaseDependency) {
  // The dependency names its exact version and matches the requested game version and loader, so
  // there is nothing to choose between.
  sites_.on("GET", "/v2/version/rootver",
            SiteReply{200, "", R"({"id":"rootver","project_id":"projRoot","game_versions":["1.20.1"],"loaders":["fabric"],
                       "dependencies":[{"dependency_type":"required","version_id":"depver","project_id":"projDep"}]})"});
  sites_.on("GET", "/v2/version/depver",
            SiteReply{200, "", R"({"id":"depver","project_id":"projDep","game_versions":["1.20.1"],"loaders":["fabric"],
                       "dependencies":[]})"});
  // No operationId is sent here, so a graph also runs without one.
  const json graph = ok("resolve_modrinth_dependency_graph",
                        R"({"request":{"version_id":"rootver","game_version":"1.20.1","loader":"fabric"}})");
  // Checked first because reading a missing key from a const json with [] is undefined behaviour;
  // this way the test stops with the answer printed.
  ASSERT_TRUE(graph.contains("edges") && graph.contains("nodes")) << graph.dump();
  EXPECT_EQ(graph["complete"], true);
  ASSERT_EQ(graph["edges"].size(), 1u);
  EXPECT_EQ(graph["edges"][0]["state"], "selected");
  EXPECT_EQ(graph["edges"][0]["selected_version_id"], "depver");
  // The root counts as a node too: rootver and depver make 2, joined by the one edge.
  EXPECT_EQ(graph["nodes"].size(), 2u);
}

}  // namespace
}  // namespace vlm::app
