// The agent's web tools in real turns: web_search against the stand-in search script of the
// installed script runtime, and download_web_mod against an HTTPS file host under the test CA,
// reached through the download engine's resolver seam. What is checked: approvals by permission
// mode, what the script and the file host received, and the library file by its digest.
#include <set>

#include "agent/web_tools/web_download_tool.hpp"
#include "core/url/ip_address.hpp"
#include "core/util/digest.hpp"
#include "fakes/file_server_fake.hpp"
#include "fakes/https_setup.hpp"
#include "fakes/search_script_stub.hpp"
#include "game_tools_fixture.hpp"
#include "web/download_tasks/receipts.hpp"
#include "web/sources/download_dns.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;
using vlm::testing::SearchScriptStub;

// Runs the web tools through whole agent turns, and calls preview or execute directly where a
// refusal can be seen without a turn. The search fixture gives a stub two pages of hits and reads
// back the queries it recorded, so a test can show that a refused or previewed search never
// reached the script. The download fixture serves one archive over HTTPS on a local port and
// redirects name resolution to it until TearDown. A download passes from preview through approval
// to execution, and the requests the file host saw tell whether anything was fetched.
constexpr const char* kCursorText = "搜索游标已结束、过期或不属于此搜索词，请重新搜索";
// The preview keeps this encoded form as its url, while the served path and the file name use the
// decoded one, Lush Forests.zip.
constexpr const char* kArchiveLink = "https://files.example/mods/Lush%20Forests.zip";

class WebSearchTurns : public GameToolTurns {
 protected:
  void SetUp() override {
    GameToolTurns::SetUp();
    stub_ = std::make_unique<SearchScriptStub>(root_ / "script-runtime");
    // The first page, 1:0, holds hits 1 to 4 and a continuation with first 5 and row_offset 0,
    // which is the key 5:0 of the second page. That page has hits 5 to 8 and no continuation, so
    // the search ends there.
    stub_->answer("1:0", {{"document", SearchScriptStub::available(SearchScriptStub::numbered_hits(1, 4),
                                                                   json{{"first", 5}, {"row_offset", 0}})}});
    stub_->answer("5:0", {{"document", SearchScriptStub::available(SearchScriptStub::numbered_hits(5, 8))}});
  }
  // Each recorded request is a line of JSON. An empty result means that no search reached the
  // script.
  std::vector<std::string> searched_queries() {
    std::vector<std::string> queries;
    for (const std::string& line : stub_->requests()) queries.push_back(json::parse(line)["query"]);
    return queries;
  }

  std::unique_ptr<SearchScriptStub> stub_;
};

TEST_F(WebSearchTurns, RunsWithoutApprovalAndHandsTheQueryToTheScript) {
  // A count of 2 is less than the four hits of the first page, so hits 3 and 4 wait behind
  // next_cursor.
  const json done = run("web_search", {{"query", "skyrim lush forests"}, {"count", 2}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(events_named("approval-request"), 0u);
  // The comparison is with the whole list, so it also shows that the script was asked just once.
  EXPECT_EQ(searched_queries(), std::vector<std::string>{"skyrim lush forests"});
  const json& result = done["result"];
  ASSERT_EQ(result["results"].size(), 2u);
  EXPECT_EQ(result["results"][0]["url"], "https://example.org/game/1");
  EXPECT_EQ(result["provider"], "bing");
  EXPECT_EQ(result["untrusted"], true);
  EXPECT_EQ(result["page_end"], "more_results");
  EXPECT_EQ(result["status"], "available");
  ASSERT_TRUE(result["next_cursor"].is_string());

  // The continuation returns what the first page held back, then the next page, never a repeat.
  const json next = run("web_search", {{"query", "skyrim lush forests"}, {"count", 10}, {"cursor", result["next_cursor"]}});
  ASSERT_EQ(next["status"], "done") << next.dump();
  std::vector<std::string> urls;
  for (const auto& hit : next["result"]["results"]) urls.push_back(hit["url"]);
  // Asked for ten, the continuation returns six: hits 3 and 4 left from the first page, then 5 to
  // 8 from the second. Nothing remains after them, so page_end changes and the cursor is null.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.org/game/3", "https://example.org/game/4",
                                            "https://example.org/game/5", "https://example.org/game/6",
                                            "https://example.org/game/7", "https://example.org/game/8"}));
  EXPECT_EQ(next["result"]["page_end"], "bing_exhausted");
  EXPECT_TRUE(next["result"]["next_cursor"].is_null());
}

// The error is the full text shown to the caller, with the prefix of its kind.
struct RefusedSearch {
  const char* name;
  json arguments;
  const char* error;
};

class WebSearchRefusals : public WebSearchTurns, public ::testing::WithParamInterface<RefusedSearch> {};

TEST_P(WebSearchRefusals, RefusesBeforeTheScriptRuns) {
  const json done = run("web_search", GetParam().arguments);
  ASSERT_EQ(done["status"], "error") << done.dump();
  EXPECT_EQ(error_of(done), GetParam().error);
  EXPECT_TRUE(searched_queries().empty());
}

// One unknown key refuses the whole call instead of being ignored. UnknownCursor has the form of a
// UUID that no search issued, and is reported as not found rather than as invalid input.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebSearchRefusals,
    ::testing::Values(
        RefusedSearch{
            "LocalPath", {{"query", "mods in /home/u/x.txt"}}, "权限被拒绝: 搜索词中不能包含本地路径或私人文件内容"},
        RefusedSearch{
            "LoopbackAddress", {{"query", "see http://127.0.0.1/"}}, "权限被拒绝: 搜索词中不能包含本地或带凭据的网址"},
        RefusedSearch{
            "ExtraArgument", {{"query", "x"}, {"site", "y"}}, "无效输入: web_search 只接受 query、count 和 cursor 参数"},
        RefusedSearch{
            "ZeroCount", {{"query", "x"}, {"count", 0}}, "无效输入: 搜索词不能为空或包含控制字符，结果数量须为正整数"},
        RefusedSearch{"UnknownCursor",
                      {{"query", "x"}, {"cursor", "00000000-0000-4000-8000-000000000000"}},
                      "未找到: 搜索游标已结束、过期或不属于此搜索词，请重新搜索"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSearchTurns, ACursorWorksOnceAndOnlyForItsOwnQuery) {
  const json first = run("web_search", {{"query", "lush forests"}, {"count", 2}});
  const std::string cursor = first["result"]["next_cursor"];

  // The foreign query comes first so that the next call shows a refused use does not spend the
  // cursor. Only the successful continuation uses it up, and the third call then gets the same
  // text as the foreign one.
  const json foreign = run("web_search", {{"query", "other words"}, {"cursor", cursor}});
  EXPECT_EQ(error_of(foreign), std::string("未找到: ") + kCursorText);
  const json own = run("web_search", {{"query", "lush forests"}, {"cursor", cursor}});
  ASSERT_EQ(own["status"], "done") << own.dump();
  const json again = run("web_search", {{"query", "lush forests"}, {"cursor", cursor}});
  EXPECT_EQ(error_of(again), std::string("未找到: ") + kCursorText);
}

TEST_F(WebSearchTurns, ThePreviewShowsTheSearchWithoutRunningIt) {
  const agent::ToolContext context{.caller = agent::ToolCaller::Agent, .caller_id = "c"};
  // The preview accepts a cursor that no search issued and only reports that a continuation was
  // asked for. When the tool is run, the same value is refused as not found.
  auto preview =
      tool("web_search")->preview(context, {{"query", "森林 mods"}, {"cursor", "00000000-0000-4000-8000-000000000000"}});
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_EQ(preview->effect, 0);
  // queryCharacters counts characters, not bytes: two Chinese characters, a space and four letters
  // make 7, where UTF-8 would take 11 bytes. The arguments give no count, so 5 is the default. The
  // query itself is not in the payload.
  EXPECT_EQ(
      preview->payload,
      json(
          {{"provider", "bing"}, {"count", 5}, {"queryCharacters", 7}, {"untrustedResults", true}, {"continuation", true}}));
  EXPECT_TRUE(searched_queries().empty());
}

TEST_F(WebSearchTurns, OutsideHostsAreNeverOfferedTheWebTools) {
  const auto* runtime = app_->try_state<agent::AgentRuntime>();
  std::set<std::string> exported;
  for (const auto& entry : agent::list_exported_tool_schemas(*runtime->tool_registry)) {
    exported.insert(entry["function"]["name"]);
  }
  // With an empty export list the checks for absent names below would pass without proving
  // anything.
  ASSERT_FALSE(exported.empty());
  for (const char* name : {"web_search", "download_web_mod", "list_mod_receipt_folders", "file_received_mod"}) {
    EXPECT_FALSE(exported.contains(name)) << name;
    // The tool must still be registered; otherwise a misspelt or removed name would satisfy the
    // check above.
    EXPECT_TRUE(agent::get_tool(*runtime->tool_registry, name)) << name;
  }
}

class WebDownloadTurns : public GameToolTurns {
 protected:
  WebDownloadTurns() : https_({"files.example"}), files_(https_.server()) {}

  void SetUp() override {
    GameToolTurns::SetUp();
    archive_ = vlm::testing::read_file(fs::path(VLM_FIXTURES_DIR) / "sources" / "modrinth" / "sodium-small.zip");
    // The file is in place before the server starts, under the decoded path.
    files_.serve("/mods/Lush Forests.zip", vlm::testing::ServedFile{.body = archive_, .etag = "\"lush-1\""});
    https_.server().start();
    // The links name no port, yet the server listens on one of its own, so the resolver supplies
    // both the loopback address and the port to connect to. Writing the port into the link is no
    // way round this, because the tool refuses explicit ports.
    sources::set_test_resolver([this](const std::string& host) -> std::optional<sources::TestResolvedHost> {
      if (host != "files.example") return std::nullopt;
      sources::TestResolvedHost out;
      out.addresses.push_back(*url::parse_ip_literal("127.0.0.1"));
      out.connect_port = static_cast<std::uint16_t>(https_.port());
      return out;
    });
    // True for the address the resolver hands out and for no other.
    sources::set_test_address_policy([](const url::IpAddress& ip) { return ip == *url::parse_ip_literal("127.0.0.1"); });
    insert_game("g1", "Skyrim", root_ / "Skyrim");
  }
  void TearDown() override {
    GameToolTurns::TearDown();
    https_.server().stop();
    // The resolver captures this fixture, so leaving it installed would let a later test in the
    // process call into a destroyed object. The reset comes last so that the seams still stand
    // while the base teardown and the server's stop run.
    sources::reset_test_network_seams();
  }
  // Reads conversation_ at the moment of the call, so tests that use the tool directly call
  // conversation() first.
  agent::ToolContext agent_context() const {
    return agent::ToolContext{.caller = agent::ToolCaller::Agent, .caller_id = conversation_};
  }

  // Must stay declared before files_, which is built from its server: members are constructed in
  // declaration order, whatever the initialiser list says.
  vlm::testing::HttpsSetup https_;
  vlm::testing::FileServerFake files_;
  std::string archive_;
};

TEST_F(WebDownloadTurns, AsksUnderAutoApproveAndFilesTheApprovedArchiveInTheLibrary) {
  start_call("download_web_mod", {{"url", kArchiveLink}, {"gameId", "g1"}}, "auto_approve");
  // Even auto_approve leaves this tool waiting for an answer, so the turn cannot finish until the
  // request is answered below.
  const json request = approval();
  const json& preview = request["preview"];
  EXPECT_EQ(preview["url"], kArchiveLink);
  EXPECT_EQ(preview["filename"], "Lush Forests.zip");
  EXPECT_EQ(preview["destination"], "Mods/");
  // Only gameId was passed; the name comes from the registered game, and the optional fields that
  // were not given appear as null.
  EXPECT_EQ(preview["classification"],
            json({{"gameId", "g1"}, {"gameName", "Skyrim"}, {"author", nullptr}, {"projectPage", nullptr}}));
  EXPECT_TRUE(files_.seen().empty()) << "nothing is fetched before the approval";
  answer(request, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();

  const json& filed = done["result"];
  // Computed from the served bytes, then compared with the tool's result, the file on disk and the
  // library row.
  const std::string digest = util::hex_encode(util::sha256(archive_));
  EXPECT_EQ(filed["sha256"], digest);
  EXPECT_EQ(filed["gameId"], "g1");
  EXPECT_EQ(filed["filename"], "Lush Forests.zip");
  const fs::path path = filed["path"].get<std::string>();
  EXPECT_EQ(util::hex_encode(util::sha256(vlm::testing::read_file(path))), digest);
  // A path outside the data root would begin with two dots here, so Mods as the first component
  // also shows that the file lies inside it.
  EXPECT_EQ(fs::relative(path, fs::canonical(state().roots.data_root)).begin()->string(), "Mods") << path;
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_library_entries WHERE sha256=?1 AND state='ready'", {digest}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM installs"), 0) << "downloaded, never installed";
  const auto fetched = files_.seen("/mods/Lush Forests.zip");
  // One request in all: no probe before the download and no second fetch after it.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].method, "GET");
  // The progress of the engine reached the page as the tool's progress.
  bool completed = false;
  for (const auto& [name, payload] : app_->events()) {
    // The name is tested first, so payloads of other events are not parsed. A progress payload
    // without a download phase yields null and does not match.
    if (name == "agent://tool-progress" && json::parse(payload)["payload"]["download"]["phase"] == "completed") {
      completed = true;
    }
  }
  EXPECT_TRUE(completed);
}

TEST_F(WebDownloadTurns, TheTurnStoresOnlyCanonicalArguments) {
  // The fields come out in a fixed order whatever order they came in, and the host is lower-cased.
  // The spaces around the game name stay, so trimming is not part of this step.
  EXPECT_EQ(
      agent::canonicalize_web_download_args(
          R"({"projectPage":"https://example.com/lush","gameName":" Skyrim ","url":"https://FILES.example/mods/a.zip"})"),
      R"({"url":"https://files.example/mods/a.zip","gameName":" Skyrim ","projectPage":"https://example.com/lush"})");
  // One unacceptable field empties the whole object instead of being dropped alone: a query string
  // in the link does it, and so does a key the tool does not list.
  EXPECT_EQ(agent::canonicalize_web_download_args(R"({"url":"https://files.example/mods/a.zip?sig=1"})"), "{}");
  EXPECT_EQ(agent::canonicalize_web_download_args(R"({"url":"https://files.example/a.zip","path":"/x"})"), "{}");

  const json done = run("download_web_mod", {{"url", "https://files.example/mods/a.zip?token=1"}, {"gameId", "g1"}});
  EXPECT_EQ(error_of(done), "无效输入: 下载参数无效；只接受该工具所列字段及公开项目页");
  // The call carried a token in its link, and the stored row must hold none of it.
  EXPECT_EQ(text("SELECT arguments_json FROM tool_calls"), std::optional<std::string>("{}"));
  EXPECT_TRUE(files_.seen().empty());
}

struct RefusedLink {
  const char* name;
  const char* url;
  const char* error;
};

class WebLinkRefusals : public WebDownloadTurns, public ::testing::WithParamInterface<RefusedLink> {};

TEST_P(WebLinkRefusals, RefusesThePreview) {
  // Creates the conversation whose id agent_context passes on as the caller.
  conversation();
  auto refused = tool("download_web_mod")->preview(agent_context(), {{"url", GetParam().url}, {"gameId", "g1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), GetParam().error);
}

// A bare question mark already counts as a query, a .gz without .tar is not accepted as an
// archive, and a leading space is refused rather than trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebLinkRefusals,
    ::testing::Values(
        RefusedLink{"Query", "https://files.example/a.zip?x=1", "权限被拒绝: 只接受不含参数或签名的公开归档直链"},
        RefusedLink{"EmptyQuery", "https://files.example/a.zip?", "权限被拒绝: 只接受不含参数或签名的公开归档直链"},
        // The empty last segment is a file name like any other, and not a safe one.
        RefusedLink{"EmptyLastSegment", "https://files.example/mods/", "无效输入: 网页归档文件名不是安全的单个文件名"},
        RefusedLink{"PlainGzip", "https://files.example/a.gz", "不支持: 网页直链必须指向 ZIP、JAR、7z、RAR 或 tar.gz 归档"},
        RefusedLink{"ExplicitPort", "https://files.example:8443/a.zip", "权限被拒绝: 网页归档只允许标准 HTTPS 端口"},
        RefusedLink{"Untrimmed", " https://files.example/a.zip", "无效输入: 网页归档直链格式无效或过长"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebDownloadTurns, AChangedApprovalFetchesNothing) {
  conversation();
  const json arguments = {{"url", kArchiveLink}, {"gameId", "g1"}};
  auto preview = tool("download_web_mod")->preview(agent_context(), arguments);
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_EQ(preview->effect, 6);
  // A copy of a genuine preview with only the url changed. The arguments still name the first
  // link, so execute has to compare the two and cannot rely on either alone.
  agent::ToolPreview approved = *preview;
  approved.payload["url"] = "https://files.example/mods/other.zip";
  auto executed = tool("download_web_mod")->execute(agent_context(), arguments, approved);
  ASSERT_FALSE(executed);
  // Kind and text are checked separately here; text() lacks the prefix that display() puts in
  // front.
  EXPECT_EQ(executed.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(executed.error().text(), "网页下载与审批的地址或文件名不一致");
  EXPECT_TRUE(files_.seen().empty());
}

TEST_F(WebDownloadTurns, AnMcpSessionCannotDownload) {
  // The agent gets a preview for this same link and game in the test above, so it is the calling
  // context that is refused.
  auto refused = tool("download_web_mod")->preview(mcp_context(), {{"url", kArchiveLink}, {"gameId", "g1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "权限被拒绝: 网页归档下载只在桌面 Agent 对话内接受审批");
}

TEST_F(WebDownloadTurns, TheWorkspaceGameDecides) {
  insert_game("g2", "Fallout 4", root_ / "Fallout 4");
  conversation(std::vector<std::string>{"g1", "g2"});
  auto download = tool("download_web_mod");
  // With two games in the conversation a call without gameId is ambiguous, and it is refused
  // instead of falling to the first game.
  auto refused = download->preview(agent_context(), {{"url", kArchiveLink}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "请明确提供当前工作区中的目标游戏 ID");
  // The spaces around the name do not count against it: gameName is matched to the registered name
  // after trimming.
  auto named = download->preview(agent_context(), {{"url", kArchiveLink}, {"gameId", "g2"}, {"gameName", " Fallout 4 "}});
  ASSERT_TRUE(named) << named.error().debug();
  EXPECT_EQ(named->payload["classification"]["gameId"], "g2");
  // The id and the name each belong to a game of this conversation, but not to the same one. The
  // mismatch is refused, so neither field silently wins over the other.
  auto other = download->preview(agent_context(), {{"url", kArchiveLink}, {"gameId", "g2"}, {"gameName", "Skyrim"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "下载游戏与对话关联的登记游戏不一致");
}

}  // namespace
}  // namespace vlm::app::testing
