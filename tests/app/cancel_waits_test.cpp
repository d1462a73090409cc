// A cancel ends the call within a second wherever it waits: a mod-site request sitting out its
// origin's cool-down, a download host look-up the resolver never answers, a download whose body
// stalls, an online identity search that has written its row but not committed it, and an agent
// tool whose preview waits on something that does not listen. Each call runs against the real
// program parts (the source pacing, the look-up, the download engine behind the command, the
// identity store in manager.db, a turn against the chat-completions fake); the time is measured
// from the cancel to the moment the call ends.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/runtime/turn_start.hpp"
#include "agent/tools/registry.hpp"
#include "app/app_state.hpp"
#include "app/runtime_services.hpp"
#include "core/util/digest.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/file_server_fake.hpp"
#include "fakes/https_setup.hpp"
#include "fakes/search_script_stub.hpp"
#include "games/identity/evidence.hpp"
#include "games/identity/identity.hpp"
#include "games_fixture.hpp"
#include "model/catalog/model_metadata.hpp"
#include "web/search/search.hpp"
#include "web/sources/download_dns.hpp"
#include "web/sources/http_cache.hpp"
#include "web/sources/source_client.hpp"

namespace vlm::app::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ServedFile;
using vlm::testing::ToolCallPiece;

constexpr auto kEventWait = 30s;

// A one-way signal between threads: raised once, waited for by anyone.
class Signal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  // False when it was not raised within the bound.
  bool wait(std::chrono::seconds bound = kEventWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// One call and its cancel.
struct Scenario {
  // Runs the call to its end on the calling thread: success, or the error it ended with.
  std::function<Status(std::stop_source&)> run;
  // Waits until the call sits in its wait, cancels it and answers the moment of the cancel.
  std::function<Clock::time_point(std::stop_source&)> cancel;
  // What the call would have written is not there.
  std::function<void()> expect_nothing_stored;
  // Lets go of whatever the scenario held back, once the call has ended.
  std::function<void()> release = [] {};
};

// An agent tool whose preview waits for the test and does not look at the turn's token, the way
// a look-up that cannot be interrupted would.
class HeldPreviewTool final : public agent::AgentTool {
 public:
  agent::ToolDefinition definition() const override { return {"held_preview", "test tool", {{"type", "object"}}, 1}; }
  Result<agent::ToolPreview> preview(const agent::ToolContext&, const nlohmann::json& arguments) const override {
    entered.raise();
    (void)released.wait();
    return agent::ToolPreview{arguments, 1};
  }
  Result<nlohmann::json> execute(const agent::ToolContext&, const nlohmann::json&,
                                 const agent::ToolPreview&) const override {
    ++runs;
    return nlohmann::json{{"ran", true}};
  }
  mutable Signal entered;
  mutable Signal released;
  mutable std::atomic<int> runs{0};
};

// The cancel of a call that takes the caller's token: raised once `reached` says the call waits.
std::function<Clock::time_point(std::stop_source&)> stop_once(std::shared_ptr<Signal> reached, std::string missing) {
  return [reached = std::move(reached), missing = std::move(missing)](std::stop_source& stop) {
    EXPECT_TRUE(reached->wait()) << missing;
    const auto at = Clock::now();
    stop.request_stop();
    return at;
  };
}

Status status_of(const Answer& answer) {
  if (answer.ok) return {};
  const json error = json::parse(answer.json);
  if (error["key"] == "error.cancelled") return fail(AppError::cancelled());
  return fail(AppError::other(answer.json));
}

class CancelWaits;

struct WaitCase {
  std::string name;
  Scenario (*arrange)(CancelWaits&);
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class CancelWaits : public GameCommands, public ::testing::WithParamInterface<WaitCase> {
 public:
  CancelWaits() : https_({"files.example"}), files_(https_.server()) {}
  // The scenarios below reach the started application through these.
  using GameCommands::app_;
  using GameCommands::root_;
  using GameCommands::runtime_;

  void TearDown() override {
    sources::reset_test_network_seams();
    sources::set_test_pacing_wait_observer(nullptr);
    agent::set_model_catalog_address(std::nullopt);
    GameCommands::TearDown();
  }

  const AppState& state() { return *app_->try_state<AppState>(); }
  // Dispatches and waits for the answer.
  Answer call_answer(const std::string& command, const json& args) {
    Answers answers;
    shell::CommandRequest r;
    r.command = command;
    r.args_json = args.dump();
    r.window_label = "main";
    EXPECT_TRUE(dispatch_command(*app_, std::move(r), answers.sink())) << command;
    return answers.wait_first();
  }
  agent::AgentRuntime& agent_runtime() { return *app_->try_state<RuntimeServices>(); }
  std::int64_t count(const std::string& sql) { return state().db.lock()->query_scalar<std::int64_t>(sql).value(); }

  // Sends the test resolver's host names to the HTTPS fake.
  void resolve_to_fake() {
    sources::set_test_resolver([port = https_.port()](const std::string&) -> std::optional<sources::TestResolvedHost> {
      return sources::TestResolvedHost{{*url::parse_ip_literal("127.0.0.1")}, static_cast<std::uint16_t>(port)};
    });
    sources::set_test_address_policy([](const url::IpAddress& ip) { return ip == *url::parse_ip_literal("127.0.0.1"); });
  }

  // Waits until the command's task reports that bytes arrive; false when none did.
  bool wait_for_bytes(const std::string& task) {
    for (std::size_t seen = 1;; ++seen) {
      const auto events = app_->wait_for_events("download://progress", seen);
      if (events.size() < seen) return false;
      const json report = json::parse(events.back());
      if (report["taskId"] == task && report["progress"]["phase"] == "downloading" &&
          report["progress"]["downloaded"].get<std::uint64_t>() > 0) {
        return true;
      }
    }
  }

  vlm::testing::HttpsSetup https_;
  vlm::testing::FileServerFake files_;
  ChatCompletionsFake chat_;
};

// A source request to an origin cooling down for 20 seconds (a 429 with Retry-After): it sleeps
// until its turn, and the cancel comes while it does. Nothing enters the reply cache.
Scenario pacing_cool_down(CancelWaits&) {
  auto client = std::make_shared<sources::SourceHttpClient>(sources::build_source_http_client().value());
  auto request = std::make_shared<sources::SourceRequest>(
      sources::apply_source_request_headers(*client, "modrinth", {}, "https://cooling.example/v2/project/a"));
  auto& pacing = sources::SourceHttpState::instance();
  auto pacer = pacing.origin_pacer_for_url(*url::parse(request->request.url)).value();
  http::Headers throttled;
  throttled.add("Retry-After", "20");
  sources::register_throttle(*pacer, throttled);
  auto waiting = std::make_shared<Signal>();
  sources::set_test_pacing_wait_observer([waiting] { waiting->raise(); });
  return {.run = [client, request](std::stop_source& stop) -> Status {
            auto reply = sources::send_source_request(*request, stop.get_token());
            if (!reply) return fail(std::move(reply.error()));
            return {};
          },
          .cancel = stop_once(waiting, "the request never waited for its turn"),
          .expect_nothing_stored =
              [request] {
                EXPECT_FALSE(
                    sources::SourceHttpState::instance().lookup_cached_reply(*sources::source_cache_key(request->request)));
              }};
}

// The download host's look-up, with a resolver that never answers until the test lets it: no
// pinned client comes out.
Scenario host_look_up(CancelWaits&) {
  auto asked = std::make_shared<Signal>();
  auto answer = std::make_shared<Signal>();
  sources::set_test_resolver([asked, answer](const std::string&) -> std::optional<sources::TestResolvedHost> {
    asked->raise();
    (void)answer->wait();
    return std::nullopt;
  });
  auto client = std::make_shared<std::optional<sources::PinnedDownloadClient>>();
  return {.run = [client](std::stop_source& stop) -> Status {
            auto pinned = sources::resolve_download_host(*url::parse("https://files.example/mod.zip"), std::nullopt,
                                                         stop.get_token());
            if (!pinned) return fail(std::move(pinned.error()));
            *client = std::move(*pinned);
            return {};
          },
          .cancel = stop_once(asked, "the resolver was never asked"),
          .expect_nothing_stored = [client] { EXPECT_FALSE(client->has_value()); },
          .release = [answer] { answer->raise(); }};
}

// A download through the command, its body stalled after 60,000 bytes; the cancel is the command
// runtime shutting down (the stop every long command gets). No receipt is written and no file is
// kept under its final name.
Scenario download_transfer(CancelWaits& test) {
  std::string body = "PK\x03\x04";
  while (body.size() < 400000) body.push_back(static_cast<char>('a' + body.size() % 23));
  test.files_.serve("/held.zip", ServedFile{.body = body, .stall_after = 60000, .stall_for = 3000ms});
  test.https_.server().start();
  test.resolve_to_fake();
  sources::ResolvedFile file;
  file.size = body.size();
  file.source_id = "modrinth";
  file.project_id = "AANobbMI";
  file.version_id = "v1a2b3c4";
  file.name = "Held";
  file.version = "1.0";
  file.url = "https://files.example/held.zip";
  file.filename = "held.zip";
  file.hashes.sha256 = util::sha256_hex_of_reader_range(body);
  const std::string id = test.agent_runtime().resolutions->record(std::nullopt, std::move(file)).value();
  auto shutdown = std::make_shared<std::thread>();
  return {.run = [&test, id](std::stop_source&) -> Status {
            return status_of(test.call_answer(
                "download_mod", json{{"taskId", "held-1"}, {"resolutionId", id}, {"classification", {{"gameName", "G"}}}}));
          },
          .cancel =
              [&test, shutdown](std::stop_source&) {
                EXPECT_TRUE(test.wait_for_bytes("held-1")) << "no bytes arrived";
                const auto at = Clock::now();
                *shutdown = std::thread([runtime = test.runtime_] { runtime->shutdown(); });
                return at;
              },
          .expect_nothing_stored =
              [&test] {
                EXPECT_EQ(test.count("SELECT count(*) FROM download_artifacts"), 0);
                EXPECT_FALSE(fs::exists(test.state().roots.downloads_dir() / "held.zip"));
              },
          .release =
              [shutdown] {
                if (shutdown->joinable()) shutdown->join();
              }};
}

// The moment the search has inserted its row, still inside its transaction.
struct InsertWatch {
  std::stop_source* stop = nullptr;
  Signal fired;
  Clock::time_point at;
};

void cancel_at_insert(sqlite3_context* context, int, sqlite3_value**) {
  auto* watch = static_cast<InsertWatch*>(sqlite3_user_data(context));
  watch->at = Clock::now();
  if (watch->stop != nullptr) watch->stop->request_stop();
  watch->fired.raise();
  sqlite3_result_null(context);
}

// An online identity search of a folder that already has a valid search: the cancel arrives
// between the new row's INSERT and the commit. The new row is not kept and the older one is not
// invalidated.
Scenario identity_before_commit(CancelWaits& test) {
  auto stub = std::make_shared<vlm::testing::SearchScriptStub>(test.root_ / "script-runtime");
  stub->answer(
      "default",
      {{"document", vlm::testing::SearchScriptStub::available(vlm::testing::SearchScriptStub::numbered_hits(1, 3))}});
  const fs::path folder = test.root_ / "Games" / "Mystery Quest";
  fs::create_directories(folder / "Content");
  vlm::testing::write_file(folder / "mq.bin", "data");
  const auto preview = game_identity::preview_game_identity(test.state().db, test.state().roots, folder.string()).value();
  const auto key = game_identity::load_evidence_key(*test.agent_runtime().credentials).value();
  const auto* web = test.app_->try_state<web_search::WebSearchService>();
  const auto search = [&test, web, key, root = preview.root_path,
                       fingerprint = preview.fingerprint](const std::string& query, std::stop_token stop) {
    return game_identity::search_game_identity(test.state().db, test.state().roots, key, web,
                                               {root, fingerprint, query, "SEARCH_GAME_IDENTITY"}, stop);
  };
  EXPECT_TRUE(search("Mystery Quest game", {})) << "the earlier search was not stored";
  auto watch = std::make_shared<InsertWatch>();
  {
    auto locked = test.state().db.lock();
    EXPECT_EQ(sqlite3_create_function(locked.conn().raw(), "cancel_at_insert", 0, SQLITE_UTF8, watch.get(), cancel_at_insert,
                                      nullptr, nullptr),
              SQLITE_OK);
    EXPECT_TRUE(
        locked->execute("CREATE TEMP TRIGGER cancel_search AFTER INSERT ON game_identity_searches "
                        "BEGIN SELECT cancel_at_insert(); END"));
  }
  return {.run = [search, watch](std::stop_source& stop) -> Status {
            watch->stop = &stop;
            auto found = search("Mystery Quest pc", stop.get_token());
            if (!found) return fail(std::move(found.error()));
            return {};
          },
          .cancel =
              [watch](std::stop_source&) {
                EXPECT_TRUE(watch->fired.wait()) << "the search never stored its row";
                return watch->at;
              },
          .expect_nothing_stored =
              [&test] {
                EXPECT_EQ(test.count("SELECT count(*) FROM game_identity_searches"), 1);
                EXPECT_EQ(test.count("SELECT count(*) FROM game_identity_searches WHERE invalidated=0 AND "
                                     "query='Mystery Quest game'"),
                          1);
              },
          .release =
              [&test, stub] {
                auto locked = test.state().db.lock();
                EXPECT_TRUE(locked->execute("DROP TRIGGER cancel_search"));
              }};
}

// An agent turn whose tool preview waits on something that ignores the turn's token: the turn
// ends cancelled at once; the tool never runs and the model is not asked again.
Scenario tool_preview(CancelWaits& test) {
  agent::set_model_catalog_address(test.chat_.catalog_address());
  json settings = json::parse(test.call_answer("get_settings", json::object()).json);
  settings["base_url"] = test.chat_.base_url();
  settings["model"] = "m";
  EXPECT_TRUE(test.call_answer("set_settings", json{{"settings", settings}}).ok);
  auto tool = std::make_shared<HeldPreviewTool>();
  EXPECT_TRUE(agent::register_agent_tools(*test.agent_runtime().tool_registry, {tool}));
  test.chat_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "call_1", "held_preview", "{}"}}));
  const std::string conversation =
      json::parse(test.call_answer("create_conversation", json{{"title", ""}}).json)["id"].get<std::string>();
  const std::string turn = agent::begin_agent_turn(test.agent_runtime(),
                                                   agent::TurnRequest{.conversation_id = conversation, .content = "go"},
                                                   std::nullopt, agent::UserOrigin{})
                               .value();
  return {.run = [&test](std::stop_source&) -> Status {
            const auto done = test.app_->wait_for_events("agent://done");
            if (done.empty()) return fail(AppError::other("the turn never ended"));
            if (json::parse(done.front())["payload"]["status"] == "cancelled") return fail(AppError::cancelled());
            return fail(AppError::other("the turn ended without the cancel: " + done.front()));
          },
          .cancel =
              [&test, tool, conversation, turn](std::stop_source&) {
                EXPECT_TRUE(tool->entered.wait()) << "the preview never started";
                const auto at = Clock::now();
                EXPECT_TRUE(agent::cancel_agent_turn(test.agent_runtime(), conversation, turn));
                return at;
              },
          .expect_nothing_stored =
              [&test, tool] {
                EXPECT_EQ(tool->runs.load(), 0);
                EXPECT_EQ(test.chat_.chat_requests().size(), 1u);
                EXPECT_EQ(test.count("SELECT count(*) FROM tool_calls WHERE status='error'"), 1);
              },
          .release = [tool] { tool->released.raise(); }};
}

TEST_P(CancelWaits, EndTheCallCancelledWithinASecondOfTheCancel) {
  Scenario scenario = GetParam().arrange(*this);
  ASSERT_FALSE(HasFailure());
  std::stop_source stop;
  Status outcome;
  Clock::time_point ended;
  std::thread caller([&] {
    outcome = scenario.run(stop);
    ended = Clock::now();
  });
  const Clock::time_point cancelled_at = scenario.cancel(stop);
  caller.join();
  scenario.release();
  ASSERT_FALSE(outcome) << "the call ended without the cancel";
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Cancelled) << outcome.error().display();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at);
  RecordProperty("cancel_to_end_ms", std::to_string(took.count()));
  EXPECT_LT(took, 1s) << took.count() << " ms";
  scenario.expect_nothing_stored();
}

INSTANTIATE_TEST_SUITE_P(Waits, CancelWaits,
                         ::testing::Values(WaitCase{"PacingCoolDown", pacing_cool_down},
                                           WaitCase{"HostLookUp", host_look_up},
                                           WaitCase{"DownloadTransfer", download_transfer},
                                           WaitCase{"IdentitySearchBeforeItsCommit", identity_before_commit},
                                           WaitCase{"ToolPreview", tool_preview}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::app::testing
