// The source registry's rules that need no site (key states, the Modrinth graph's bounds, the
// choice of the newest CurseForge file) and the graph walk against the Modrinth fake.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/source_sites_fake.hpp"
#include "fakes/wire_fake.hpp"
#include "web/http/client.hpp"
#include "web/sources/source_client.hpp"
#include "web/sources/curseforge/newest_file.hpp"
#include "web/sources/dependency_graph.hpp"
#include "web/sources/mod_source.hpp"

namespace vlm::sources {
namespace {

using nlohmann::json;
using testing::SiteReply;

// One stored key and the kind it must classify as. An empty optional is a key that was never
// stored, which is a different input from a stored text of blanks, though both must come out as
// Missing.
struct KeyCase {
  std::string name;
  std::optional<std::string> stored;
  SourceKeyKind kind;
};

class SourceKeyStates : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SourceKeyStates, ClassifyTheStoredKey) {
  const auto& c = GetParam();
  const SourceKey key = classify_source_key(c.stored);
  EXPECT_EQ(key.kind, c.kind);
  // The value is compared for Configured keys alone, because the Absent case has no stored text to
  // dereference. " abc\t" must come back with its space and tab, so blanks count when deciding
  // whether a key is Missing but are not trimmed from one that is sent.
  if (c.kind == SourceKeyKind::Configured) {
    EXPECT_EQ(key.value, *c.stored) << "sent exactly as stored";
  }
  // The header parser refuses only Invalid keys. A Missing key still parses, so having no key is
  // an ordinary state for callers and not an error.
  const auto parsed = parse_source_key_header(c.stored);
  EXPECT_EQ(parsed.has_value(), c.kind != SourceKeyKind::Invalid);
  if (!parsed) {
    EXPECT_EQ(parsed.error().text(), "来源密钥格式无效");
  }
}

// The rows mark the borders between the kinds. A tab is accepted around a key, but a line feed or
// the byte 0x7f makes the key Invalid. The ideographic space U+3000 counts as blank, so a test for
// ASCII spaces alone would wrongly make that row Configured. The names become part of the test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Keys, SourceKeyStates,
                         ::testing::Values(KeyCase{"Absent", std::nullopt, SourceKeyKind::Missing},
                                           KeyCase{"SpacesOnly", std::string(" \t "), SourceKeyKind::Missing},
                                           KeyCase{"IdeographicSpaceOnly", std::string("\u3000"), SourceKeyKind::Missing},
                                           KeyCase{"Plain", std::string("abc"), SourceKeyKind::Configured},
                                           KeyCase{"SurroundingSpacesKept", std::string(" abc\t"),
                                                   SourceKeyKind::Configured},
                                           KeyCase{"NonAscii", std::string("clé"), SourceKeyKind::Configured},
                                           KeyCase{"TrailingLineFeed", std::string("abc\n"), SourceKeyKind::Invalid},
                                           KeyCase{"Delete", std::string("a\x7f"), SourceKeyKind::Invalid}),
                         [](const auto& info) { return info.param.name; });

TEST(SourceRegistry, HoldsTheFiveSourcesInFixedOrderWithTheirStatuses) {
  // Only the third key is left out, and the last status below shows the effect: oruvo reports
  // missing_key, while curseforge and nexus have theirs.
  auto registry = build_mod_source_registry("cf", "nx", std::nullopt);
  ASSERT_TRUE(registry);
  std::vector<std::string> seen;
  // Each status is written, parsed again and dumped. The default nlohmann object sorts its keys,
  // so the comparison does not depend on the order in which the writer puts the fields.
  for (const auto& p : *registry) seen.push_back(json::parse(vlm::json::write(p->status())).dump());
  EXPECT_EQ(
      seen,
      (std::vector<std::string>{
          R"({"message":"来源已启用","source_id":"modrinth","state":"available"})",
          R"({"message":"来源已启用","source_id":"thunderstore","state":"available"})",
          R"({"message":"来源已启用","source_id":"curseforge","state":"available"})",
          R"({"message":"支持按游戏搜索 Mod 名称或数字 ID；直接下载受账户权限限制","source_id":"nexus","state":"limited"})",
          R"({"message":"未配置来源 API Key；已降级，不发送请求","source_id":"oruvo","state":"missing_key"})"}));
  // Ids match by exact case: the registry holds "modrinth", so "Modrinth" is unknown.
  EXPECT_EQ(find_mod_source_by_id(*registry, "Modrinth").error().text(), "未知 Mod 来源");
}

TEST(SourceSearchFanOut, UnknownIdsAreReportedOncePerEntryAndKnownOnesAskedOnce) {
  auto registry = build_mod_source_registry(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(registry);
  records::SearchQuery query;
  // Five ids give four entries. The two "oruvo" collapse into one, while "Modrinth" (unknown
  // because of its capital) and both "x" each keep their own. The known source comes first in the
  // result although "Modrinth" leads the query. With no key set, oruvo answers MissingKey, so the
  // test needs no fake site.
  query.source_ids = {"Modrinth", "oruvo", "oruvo", "x", "x"};
  auto result = search_mod_sources(*registry, query);
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_EQ(result->sources.size(), 4u);
  EXPECT_EQ(result->sources[0].source_id, "oruvo");
  EXPECT_EQ(result->sources[0].state, records::SourceState::MissingKey);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(result->sources[i].state, records::SourceState::Unsupported);
    EXPECT_EQ(result->sources[i].message, "未知来源");
  }
  EXPECT_EQ(result->sources[1].source_id, "Modrinth");
  EXPECT_EQ(result->sources[2].source_id, "x");
  EXPECT_EQ(result->sources[3].source_id, "x");
}

// One file list and the id expected from it. Without a game_version no version filter is asked
// for, and without a chosen_id the choice must be a null pointer.
struct NewestCase {
  std::string name;
  std::string files;  // JSON array
  std::optional<std::string> game_version;
  std::optional<std::uint64_t> chosen_id;
};

class NewestCurseForgeFile : public ::testing::TestWithParam<NewestCase> {};

TEST_P(NewestCurseForgeFile, ComparesInstantsNotTexts) {
  const auto& c = GetParam();
  // The parsed list is kept in a named local because the choice comes back as a bare pointer, and
  // one into a temporary list would dangle.
  const json files = json::parse(c.files);
  const json* chosen = select_newest_curseforge_file(files, "42", c.game_version);
  if (!c.chosen_id) {
    EXPECT_EQ(chosen, nullptr);
    // Stops here, since the checks below dereference the pointer that is expected to be null.
    return;
  }
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ((*chosen)["id"].get<std::uint64_t>(), *c.chosen_id);
}

// Builds one file entry as JSON text, ready to be joined into an array. The versions argument is
// itself JSON text, so it must parse.
std::string file(int id, const std::string& date, bool available = true, const std::string& versions = R"(["1.20.1"])") {
  json f = {{"id", id}, {"modId", 42}, {"isAvailable", available}, {"gameVersions", json::parse(versions)}};
  // An empty date leaves the field out altogether, so a missing fileDate and an unreadable one
  // such as "yesterday" are two separate inputs.
  if (!date.empty()) f["fileDate"] = date;
  return f.dump();
}

// Several rows would pick the other file if dates were compared as text. "10:00:00.5Z" sorts
// before "10:00:00Z" because '.' is below 'Z', yet it is half a second later. 12:00 at +05:00 is
// 07:00 UTC, so it loses to 08:00Z. 12:00 at +02:00 equals 10:00Z, and the tie goes to the file
// later in the array. Files 2 and 3 of the bad-date row also stand later, yet they lose to any
// readable date.
INSTANTIATE_TEST_SUITE_P(
    Files, NewestCurseForgeFile,
    ::testing::Values(
        NewestCase{"JuneBeatsMay", "[" + file(1, "2024-05-01T00:00:00Z") + "," + file(2, "2024-06-01T00:00:00Z") + "]",
                   std::nullopt, 2},
        NewestCase{"HalfASecondLaterWinsOverTheShorterText",
                   "[" + file(1, "2024-05-01T10:00:00.5Z") + "," + file(2, "2024-05-01T10:00:00Z") + "]", std::nullopt, 1},
        NewestCase{"OffsetsAreHonoured",
                   "[" + file(1, "2024-05-01T12:00:00+05:00") + "," + file(2, "2024-05-01T08:00:00Z") + "]", std::nullopt,
                   2},
        NewestCase{"EqualInstantsKeepTheLaterFile",
                   "[" + file(1, "2024-05-01T10:00:00Z") + "," + file(2, "2024-05-01T12:00:00+02:00") + "]", std::nullopt,
                   2},
        NewestCase{"MissingOrBadDateIsOldest",
                   "[" + file(1, "2024-01-01T00:00:00Z") + "," + file(2, "") + "," + file(3, "yesterday") + "]",
                   std::nullopt, 1},
        NewestCase{"UnavailableNeverChosen",
                   "[" + file(1, "2024-01-01T00:00:00Z") + "," + file(2, "2025-01-01T00:00:00Z", false) + "]", std::nullopt,
                   1},
        NewestCase{"GameVersionFilters",
                   "[" + file(1, "2024-01-01T00:00:00Z") + "," + file(2, "2025-01-01T00:00:00Z", true, R"(["1.19"])") + "]",
                   std::string("1.20.1"), 1},
        NewestCase{"NoCandidate", "[" + file(1, "2024-01-01T00:00:00Z", false) + "]", std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A slow but live version reply is waited for: the graph's client ends a request only when a read
// waits 30 seconds, never after a whole-request time.
TEST(GraphClient, HasAReadTimeOutAndNoWholeRequestTimeOut) {
  auto client = build_graph_client();
  ASSERT_TRUE(client);
  // Both optionals must be empty, not merely large: a set whole-request limit would cut off a long
  // reply even while its bytes still arrive.
  EXPECT_FALSE(client->options.total_timeout);
  EXPECT_FALSE(client->options.stall);
  EXPECT_EQ(client->options.read_timeout, std::chrono::seconds(30));
  EXPECT_EQ(client->options.connect_timeout, std::chrono::seconds(15));
}

// The graph client's read time-out, shortened, against a version reply that keeps sending however
// slowly, and against one that falls silent before its head or within its body.
struct GraphReadCase {
  // Serves as the test name and as the last part of the request path, so it must be unique and
  // need no escaping in a URL.
  std::string name;
  // Each step is a pause followed by the bytes sent after it.
  std::vector<testing::WireAnswer::Step> steps;
  std::optional<std::string> error;  // none: the reply is read
};

// Replaces the client's 30 seconds so that a silent reply fails quickly. The two pauses below are
// chosen on either side of it.
constexpr auto kGraphReadLimit = std::chrono::milliseconds(1000);
// Four such pauses make 2400 ms, more than twice the limit, so the trickle case passes only if the
// limit starts again with each read. The 400 ms left over in each pause absorb a slow machine.
constexpr auto kGraphTrickle = std::chrono::milliseconds(600);   // 0.6 x the limit
constexpr auto kGraphSilence = std::chrono::milliseconds(1100);  // 1.1 x the limit

// Shortens the read limit around each case. The limit is set outside any client object, so it has
// to be in place before the test body calls build_graph_client.
class GraphClientReads : public ::testing::TestWithParam<GraphReadCase> {
 protected:
  GraphClientReads() { set_graph_read_timeout_for_tests(kGraphReadLimit); }
  ~GraphClientReads() override {
    // Takes the override away again. Left in place, it would reach clients built by later tests,
    // and the check for 30 seconds would fail if it ran after these cases.
    set_graph_read_timeout_for_tests(std::nullopt);
    // The fake is a local of the test body and is already gone here, so a connection kept idle to
    // it must not be left for a later request.
    http::close_idle_connections_for_tests();
  }
};

TEST_P(GraphClientReads, WaitForAReplyThatKeepsSendingAndNotForASilentOne) {
  testing::WireFake fake([](const testing::WireRequest&) { return testing::WireAnswer{.steps = GetParam().steps}; });
  auto client = build_graph_client();
  ASSERT_TRUE(client);
  // A path of each case's own: no reply of another case comes from the cache.
  auto request = apply_source_request_headers(*client, "modrinth", SourceKey{},
                                              fake.base_url() + "/v2/version/" + GetParam().name);
  auto reply = send_source_request(request);
  if (!GetParam().error) {
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(*reply, json({{"id", "abc"}}));
  } else {
    ASSERT_FALSE(reply);
    // The whole error is compared, so its kind must match as well as its text.
    EXPECT_EQ(reply.error(), AppError::other(*GetParam().error));
  }
}

// The head gives no length but announces chunks, so the client knows the body has ended only when
// the zero-size chunk arrives.
const std::string kGraphHead = testing::wire_head(200, {"Content-Type: application/json", "Transfer-Encoding: chunked"});

// Chunk sizes are hexadecimal: the halves {"id": and "abc"} are 6 bytes each, and the whole object
// is c, or 12. The trickle splits even the head over two steps. The silent rows differ in when the
// pause falls: before any head it is the transport error, after the head and half the body it is
// the interrupted one.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphClientReads,
    ::testing::Values(GraphReadCase{"trickle",
                                    {{kGraphTrickle, "HTTP/1.1 200 OK\r\n"},
                                     {kGraphTrickle, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"},
                                     {kGraphTrickle, "6\r\n{\"id\":\r\n"},
                                     {kGraphTrickle, "6\r\n\"abc\"}\r\n0\r\n\r\n"}},
                                    std::nullopt},
                      GraphReadCase{"silent_head",
                                    {{kGraphSilence, kGraphHead + "c\r\n{\"id\":\"abc\"}\r\n0\r\n\r\n"}},
                                    std::string(kTransportText)},
                      GraphReadCase{"silent_body",
                                    {{std::chrono::milliseconds(0), kGraphHead + "6\r\n{\"id\":\r\n"},
                                     {kGraphSilence, "6\r\n\"abc\"}\r\n0\r\n\r\n"}},
                                    std::string(kInterruptedText)}),
    [](const auto& info) { return info.param.name; });

TEST(DependencyList, AcceptsOnlyNamedCleanDeclarations) {
  using records::DependencyType;
  using records::ModDependency;
  // An empty list is valid, since a version may need nothing.
  EXPECT_TRUE(validate_dependency_list({}));
  EXPECT_TRUE(validate_dependency_list({ModDependency{DependencyType::Required, "AANobbMI", std::nullopt, std::nullopt}}));
  // A required dependency that carries no id and no file name points at nothing, so it is refused.
  EXPECT_FALSE(
      validate_dependency_list({ModDependency{DependencyType::Required, std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_FALSE(
      validate_dependency_list({ModDependency{DependencyType::Required, "has-hyphen", std::nullopt, std::nullopt}}));
  // A file name must be a plain name: neither the parent directory nor anything with a path
  // separator is accepted.
  EXPECT_FALSE(validate_dependency_list({ModDependency{DependencyType::Embedded, std::nullopt, std::nullopt, ".."}}));
  EXPECT_FALSE(validate_dependency_list({ModDependency{DependencyType::Embedded, std::nullopt, std::nullopt, "a/b.jar"}}));
  // An exact figure, so any change to how the estimate counts the text of the ids or its fixed
  // part shows up here.
  EXPECT_EQ(estimate_version_size(VersionRecord{"12345678", "abcdefgh", std::nullopt, true}), 96u);
  // The caps are pinned here by value; the graph tests below pass much smaller limits of their own
  // to reach them with a few versions.
  EXPECT_EQ(kMaxGraphNodes, 512u);
  EXPECT_EQ(kMaxGraphRequests, 1024u);
}

// A Modrinth version reply.
std::string version(const std::string& id, const std::string& project, const json& dependencies,
                    const std::string& loader = "fabric") {
  // A braced list of one string becomes a JSON array, so game_versions is ["1.20.1"], the version
  // that run() asks for. Only the loader can be varied to make a mismatch.
  return json{{"id", id},
              {"project_id", project},
              {"game_versions", {"1.20.1"}},
              {"loaders", {loader}},
              {"dependencies", dependencies}}
      .dump();
}

// Names an exact version, so the walk can fetch it without listing the project's versions first.
json required_version(const std::string& id) {
  return {{"dependency_type", "required"}, {"version_id", id}, {"project_id", nullptr}, {"file_name", nullptr}};
}
// Names only a project, so the walk must first list its candidates. Such a dependency costs one
// request for the list and another for the version chosen.
json required_project(const std::string& id) { return {{"dependency_type", "required"}, {"project_id", id}}; }

// Decoded, this is game_versions=["1.20.1"]&loaders=["fabric"], matching what run() sets. Targets
// are compared as whole strings, so the order of the parameters and the escapes both count.
constexpr const char* kCandidatesQuery = "/version?game_versions=%5B%221.20.1%22%5D&loaders=%5B%22fabric%22%5D";

class ModrinthGraph : public ::testing::Test {
 protected:
  void serve_version(const std::string& id, const std::string& body) {
    sites_.on("GET", "/v2/version/" + id, SiteReply{200, "", body});
  }
  // Resolves from the given root for 1.20.1 and fabric. Index 0 is modrinth by the registry's
  // fixed order. The default budget is 1 << 20, or 1048576, far above what these small replies
  // need, so only a test that passes its own budget meets that bound.
  Result<records::DependencyGraph> run(const std::string& root, GraphLimits limits = {}, std::uint64_t budget = 1 << 20) {
    request_.version_id = root;
    request_.game_version = "1.20.1";
    request_.loader = "fabric";
    return resolve_modrinth_graph(*(*registry_)[0], request_, {}, budget, limits);
  }
  // Counts the requests whose target matches exactly; 0 proves that a dependency was cut off
  // before anything was sent.
  std::size_t requests_for(const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : sites_.seen()) n += r.target == target;
    return n;
  }
  // Members are built in this order, so the fake already stands when the registry is made, and it
  // outlives the registry.
  testing::SourceSitesFake sites_;
  Result<ModSourceRegistry> registry_ = build_mod_source_registry(std::nullopt, std::nullopt, std::nullopt);
  records::DependencyGraphRequest request_;
};

TEST_F(ModrinthGraph, ARequiredReleaseDependencyIsSelectedAndTheGraphComplete) {
  // The root needs a project, not a version, so the walk takes three steps: fetch the root, list
  // the candidates of projDep, fetch dep00001. Each step has its own reply below.
  serve_version("root0001", version("root0001", "projRoot", json::array({required_project("projDep")})));
  sites_.on(
      "GET", std::string("/v2/project/projDep") + kCandidatesQuery,
      SiteReply{
          200, "",
          R"([{"id":"dep00001","project_id":"projDep","version_type":"release","game_versions":["1.20.1"],"loaders":["fabric"]}])"});
  serve_version("dep00001", version("dep00001", "projDep", json::array()));
  auto graph = run("root0001");
  ASSERT_TRUE(graph) << graph.error().debug();
  EXPECT_TRUE(graph->complete);
  EXPECT_FALSE(graph->truncated);
  ASSERT_EQ(graph->nodes.size(), 2u);
  ASSERT_EQ(graph->edges.size(), 1u);
  EXPECT_EQ(graph->edges[0].state, records::EdgeState::Selected);
  EXPECT_EQ(graph->edges[0].selected_version_id, "dep00001");
  EXPECT_EQ(graph->edges[0].candidates, std::vector<std::string>{"dep00001"});
}

// The sites' fake stands behind their real host names, which the test seam sends to this machine:
// direct, whatever proxy the environment names, as a loopback address is. The proxy never sees them.
class ModrinthGraphBehindAProxy : public ModrinthGraph, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModrinthGraphBehindAProxy, TheSeamSendsTheSitesHostDirect) {
  // Atomic because the count is raised in the fake's handler, which need not run on the test's
  // thread.
  std::atomic<int> proxied{0};
  testing::WireFake proxy([&](const testing::WireRequest&) {
    ++proxied;
    return testing::WireAnswer::closing();
  });
  testing::ScopedEnv env;
  // The machine's own settings are cleared first. An inherited no_proxy could bypass the proxy and
  // let the test pass for the wrong reason.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(name);
  env.set(GetParam(), "http://127.0.0.1:" + std::to_string(proxy.port()));
  serve_version("root0001", version("root0001", "projRoot", json::array()));
  auto graph = run("root0001");
  ASSERT_TRUE(graph) << graph.error().debug();
  EXPECT_TRUE(graph->complete);
  EXPECT_EQ(requests_for("/v2/version/root0001"), 1u);
  EXPECT_EQ(proxied.load(), 0);
  // Connections are checked besides requests, because a client that reached the proxy but sent no
  // full request would leave the first count at 0.
  EXPECT_EQ(proxy.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Variables, ModrinthGraphBehindAProxy, ::testing::Values("https_proxy", "HTTPS_PROXY", "ALL_PROXY"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(ModrinthGraph, TwoVersionsNeedingEachOtherAreACycle) {
  serve_version("A", version("A", "projA", json::array({required_version("B")})));
  serve_version("B", version("B", "projB", json::array({required_version("A")})));
  auto graph = run("A");
  ASSERT_TRUE(graph) << graph.error().debug();
  ASSERT_EQ(graph->issues.size(), 1u);
  const auto* cycle = std::get_if<records::CycleIssue>(&graph->issues[0]);
  ASSERT_NE(cycle, nullptr);
  // The path repeats its first id at the end to show where it closes.
  EXPECT_EQ(cycle->version_ids, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_FALSE(graph->complete);
  EXPECT_EQ(requests_for("/v2/version/A"), 1u) << "each version is fetched once";
}

TEST_F(ModrinthGraph, ADependencyPastTheNodeCapIsNotFetchedAndTruncatesTheGraph) {
  serve_version("root", version("root", "projRoot",
                                json::array({required_version("V1"), required_version("V2"), required_version("V3")})));
  serve_version("V1", version("V1", "projOne", json::array()));
  serve_version("V2", version("V2", "projTwo", json::array()));
  // Room for two nodes: the root is the first and V1 the second. V2 then gets an edge marked
  // LimitReached, and V3 gets no edge at all, hence two edges for three dependencies.
  auto graph = run("root", GraphLimits{2, 100});
  ASSERT_TRUE(graph) << graph.error().debug();
  ASSERT_EQ(graph->edges.size(), 2u);
  EXPECT_EQ(graph->edges[0].state, records::EdgeState::Selected);
  EXPECT_EQ(graph->edges[1].state, records::EdgeState::LimitReached);
  EXPECT_TRUE(graph->truncated);
  EXPECT_FALSE(graph->complete);
  EXPECT_EQ(graph->nodes.size(), 2u);
  EXPECT_EQ(requests_for("/v2/version/V2"), 0u);
}

TEST_F(ModrinthGraph, ARequestPastTheRequestCapIsNotSent) {
  serve_version("root", version("root", "projRoot", json::array({required_project("projX"), required_project("projY")})));
  sites_.on("GET", std::string("/v2/project/projX") + kCandidatesQuery, SiteReply{200, "", "[]"});
  // Room for two requests: the root is the first and the list for projX the second. That list is
  // empty, so no version of projX is fetched, and the list for projY would be the third.
  auto graph = run("root", GraphLimits{100, 2});
  ASSERT_TRUE(graph) << graph.error().debug();
  ASSERT_EQ(graph->edges.size(), 2u);
  EXPECT_EQ(graph->edges[0].state, records::EdgeState::NoCompatibleVersion);
  EXPECT_EQ(graph->edges[1].state, records::EdgeState::LimitReached);
  EXPECT_TRUE(graph->truncated);
  EXPECT_EQ(requests_for(std::string("/v2/project/projY") + kCandidatesQuery), 0u);
}

TEST_F(ModrinthGraph, ARootOverTheMemoryBudgetHasNoDeclarations) {
  serve_version("root", version("root", "projRoot", json::array({required_version("V1")})));
  auto graph = run("root", {}, 10);
  ASSERT_TRUE(graph) << graph.error().debug();
  ASSERT_EQ(graph->nodes.size(), 1u);
  // Ten bytes cannot hold the root's record, yet the call succeeds and keeps the node. This flag
  // tells a reader that the missing edges mean unknown dependencies, not none.
  EXPECT_FALSE(graph->nodes[0].declarations_known);
  EXPECT_TRUE(graph->truncated);
  EXPECT_TRUE(graph->edges.empty());
}

TEST_F(ModrinthGraph, ARootWithoutTheSelectedLoaderIsAConflict) {
  serve_version("root", version("root", "projRoot", json::array(), "forge"));
  auto graph = run("root");
  // A root that does not fit fails the whole call, where an unusable dependency only marks its
  // edge and leaves a graph to return.
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(graph.error().text(), "根版本与项目 ID 或所选 Minecraft 版本和加载器不符");
}

}  // namespace
}  // namespace vlm::sources
