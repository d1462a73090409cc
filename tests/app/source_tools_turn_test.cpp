// The agent's source tools in real turns: the dispatcher over a real start-up, the model behind
// the chat-completions fake, Modrinth's replies from the sites' HTTPS fake and the archive from a
// file host under the same test CA. What is checked: approvals by permission mode, the rows and
// files left behind (by SHA-256), the progress events and what the fakes saw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/tools/registry.hpp"
#include "app/app_state.hpp"
#include "app/runtime_services.hpp"
#include "core/url/ip_address.hpp"
#include "core/util/digest.hpp"
#include "dispatcher_fixture.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/file_server_fake.hpp"
#include "fakes/source_sites_fake.hpp"
#include "model/catalog/model_metadata.hpp"
#include "web/download_tasks/receipts.hpp"
#include "web/sources/download_dns.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::RecordedRequest;
using vlm::testing::ScriptedReply;
using vlm::testing::ServedFile;
using vlm::testing::SiteReply;
using vlm::testing::ToolCallPiece;

constexpr const char* kSearchPath = "/v2/search?query=x&offset=0&limit=5&facets=%5B%5B%22project_type%3Amod%22%5D%5D";
constexpr const char* kVersionPath = "/v2/version/smallv01";
constexpr const char* kArchivePath = "/data/AANobbMI/versions/smallv01/sodium-small.zip";
// The digest the served archive must have. It is compared with the reported digest and with one
// computed from the file on disk.
constexpr const char* kArchiveSha256 = "d67a96d741f713cf6e22697b2bd27fc3cf9a3b900af25b8117c5912ba113d046";
// One text for a used, a foreign and an expired id, so the caller does not learn which of these it
// was.
constexpr const char* kUnavailableText = "下载解析 ID 不可用，请从来源重新解析版本";

// Opened in binary mode because the archive's bytes must arrive unchanged for the digest to match.
std::string fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(VLM_FIXTURES_DIR) + "/sources/" + name, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string file_sha256(const fs::path& path) { return util::hex_encode(util::sha256(vlm::testing::read_file(path))); }

// The tool results the model was sent in the request it answers, oldest first.
std::vector<json> tool_results_in(const RecordedRequest& request) {
  // The content of a tool message is itself JSON in a string and needs a second parse. With
  // exceptions off, text that is no JSON becomes a discarded value, which the is_object() test in
  // resolution_id_in passes over.
  std::vector<json> results;
  const json body = json::parse(request.body);
  for (const auto& message : body["messages"]) {
    if (message["role"] == "tool") results.push_back(json::parse(message["content"].get<std::string>(), nullptr, false));
  }
  return results;
}

// The resolution id of the latest resolve result the model saw.
std::string resolution_id_in(const RecordedRequest& request) {
  // Later results overwrite earlier ones, so the latest wins. With no resolve result the id stays
  // empty.
  std::string id;
  for (const auto& result : tool_results_in(request)) {
    if (result.is_object() && result.contains("download") && result["download"].is_object()) {
      id = result["download"]["resolution_id"];
    }
  }
  return id;
}

ScriptedReply call_tool(const std::string& name, const json& arguments, const std::string& call_id = "c1") {
  // The arguments are sent as a string holding JSON, the form the chat completions protocol uses
  // for tool calls.
  return ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, call_id, name, arguments.dump()}});
}

// The model's answer to a resolve result: the named tool with that resolution id and `extra`.
ScriptedReply download_resolved(json extra, const std::string& call_id = "d1") {
  ScriptedReply reply;
  // The id is made up during the turn, so this reply cannot be written in advance. It is built
  // when the request arrives, from the tool results that request carries.
  reply.respond = [extra = std::move(extra), call_id](const RecordedRequest& request) {
    // A copy, since what a lambda captures by value is const inside it.
    json arguments = extra;
    arguments["resolution_id"] = resolution_id_in(request);
    return call_tool("download_mod", arguments, call_id);
  };
  return reply;
}

const json kResolveArguments = {{"source_id", "modrinth"}, {"project_id", "AANobbMI"}, {"version_id", "smallv01"}};

// Stands between the downloads and the real Mods library and refuses the first hand-over.
class FailingOnceLibrary final : public download_tasks::DownloadLibrary {
 public:
  explicit FailingOnceLibrary(std::shared_ptr<download_tasks::DownloadLibrary> real) : real_(std::move(real)) {}
  Result<download_tasks::LibraryEntry> ingest_download_receipt(const download_tasks::ReceiptRow& row,
                                                               const download_tasks::NativeDownloadIntent& intent) override {
    ++calls;
    // exchange(0) reads the counter and clears it in one step: the first call sees 1 and fails,
    // the second sees 0 and is passed on.
    if (failures_left.exchange(0) > 0) return fail(AppError::conflict("library busy"));
    return real_->ingest_download_receipt(row, intent);
  }
  std::atomic<int> failures_left{1};
  // Refused calls are counted too.
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<download_tasks::DownloadLibrary> real_;
};

// Joins three fakes: the model, the source sites and a file host for the archive. A test queues
// the model's replies, starts a turn and reads the outcome from the events the application sent.
class SourceToolTurns : public testing::DispatcherTest {
 protected:
  // The file host's certificate comes from the CA of the site fake, so sites_ must be constructed
  // before cdn_, and cdn_ before files_. Members are initialised in the order of their
  // declaration, which therefore must not change.
  SourceToolTurns() : cdn_(sites_.ca().issue({"cdn.modrinth.com"})), files_(cdn_) {}

  void SetUp() override {
    DispatcherTest::SetUp();
    // This address is not part of the application object, so TearDown has to reset it or it would
    // reach into the next test.
    agent::set_model_catalog_address(fake_.catalog_address());
    // The settings are read, changed in two places and written back whole, so the others keep
    // their values.
    json settings = json::parse(call("get_settings").json);
    settings["base_url"] = fake_.base_url();
    settings["model"] = "m";
    ASSERT_TRUE(call("set_settings", json{{"settings", settings}}.dump()).ok);

    files_.serve(kArchivePath, ServedFile{.body = fixture_bytes("modrinth/sodium-small.zip"), .etag = "\"small-1\""});
    // The host is started before its port is read for the route in the next line.
    cdn_.start();
    sites_.route("cdn.modrinth.com", cdn_.port());
    sources::set_test_address_policy([](const url::IpAddress& ip) { return ip == *url::parse_ip_literal("127.0.0.1"); });
    sites_.on("GET", kVersionPath, SiteReply{200, "modrinth/version_small_archive.json"});
    sites_.on("GET", kSearchPath, SiteReply{200, "modrinth/search_two_hits.json"});

    // The resolutions see real time plus an offset, so a test can let 600 seconds pass without
    // waiting for them.
    runtime().resolutions->set_test_clock([this] { return std::chrono::steady_clock::now() + clock_offset_.load(); });
    auto locked = state().db.lock();
    // Two games, so that a conversation's workspace can be switched from one to the other.
    for (const auto& [id, name] : {std::pair{"g1", "Minecraft"}, std::pair{"g2", "Minecraft Beta"}}) {
      ASSERT_TRUE(
          locked->execute("INSERT INTO games(id,name,slug,root_path,created_at,updated_at) "
                          "VALUES (?1,?2,?1,?3,'t','t')",
                          {std::string(id), std::string(name), (fs::path(dir_.path()) / id).string()}));
    }
  }
  // The base class is torn down first, so the application is finished before the file host it may
  // be reading from stops.
  void TearDown() override {
    DispatcherTest::TearDown();
    cdn_.stop();  // before the file server's handlers go
    agent::set_model_catalog_address(std::nullopt);
  }

  const AppState& state() { return *app_->try_state<AppState>(); }
  const RuntimeServices& runtime() { return *app_->try_state<RuntimeServices>(); }

  // Fields in `extra` are added to the arguments, replacing those of the same name.
  std::string create_conversation(const json& extra = json::object()) {
    json args = {{"title", ""}};
    args.update(extra);
    const Answer created = call("create_conversation", args.dump());
    EXPECT_TRUE(created.ok) << created.json;
    return json::parse(created.json)["id"];
  }
  // Returns as soon as the turn has been accepted. The turn itself goes on in the background, so
  // tests have to wait for an event before they look at results.
  void start(const std::string& conversation, const std::string& mode) {
    const Answer started = call(
        "start_turn",
        json{{"request", {{"conversationId", conversation}, {"content", "下载 Sodium"}, {"permissionMode", mode}}}}.dump());
    ASSERT_TRUE(started.ok) << started.json;
  }
  // A copy of what has been sent so far, in sending order; calling it again later can give more.
  std::vector<json> events(const std::string& kind) {
    std::vector<json> found;
    for (const auto& [name, payload] : app_->events()) {
      if (name == "agent://" + kind) found.push_back(json::parse(payload));
    }
    return found;
  }
  // The `count`-th event of this kind, once it was sent.
  json wait_for(const std::string& kind, std::size_t count = 1) {
    // The count covers the whole test and not one turn: after a second turn the caller waits for
    // the second "done".
    if (app_->wait_for_events("agent://" + kind, count).size() < count) {
      std::string seen;
      for (const auto& [name, payload] : app_->events()) seen += name + " " + payload.substr(0, 300) + "\n";
      // Reports the failure without stopping the test and lists the events that did arrive, each
      // cut to 300 characters. The caller then goes on with a null value.
      ADD_FAILURE() << "no event " << kind << " #" << count << "; events:\n" << seen;
      return {};
    }
    return events(kind).at(count - 1);
  }
  // The conversation and approval ids are taken from the event itself, so the answer goes to
  // exactly the request that was waited for.
  void approve(const json& request) {
    const Answer answered = call("respond_approval", json{{"conversationId", request["conversationId"]},
                                                          {"approvalId", request["payload"]["approvalId"]},
                                                          {"response", {{"approved", true}}}}
                                                         .dump());
    EXPECT_TRUE(answered.ok) << answered.json;
  }
  // Holds finished and failed calls alike, in order; the status field tells them apart.
  std::vector<json> results_of(const std::string& tool) {
    std::vector<json> found;
    for (const auto& event : events("tool-result")) {
      if (event["payload"]["name"] == tool) found.push_back(event["payload"]);
    }
    return found;
  }
  // Empty when the result has no error, so a search for a text in it simply finds nothing.
  static std::string error_of(const json& result) { return result["result"].value("error", std::string()); }

  // The library file a download result names, checked against the archive served.
  void expect_filed_in_library(const json& result) {
    ASSERT_EQ(result["status"], "done") << result.dump();
    const fs::path path = result["result"]["path"].get<std::string>();
    EXPECT_EQ(result["result"]["sha256"], kArchiveSha256);
    // The reported digest and the stored bytes are checked separately: a correct report about a
    // damaged file would fail here.
    EXPECT_EQ(file_sha256(path), kArchiveSha256);
    // Made canonical so that a link in the temporary folder's path does not spoil the relative
    // path below.
    const fs::path data_root = fs::canonical(state().roots.data_root);
    EXPECT_EQ(fs::relative(path, data_root).begin()->string(), "Mods") << path;
    auto row = download_tasks::read_download_artifact(state().db, result["result"]["id"].get<std::string>());
    // Two checks in one: the query must have worked and it must have found a row.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->receipt.artifact.path, path);
    EXPECT_EQ((*row)->receipt.native_library_intent->game_id, std::optional<std::string>("g1"));
    EXPECT_EQ(*state().db.lock()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM installs"), 0) << "never installed";
  }

  // A preview of a source tool in a local MCP session.
  Result<agent::ToolPreview> mcp_preview(const std::string& tool, const json& arguments) {
    // Only previews, as a local MCP session that is no conversation. It shows what is refused
    // before anything would be carried out.
    auto found = agent::get_tool(*runtime().tool_registry, tool);
    agent::ToolContext context{.caller = agent::ToolCaller::Mcp, .caller_id = "session-1"};
    return vlm::testing::checked_value(found, "the tool " + tool)->preview(context, arguments);
  }

  ChatCompletionsFake fake_;
  vlm::testing::SourceSitesFake sites_;
  vlm::testing::HttpFake cdn_;
  vlm::testing::FileServerFake files_;
  // Atomic because the test thread sets it while the application's threads may be reading the
  // clock.
  std::atomic<std::chrono::steady_clock::duration> clock_offset_{std::chrono::steady_clock::duration::zero()};
};

TEST_F(SourceToolTurns, SearchAndResolveRunUnaskedAndTheDownloadWaitsForApproval) {
  // Two calls in one reply, told apart by their index and call id; both are answered before the
  // model is asked again.
  fake_.push(ChatCompletionsFake::tool_calls_reply(
      {ToolCallPiece{0, "s1", "search_mods", json{{"query", "x"}, {"limit", 5}, {"source_ids", {"modrinth"}}}.dump()},
       ToolCallPiece{1, "r1", "resolve_mod", kResolveArguments.dump()}}));
  fake_.push(download_resolved({{"gameId", "g1"}}));
  // The request behind this reply still holds the earlier resolve result, so the same id is found
  // and used a second time.
  fake_.push(download_resolved({{"gameId", "g1"}}, "d2"));  // the same id once more
  fake_.push(ChatCompletionsFake::text_reply({"已下载"}));
  const std::string conversation = create_conversation();
  start(conversation, "request_approval");

  const json request = wait_for("approval-request");
  EXPECT_EQ(request["payload"]["title"], "download_mod");
  // Search and resolve answered before anything was asked.
  ASSERT_EQ(results_of("search_mods").size(), 1u);
  EXPECT_EQ(results_of("search_mods")[0]["result"]["mods"].size(), 2u);
  ASSERT_EQ(results_of("resolve_mod").size(), 1u);
  // Read while the turn is waiting for approval, which shows that the resolve had finished by
  // then.
  const json resolved = results_of("resolve_mod")[0]["result"];
  const std::string id = resolved["download"]["resolution_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(resolved.dump().find("cdn.modrinth.com"), std::string::npos) << "no download address leaves the store";
  // The approval shows the file and where it goes, still without its address; nothing fetched yet.
  const json preview = request["payload"]["preview"];
  EXPECT_EQ(preview["resolution_id"], id);
  EXPECT_EQ(preview["destination"], "Mods/");
  // The model named only the id g1. The name was looked up, so the user sees which game the file
  // is for.
  EXPECT_EQ(preview["classification"], json({{"gameId", "g1"}, {"gameName", "Minecraft"}}));
  EXPECT_EQ(preview.dump().find("cdn.modrinth.com"), std::string::npos);
  // At this point the user has not answered, and the file host must not have been contacted.
  EXPECT_TRUE(files_.seen().empty());

  approve(request);
  wait_for("done");
  const auto downloads = results_of("download_mod");
  // One result for each of the two calls: the approved download and the repeated one.
  ASSERT_EQ(downloads.size(), 2u);
  expect_filed_in_library(downloads[0]);
  EXPECT_EQ(downloads[1]["status"], "error");
  EXPECT_NE(error_of(downloads[1]).find(kUnavailableText), std::string::npos) << downloads[1].dump();
  EXPECT_EQ(events("approval-request").size(), 1u) << "the used id is refused at its preview";

  const auto fetched = files_.seen(kArchivePath);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].method, "GET");
  // One request for the search and one for the resolve. The download asks the API nothing more, as
  // it works from the stored resolution.
  ASSERT_EQ(sites_.seen_by("api.modrinth.com").size(), 2u);

  const auto progress = events("tool-progress");
  ASSERT_FALSE(progress.empty());
  // A set, because the number of progress events depends on timing. Only the presence of the first
  // and last phase is fixed.
  std::set<std::string> phases;
  for (const auto& event : progress) {
    ASSERT_TRUE(event["payload"]["download"]["phase"].is_string()) << event.dump();
    phases.insert(event["payload"]["download"]["phase"]);
  }
  EXPECT_TRUE(phases.contains("connecting"));
  EXPECT_TRUE(phases.contains("completed"));
}

TEST_F(SourceToolTurns, UnderFullTrustTheDownloadRunsWithoutAsking) {
  fake_.push(call_tool("resolve_mod", kResolveArguments));
  // The name is padded with blanks and the id is given beside it; both mean the same game and the
  // call goes through. The MCP preview further down is refused for naming both.
  fake_.push(download_resolved({{"gameName", " Minecraft "}, {"gameId", "g1"}}));
  fake_.push(ChatCompletionsFake::text_reply({"已下载"}));
  start(create_conversation({{"workspaceGameIds", {"g1"}}}), "full_trust");

  wait_for("done");
  // The same call that waits for an answer under request_approval sends no request at all here.
  EXPECT_TRUE(events("approval-request").empty());
  const auto downloads = results_of("download_mod");
  ASSERT_EQ(downloads.size(), 1u);
  expect_filed_in_library(downloads[0]);
  EXPECT_EQ(files_.seen(kArchivePath).size(), 1u);
}

TEST_F(SourceToolTurns, AResolutionServesOnlyItsConversationWithinItsLifetime) {
  // The first turn only resolves, which leaves an unused id for the three attempts that follow.
  fake_.push(call_tool("resolve_mod", kResolveArguments));
  fake_.push(ChatCompletionsFake::text_reply({"已解析"}));
  const std::string first = create_conversation();
  start(first, "request_approval");
  wait_for("done");
  const std::string id = results_of("resolve_mod").at(0)["result"]["download"]["resolution_id"];

  // Another conversation that knows the id.
  fake_.push(call_tool("download_mod", {{"resolution_id", id}, {"gameId", "g1"}}));
  fake_.push(ChatCompletionsFake::text_reply({"失败"}));
  start(create_conversation(), "request_approval");
  // The second "done" of the test, although it is the first of this conversation.
  wait_for("done", 2);

  // A local MCP session that knows the id.
  auto mcp = mcp_preview("download_mod", {{"resolution_id", id}, {"gameId", "g1"}});
  // Refused although the id exists and is unused: a resolution belongs to the caller it was made
  // for.
  ASSERT_FALSE(mcp);
  EXPECT_EQ(mcp.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(mcp.error().text(), kUnavailableText);

  // The conversation that resolved it, once 600 seconds have passed.
  clock_offset_ = std::chrono::seconds(600);
  // The owner is right this time, so only age can be the cause. The real time since the resolve
  // comes on top of the 600 seconds, which puts the age past that mark.
  fake_.push(call_tool("download_mod", {{"resolution_id", id}, {"gameId", "g1"}}));
  fake_.push(ChatCompletionsFake::text_reply({"失败"}));
  start(first, "request_approval");
  wait_for("done", 3);

  const auto downloads = results_of("download_mod");
  // Two results for three attempts, because the MCP call was a bare preview outside any turn and
  // sent no event.
  ASSERT_EQ(downloads.size(), 2u);
  for (const auto& result : downloads) {
    EXPECT_EQ(result["status"], "error");
    EXPECT_NE(error_of(result).find(kUnavailableText), std::string::npos) << result.dump();
  }
  EXPECT_TRUE(events("approval-request").empty()) << "refused at the preview, before any approval";
  EXPECT_TRUE(files_.seen().empty());
}

TEST_F(SourceToolTurns, AWorkspaceGameChangedAfterThePreviewStopsTheDownload) {
  fake_.push(call_tool("resolve_mod", kResolveArguments));
  // The model names no game. The conversation's only workspace game fills the gap, which makes the
  // download depend on a row that can change.
  fake_.push(download_resolved(json::object()));
  fake_.push(ChatCompletionsFake::text_reply({"失败"}));
  const std::string conversation = create_conversation({{"workspaceGameIds", {"g1"}}});
  start(conversation, "request_approval");

  const json request = wait_for("approval-request");
  EXPECT_EQ(request["payload"]["preview"]["classification"], json({{"gameId", "g1"}, {"gameName", "Minecraft"}}));
  // The change falls between the preview and the answer, the moment in which the user approves
  // something that no longer holds. It goes straight to the database, so no command can react to
  // it.
  ASSERT_TRUE(
      state().db.lock()->execute("UPDATE conversations SET workspace_game_ids_json='[\"g2\"]' WHERE id=?1", {conversation}));
  approve(request);
  wait_for("done");

  const auto downloads = results_of("download_mod");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["status"], "error");
  // The classification is worked out again after approval. It would now be g2 where the user was
  // shown g1, so the download stops.
  EXPECT_NE(error_of(downloads[0]).find("下载与审批预览不一致"), std::string::npos) << downloads[0].dump();
  EXPECT_TRUE(files_.seen().empty()) << "nothing fetched";
  // The refusal came before the take: the resolution is still there for a corrected call.
  EXPECT_TRUE(runtime().resolutions->peek(request["payload"]["preview"]["resolution_id"].get<std::string>(),
                                          "agent:" + conversation));
}

TEST_F(SourceToolTurns, AReceiptWhoseImportFailedIsRetriedAfterApprovalWithoutAnyRequest) {
  auto library = std::make_shared<FailingOnceLibrary>(state().download_library);
  // Put in place after start-up and before the turn, so that the download and the later retry both
  // go through it.
  app_->state().manage(download_tasks::DownloadLibraryState{library});
  // Builds the model's retry call from the artifact id in the failed download's error text. With
  // `upper` set, the letters of the id are turned into capitals, which the tool does not accept.
  const auto retry_named = [](bool upper) {
    ScriptedReply reply;
    reply.respond = [upper](const RecordedRequest& request) {
      // The receipt id the failed download's error names.
      std::string artifact;
      for (const auto& result : tool_results_in(request)) {
        std::smatch found;
        const std::string error = result.value("error", std::string());
        // The captured group is the 36-character id alone. If several errors name one, the last is
        // kept.
        if (std::regex_search(error, found, std::regex("artifactId=([0-9a-f-]{36})"))) artifact = found[1];
      }
      if (upper) std::transform(artifact.begin(), artifact.end(), artifact.begin(), ::toupper);
      return call_tool("retry_mod_library_download", {{"gameId", "g1"}, {"artifactId", artifact}}, upper ? "u1" : "t1");
    };
    return reply;
  };
  fake_.push(call_tool("resolve_mod", kResolveArguments));
  fake_.push(download_resolved({{"gameId", "g1"}}));
  // The malformed call comes first and the correct one after it, so a refusal is also shown to
  // leave the receipt usable.
  fake_.push(retry_named(true));
  fake_.push(retry_named(false));
  fake_.push(ChatCompletionsFake::text_reply({"已入库"}));
  start(create_conversation(), "request_approval");

  approve(wait_for("approval-request"));
  // The second request belongs to the correct call. The upper-case call before it was refused at
  // its preview and asked for nothing.
  const json retry_request = wait_for("approval-request", 2);
  EXPECT_EQ(retry_request["payload"]["title"], "retry_mod_library_download");
  const auto downloads = results_of("download_mod");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["status"], "error");
  // The error names the saved receipt, and that is what lets the model ask for a retry instead of
  // a new download.
  EXPECT_NE(error_of(downloads[0]).find("下载文件已保存，但尚未入库（artifactId="), std::string::npos);
  const json preview = retry_request["payload"]["preview"];
  EXPECT_EQ(preview["action"], "仅从这一个已保存的回执继续入库；不联网、不重新下载、不安装。");
  EXPECT_EQ(preview["classification"], json({{"gameId", "g1"}, {"gameName", "Minecraft"}}));
  EXPECT_EQ(preview["destination"], "Mods/");
  // The preview shows the digest of the file already on disk, the same archive that was served.
  EXPECT_EQ(preview["sha256"], kArchiveSha256);
  EXPECT_EQ(preview["projectPage"], "https://modrinth.com/mod/AANobbMI");
  EXPECT_TRUE(preview["authorHint"].is_null());
  approve(retry_request);
  wait_for("done");

  const auto retries = results_of("retry_mod_library_download");
  ASSERT_EQ(retries.size(), 2u);
  // The upper-case id was stored as "{}" and refused by the preview.
  EXPECT_EQ(retries[0]["status"], "error");
  EXPECT_NE(error_of(retries[0]).find("只接受原下载回执 artifactId 和对应游戏 gameId 或 gameName"), std::string::npos);
  const auto starts = events("tool-start");
  // Found by the call id given in retry_named, as "u1" marks the upper-case call.
  const auto upper_start = std::ranges::find_if(starts,
                                                [](const json& e) { return e["payload"]["providerCallId"] == "u1"; });
  ASSERT_NE(upper_start, starts.end());
  EXPECT_EQ((*upper_start)["payload"]["arguments"], json::object());
  // Ordered by rowid, the first of the two retry rows is the upper-case call. The rejected
  // arguments reached neither the event nor the database.
  EXPECT_EQ(*state().db.lock()->query_scalar<std::string>(
                "SELECT arguments_json FROM tool_calls WHERE name='retry_mod_library_download' ORDER BY rowid LIMIT 1"),
            "{}");

  expect_filed_in_library(retries[1]);
  EXPECT_EQ(retries[1]["result"]["artifactId"], preview["artifactId"]);
  // One call from the download that failed and one from the approved retry. The refused retry did
  // not get as far as the library.
  EXPECT_EQ(library->calls.load(), 2);
  EXPECT_EQ(files_.seen().size(), 1u) << "the retry fetched nothing";

  // The artifact id is a real one, so the refusal depends on the kind of caller and not on the
  // arguments.
  auto mcp = mcp_preview("retry_mod_library_download", {{"artifactId", preview["artifactId"]}, {"gameId", "g1"}});
  ASSERT_FALSE(mcp);
  EXPECT_EQ(mcp.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(mcp.error().text(), "下载入库重试只供桌面 Agent 使用");
}

TEST_F(SourceToolTurns, MalformedGraphRequestsAreRefusedBeforeAnySourceIsAsked) {
  const json graph = {{"version_id", "rootver"}, {"game_version", "1.20.1"}, {"loader", "fabric"}};
  json long_pin = graph;
  // The pin is 33 letters long and is refused as no source id, while the rest of the request is
  // well formed.
  long_pin["project_pins"] = {{"projDep", std::string(33, 'a')}};
  json spaced_version = graph;
  // A blank where the dot belongs is enough for the game version to be refused.
  spaced_version["game_version"] = "1.20 1";
  fake_.push(ChatCompletionsFake::tool_calls_reply(
      {ToolCallPiece{0, "g1", "resolve_modrinth_dependency_graph", long_pin.dump()},
       ToolCallPiece{1, "g2", "resolve_modrinth_dependency_graph", spaced_version.dump()}}));
  fake_.push(ChatCompletionsFake::text_reply({"参数有误"}));
  start(create_conversation(), "request_approval");
  wait_for("done");

  const auto graphs = results_of("resolve_modrinth_dependency_graph");
  ASSERT_EQ(graphs.size(), 2u);
  // Results come in the order of the calls, so the first belongs to the pin and the second to the
  // version.
  EXPECT_EQ(error_of(graphs[0]), "无效输入: Modrinth 项目和版本须使用来源 ID");
  EXPECT_EQ(error_of(graphs[1]), "无效输入: 依赖图需要明确的 Minecraft 版本和加载器");
  // Both requests name a root version, and still it was not looked up: the arguments are checked
  // first.
  EXPECT_TRUE(sites_.seen().empty());
  EXPECT_TRUE(events("approval-request").empty());
}

// A local MCP session resolves and downloads through the same tools; naming no game leaves the
// file in the downloads folder as a plain receipt.
TEST_F(SourceToolTurns, AnMcpDownloadNamingNoGameStaysAReceiptInTheDownloadsFolder) {
  const agent::ToolContext context{.caller = agent::ToolCaller::Mcp, .caller_id = "session-1"};
  // Goes the way of a turn without the approval: preview, then execution with that same preview. A
  // refused preview is returned as the error and nothing is executed.
  const auto run = [&](const std::string& name, const json& arguments) -> Result<json> {
    const auto& tool = vlm::testing::checked_value(agent::get_tool(*runtime().tool_registry, name), "the tool " + name);
    auto preview = tool->preview(context, arguments);
    if (!preview) return fail(std::move(preview.error()));
    return tool->execute(context, arguments, *preview);
  };
  auto resolved = run("resolve_mod", kResolveArguments);
  ASSERT_TRUE(resolved) << resolved.error().debug();
  const std::string id = (*resolved)["download"]["resolution_id"];

  // Naming the game twice is refused even though both values mean the same game. The refusal does
  // not use up the id, which still serves the calls below.
  auto both = mcp_preview("download_mod", {{"resolution_id", id}, {"gameId", "g1"}, {"gameName", "Minecraft"}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), "下载只接受 resolution_id 和可选的一个 gameId 或 gameName");
  auto preview = mcp_preview("download_mod", {{"resolution_id", id}});
  ASSERT_TRUE(preview) << preview.error().debug();
  // Without a game there is no filing into the library, so the preview promises neither a place
  // nor a classification.
  EXPECT_FALSE(preview->payload.contains("destination"));
  EXPECT_FALSE(preview->payload.contains("classification"));

  // run() makes its own preview of the id already previewed above: previews leave a resolution in
  // place and only the execution takes it.
  auto saved = run("download_mod", {{"resolution_id", id}});
  ASSERT_TRUE(saved) << saved.error().debug();
  const fs::path path = (*saved)["path"].get<std::string>();
  // The first part of the relative path must equal the name of the file's own folder. That holds
  // for downloads/X/file, where both are X, but not for a file lying directly in downloads or two
  // folders deep.
  EXPECT_EQ(fs::relative(path, fs::canonical(state().roots.downloads_dir())).begin()->string(),
            path.parent_path().filename())
      << "inside the downloads folder: " << path;
  EXPECT_EQ(file_sha256(path), kArchiveSha256);
  EXPECT_EQ((*saved)["sha256"], kArchiveSha256);
  auto row = download_tasks::read_download_artifact(state().db, (*saved)["id"].get<std::string>());
  ASSERT_TRUE(row && *row);
  // A receipt without this intent is a plain download; expect_filed_in_library checks the opposite
  // case.
  EXPECT_FALSE((*row)->receipt.native_library_intent);
  EXPECT_EQ(files_.seen(kArchivePath).size(), 1u);
}

TEST_F(SourceToolTurns, ASearchCancelledWhileTheSiteAnswersEndsCancelledWithoutAPage) {
  // Takes the place of the prompt reply from SetUp. The three seconds leave room to cancel while
  // the search is waiting for the site.
  sites_.on("GET", kSearchPath, SiteReply{200, "modrinth/search_two_hits.json", "", 3s});
  auto tool = agent::get_tool(*runtime().tool_registry, "search_mods");
  ASSERT_TRUE(tool);
  std::stop_source cancel;
  const agent::ToolContext context{.caller = agent::ToolCaller::Agent, .caller_id = "c1", .cancel = cancel.get_token()};
  const json arguments = {{"query", "x"}, {"limit", 5}, {"source_ids", {"modrinth"}}};
  Result<json> result = json();
  // The tool is run directly, with a preview made by hand, because the test needs the stop source
  // that belongs to the call.
  std::thread search([&] { result = (*tool)->execute(context, arguments, agent::ToolPreview{arguments, 0}); });
  // The search is cancelled and joined before any assertion can end the test.
  const bool asked = sites_.wait_for_requests(1);
  // Requested even if the site saw nothing, so that the join does not depend on the search ending
  // by itself.
  cancel.request_stop();
  // After the join the result can be read without a lock. Leaving the scope with the thread still
  // joinable would end the whole test program.
  search.join();
  ASSERT_TRUE(asked);
  ASSERT_FALSE(result) << result->dump();
  // Not a page and not an unavailable source: cancelling is kept apart from a site that fails,
  // which search turns into a status.
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
}

// The model client refuses tool arguments that are no object before a turn would run them; the
// tool refuses them itself for every other caller.
TEST_F(SourceToolTurns, AVersionListAskedWithAnArrayIsRefusedBeforeAnySourceIsAsked) {
  auto tool = agent::get_tool(*runtime().tool_registry, "list_mod_versions");
  ASSERT_TRUE(tool);
  const json arguments = json::array({"modrinth", "AANobbMI"});
  // The same refusal for both kinds of caller, so the check does not depend on who asks.
  for (const auto caller : {agent::ToolCaller::Agent, agent::ToolCaller::Mcp}) {
    const agent::ToolContext context{.caller = caller, .caller_id = "c1"};
    auto preview = (*tool)->preview(context, arguments);
    // The preview lets the array through, and it is the execution that refuses it. A caller cannot
    // take a successful preview as proof that the arguments are valid.
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->effect, 0);
    auto result = (*tool)->execute(context, arguments, *preview);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(result.error().text(), "版本列表参数必须是对象");
  }
  // Covers both rounds of the loop: neither caller's array led to a request.
  EXPECT_TRUE(sites_.seen().empty());
}

}  // namespace
}  // namespace vlm::app
