// Agent turns that change files, through the dispatcher over a real start-up and against the
// chat-completions fake: the model plans with plan_file_ops, applies the returned plan with
// apply_file_ops, and the page approves it with respond_approval; the files are then checked by
// their digests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "app/app_state.hpp"
#include "core/util/digest.hpp"
#include "dispatcher_fixture.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "model/catalog/model_metadata.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::RecordedRequest;
using vlm::testing::ScriptedReply;
using vlm::testing::ToolCallPiece;

// The plan ids the tool results of the last request carry, in order.
std::vector<std::string> plan_ids_in(const RecordedRequest& request) {
  // Walks the whole message history of the request, not just its newest part, so it suits a
  // request whose tool results are the plans just made.
  std::vector<std::string> ids;
  const json body = json::parse(request.body);
  for (const auto& message : body["messages"]) {
    if (message["role"] != "tool") continue;
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // object. Such a result is skipped, as is one without an id, instead of ending the test.
    const auto result = json::parse(message["content"].get<std::string>(), nullptr, false);
    if (result.is_object() && result.contains("id")) ids.push_back(result["id"]);
  }
  return ids;
}

// The model's answer to plan_file_ops results: one apply_file_ops call per returned plan.
ScriptedReply apply_every_plan() {
  // Plan ids exist only once the program has run plan_file_ops, so the reply cannot be written in
  // advance. The callback builds it from the request that brings the ids back. Two plans give the
  // calls apply_0 and apply_1, in the order of their results.
  ScriptedReply reply;
  reply.respond = [](const RecordedRequest& request) {
    std::vector<ToolCallPiece> calls;
    int index = 0;
    for (const auto& id : plan_ids_in(request)) {
      calls.push_back(
          ToolCallPiece{index, "apply_" + std::to_string(index), "apply_file_ops", json{{"plan_id", id}}.dump()});
      ++index;
    }
    return ChatCompletionsFake::tool_calls_reply(calls);
  };
  return reply;
}

// Hashes the full content, so two files compare equal by their bytes whatever their names or
// times.
std::string file_digest(const fs::path& path) { return util::hex_encode(util::sha256(vlm::testing::read_file(path))); }

// Joins the started program to a scripted model and a registered game folder. A test pushes the
// replies first, then calls start, then follows the turn through the recorded events;
// conversation_ ties the later commands to that turn.
class HostToolTurns : public testing::DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    // This address is set through a free function and not through the settings, so it outlives the
    // fixture object unless TearDown resets it.
    agent::set_model_catalog_address(fake_.catalog_address());
    // The current settings are read and sent back whole with two keys replaced, so the remaining
    // ones keep the values the program started with.
    json settings = json::parse(call("get_settings").json);
    settings["base_url"] = fake_.base_url();
    settings["model"] = "m";
    ASSERT_TRUE(call("set_settings", json{{"settings", settings}}.dump()).ok);
    const auto& state = *app_->try_state<AppState>();
    // canonical needs a path that exists, so it resolves the temporary folder and the new name is
    // appended afterwards. Later paths then match the stored root even where the temporary folder
    // is reached through a link.
    game_ = fs::canonical(fs::path(dir_.path())) / "game";
    fs::create_directories(game_);
    vlm::testing::write_file(game_ / "a.txt", "game file");
    // The downloads folder is taken from the program's own roots. It lies apart from the game
    // folder, and the auto-approve test depends on that difference.
    downloads_ = state.roots.downloads_dir();
    vlm::testing::write_file(downloads_ / "mod.esp", "downloaded mod");
    // The lock is held until SetUp returns, so it is taken last, after the commands above have
    // been dispatched.
    auto locked = state.db.lock();
    ASSERT_TRUE(
        locked->execute("INSERT INTO games(id,name,slug,root_path,created_at,updated_at) "
                        "VALUES ('g1','Game','game',?1,'t','t')",
                        {game_.string()}));
  }

  void TearDown() override {
    DispatcherTest::TearDown();
    agent::set_model_catalog_address(std::nullopt);
  }

  // Returns while the turn is still running: a turn that needs approval can finish only after the
  // test has answered it. Callers therefore wait for events. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::string start(const std::string& mode) {
    const Answer created = call("create_conversation", R"({"title": ""})");
    EXPECT_TRUE(created.ok) << created.json;
    conversation_ = json::parse(created.json)["id"];
    const Answer started = call(
        "start_turn",
        json{{"request", {{"conversationId", conversation_}, {"content", "整理"}, {"permissionMode", mode}}}}.dump());
    EXPECT_TRUE(started.ok) << started.json;
    return conversation_;
  }
  // The payloads of the agent events named `kind` so far.
  std::vector<json> events(const std::string& kind) {
    // Scans the full record on each call and keeps its order, so index 1 is the second event of
    // that kind.
    std::vector<json> found;
    for (const auto& [name, payload] : app_->events()) {
      if (name == "agent://" + kind) found.push_back(json::parse(payload));
    }
    return found;
  }
  // Polls up to 2000 times with 5 ms pauses, about ten seconds. It returns the first event of the
  // kind in the whole record, not the next new one, so a second "done" has to be awaited by count.
  json wait_for(const std::string& kind) {
    for (int i = 0; i < 2000; ++i) {
      if (auto found = events(kind); !found.empty()) return found.front();
      std::this_thread::sleep_for(5ms);
    }
    // On a timeout the failure lists what did arrive, each payload cut to 300 bytes so that long
    // previews do not bury the sequence.
    std::string seen;
    for (const auto& [name, payload] : app_->events()) seen += name + " " + payload.substr(0, 300) + "\n";
    ADD_FAILURE() << "no event " << kind << "; events:\n" << seen;
    return {};
  }
  // The approval id is made by the program and known only from the event, so the request has to be
  // awaited before it can be answered.
  void approve(const json& request) {
    const Answer answered = call("respond_approval", json{{"conversationId", conversation_},
                                                          {"approvalId", request["payload"]["approvalId"]},
                                                          {"response", {{"approved", true}}}}
                                                         .dump());
    EXPECT_TRUE(answered.ok) << answered.json;
  }
  // Builds the tool's arguments as an object. Callers dump it, because a tool call carries its
  // arguments as text.
  static json plan_call(std::vector<json> operations) {
    return json{{"operations", std::move(operations)}, {"summary", "整理文件"}};
  }
  json mkdir(const fs::path& dst) const { return {{"op", "mkdir"}, {"dst", dst.string()}}; }
  json copy(const fs::path& src, const fs::path& dst) const {
    return {{"op", "copy"}, {"src", src.string()}, {"dst", dst.string()}};
  }

  ChatCompletionsFake fake_;
  fs::path game_;
  fs::path downloads_;
  std::string conversation_;
};

// Three scripted replies serve three requests in push order: the first asks for the plan, the
// second receives its result and asks to apply it, the third receives the outcome and ends the
// turn with text.
TEST_F(HostToolTurns, TheModelPlansThenAppliesWithTheUsersApproval) {
  const json ops = plan_call({mkdir(game_ / "mods"), copy(game_ / "a.txt", game_ / "b.txt")});
  fake_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "plan_1", "plan_file_ops", ops.dump()}}));
  fake_.push(apply_every_plan());
  fake_.push(ChatCompletionsFake::text_reply({"已完成"}));
  start("request_approval");

  const json request = wait_for("approval-request");
  EXPECT_EQ(request["payload"]["title"], "apply_file_ops");
  // The plan already exists at this point, so a missing folder shows that neither planning nor the
  // waiting apply call has touched the disk.
  EXPECT_FALSE(fs::exists(game_ / "mods"));
  approve(request);
  EXPECT_EQ(wait_for("done")["payload"], json({{"status", "done"}}));

  EXPECT_TRUE(fs::is_directory(game_ / "mods"));
  EXPECT_EQ(file_digest(game_ / "b.txt"), file_digest(game_ / "a.txt"));
  // One result comes from planning and one from applying, in that order. The id check below ties
  // the applied plan to the one shown in the approval preview.
  const auto results = events("tool-result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["payload"]["status"], "done");
  EXPECT_EQ(results[1]["payload"]["result"]["id"], request["payload"]["preview"]["id"]);
  EXPECT_EQ(fake_.chat_requests().size(), 3u);
}

TEST_F(HostToolTurns, AutoApproveRunsAGameFolderPlanButAsksForACopyFromDownloads) {
  const json inside = plan_call({mkdir(game_ / "mods"), copy(game_ / "a.txt", game_ / "b.txt")});
  const json from_downloads = plan_call({copy(downloads_ / "mod.esp", game_ / "mod.esp")});
  // Both plans are asked for in one reply, so the next request carries two results and
  // apply_every_plan answers with two apply calls, the game folder's first.
  fake_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "plan_1", "plan_file_ops", inside.dump()},
                                                    ToolCallPiece{1, "plan_2", "plan_file_ops", from_downloads.dump()}}));
  fake_.push(apply_every_plan());
  fake_.push(ChatCompletionsFake::text_reply({"已完成"}));
  start("auto_approve");

  // This wait also orders the checks: the request belongs to the second apply call, so the first
  // one's copy can be examined without polling for it.
  const json request = wait_for("approval-request");
  // The first apply (class 1) already ran without asking; the second (class 2) waits.
  EXPECT_EQ(file_digest(game_ / "b.txt"), file_digest(game_ / "a.txt"));
  EXPECT_FALSE(fs::exists(game_ / "mod.esp"));
  // The game folder plan has two operations and the downloads plan one, so a single entry
  // identifies which plan is being asked about.
  EXPECT_EQ(request["payload"]["preview"]["entries"].size(), 1u);
  approve(request);
  wait_for("done");
  EXPECT_EQ(file_digest(game_ / "mod.esp"), file_digest(downloads_ / "mod.esp"));
  EXPECT_EQ(events("approval-request").size(), 1u);
}

// The questionnaire through the dispatcher: the page answers the model's question with a list
// (one entry per question), and the model is sent that answer as the tool's result.
TEST_F(HostToolTurns, AnAskUserCallIsAnsweredWithOneEntryPerQuestion) {
  // json::array states the one-question list outright instead of leaving its type to be deduced
  // from nested braces.
  const json questions = {{"questions", json::array({{{"question", "装哪个版本？"}, {"options", {"1.0", "2.0"}}}})}};
  fake_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "ask_1", "ask_user", questions.dump()}}));
  fake_.push(ChatCompletionsFake::text_reply({"好的"}));
  start("request_approval");

  const json request = wait_for("approval-request");
  EXPECT_EQ(request["payload"]["title"], "ask_user");
  // The answer travels as a string that itself holds a JSON list. The padded entry " 2.0 " comes
  // back below as "2.0", so the surrounding spaces are dropped on the way.
  const Answer answered = call("respond_approval", json{{"conversationId", conversation_},
                                                        {"approvalId", request["payload"]["approvalId"]},
                                                        {"response", {{"approved", true}, {"answer", R"([" 2.0 "])"}}}}
                                                       .dump());
  ASSERT_TRUE(answered.ok) << answered.json;
  EXPECT_EQ(answered.json, "null");
  EXPECT_EQ(wait_for("done")["payload"], json({{"status", "done"}}));

  const auto results = events("tool-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["payload"]["result"], json({{"answer", json::array({"2.0"})}}));
  const auto requests = fake_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The newest message of the second request is the tool result, so the model reads the same value
  // the page was shown in the event.
  const json last = json::parse(requests[1].body)["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(json::parse(last["content"].get<std::string>()), json({{"answer", json::array({"2.0"})}}));
}

// The started program asks the model catalog for the turn's model: with the small window the
// catalog gives, the second turn folds the first exchange into a summary before its request is
// sent, without waiting for the service to refuse it as too long.
TEST_F(HostToolTurns, TheCatalogsContextWindowFoldsTheHistoryBeforeTheModelRefuses) {
  // The entry repeats the two values SetUp stored, the base URL and the model "m", and gives that
  // model a context of 400.
  const json catalog = {{"local", {{"api", fake_.base_url()}, {"models", {{"m", {{"limit", {{"context", 400}}}}}}}}}};
  fake_.serve_document("/llm-metadata/api/all.json", ChatCompletionsFake::plain_json_reply(catalog.dump()));
  fake_.push(ChatCompletionsFake::text_reply({"FIRST-ANSWER"}));
  start("request_approval");
  ASSERT_EQ(wait_for("done")["payload"], json({{"status", "done"}}));
  // Taken as a baseline, so the later checks count only the requests of the second turn.
  const std::size_t first_turn_requests = fake_.chat_requests().size();

  // Order matters: the summary is requested before the turn's own request, so its reply has to be
  // first in the queue.
  fake_.push(ChatCompletionsFake::text_reply({"SUMMARY-W"}));
  fake_.push(ChatCompletionsFake::text_reply({"ok"}));
  const Answer again = call("start_turn",
                            json{{"request", {{"conversationId", conversation_}, {"content", "继续"}}}}.dump());
  ASSERT_TRUE(again.ok) << again.json;
  // wait_for would return the first turn's "done" at once, so this loop waits until there are two.
  for (int i = 0; i < 2000 && events("done").size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(events("done").size(), 2u);
  EXPECT_EQ(events("done")[1]["payload"], json({{"status", "done"}}));

  const auto requests = fake_.chat_requests();
  ASSERT_EQ(requests.size(), first_turn_requests + 2);
  EXPECT_FALSE(json::parse(requests[first_turn_requests].body).contains("tools"));  // the summary request
  const json last = json::parse(requests.back().body);
  std::string sent;
  // Content may be something other than a string; dumping it then keeps the search below from
  // throwing on its type.
  for (const auto& message : last["messages"]) {
    sent += (message["content"].is_string() ? message["content"].get<std::string>() : message["content"].dump()) + "\n";
  }
  // The three searches together show the fold: the summary is present, the old answer is gone, and
  // the new message is still sent word for word.
  EXPECT_NE(sent.find("SUMMARY-W"), std::string::npos);
  EXPECT_EQ(sent.find("FIRST-ANSWER"), std::string::npos);
  EXPECT_NE(sent.find("继续"), std::string::npos);
  // Shows that the catalog document was really fetched. The test sets a lower bound and leaves
  // open how often it is read.
  std::size_t catalog_gets = 0;
  for (const auto& request : fake_.requests()) catalog_gets += request.path == "/llm-metadata/api/all.json" ? 1 : 0;
  EXPECT_GE(catalog_gets, 1u);
}

}  // namespace
}  // namespace vlm::app
