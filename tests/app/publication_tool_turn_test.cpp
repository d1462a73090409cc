// The agent's publish_plugin tool in real turns, through the dispatcher over a real start-up: the
// model (the chat-completions fake) calls the tool and writes the listing when the preview asks
// for it, the page answers the approval request by permission mode, and the maker platform fake
// over HTTPS answers the publication. What the tool did is read from the rows of manager.db and
// from the platform's call log.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>

#include "manager_publication_replies.hpp"
#include "agent/publication_tool/publication_tool.hpp"
#include "command_answers.hpp"
#include "core/json/value.hpp"
#include "fakes/maker_platform_fake.hpp"
#include "game_tools_fixture.hpp"
#include "model/manager_publication/store.hpp"
#include "model/manager_publication_auto/services.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::MakerPlatformFake;
using vlm::testing::read_file;
using vlm::testing::ScriptedReply;

// Runs publish_plugin against two fakes at once, the model and the maker platform, and checks what
// is stored and sent at each step. A turn goes from the model's call through a preview, which
// reads the platform and has the model write the listing, to an approval and then to the
// publication. The tests break in between these steps by changing the key, the package, the
// approval or the connection, then look at the record's state and the number of publish calls. The
// platform's answer to a publish must be set before the approval is given, or before the turn
// starts where nothing is asked. Drafts and installs are prepared through the page's commands, so
// they use up no model replies.
const fs::path kDemo = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";
// Stored in the app and given to the platform fake, so both sides agree on it. One refusal case
// also writes it into a skill text.
const std::string kKey = "mk_live_agent_0123456789abcdef";
const std::string& kTitle = kDemoListingTitle;
// The single text for every bad combination of arguments, whether a key is missing, doubled,
// blank, unknown or of the wrong type.
const std::string kArgsRefusal = "无效输入: 请只提供 draft_id 或 slug 中的一项";
// Shared by the cases in which the stored record or the package no longer equals what was
// approved.
const std::string kChanged = "冲突: 插件发布记录、批准或原始文件已更改，请重新检查";

class PublicationToolTurns : public GameToolTurns {
 protected:
  // The base set-up comes first because store_key needs the running app. The empty plug-in page is
  // the default answer, so a draft counts as a first publication unless a test replaces it.
  void SetUp() override {
    GameToolTurns::SetUp();
    store_key(kKey);
    platform_.answer("list_my_manager_plugins", page(json::array()).dump());
  }
  // The listing's time limit is set through a free function and outlives the fixture object; left
  // in place, it would also cut short the previews of later tests in this process.
  void TearDown() override {
    manager_publication::set_intro_time_limit_for_tests(std::nullopt);
    GameToolTurns::TearDown();
  }

  // An empty text leaves the app without a key, which the NoKeyStored case relies on.
  void store_key(const std::string& key) { store_platform_api_key(*app_, key); }
  json ok(const std::string& command, const json& args) { return expect_answer(*app_, command, args); }
  // A committed demo draft, written and applied through the page's commands; its id.
  std::string committed_draft(const std::string& skill = read_file(kDemo / "SKILL.md")) {
    // The page's command takes camelCase keys, unlike the agent tool. As no agent turn runs here,
    // tests can count approval requests from zero after it.
    const json written = ok(
        "write_plugin_draft",
        {{"slug", "demo-game"}, {"adapterJson", read_file(kDemo / "adapter.json")}, {"skillMarkdown", skill}});
    ok("apply_plan", {{"planId", written["plan"]["id"]}});
    return written["draft"]["id"].get<std::string>();
  }
  // The draft installed as the package of its slug.
  void install(const std::string& draft_id) {
    // Like the draft, the install is first planned and then applied by its plan id, without an
    // agent approval.
    const json planned = ok("install_plugin", {{"draftId", draft_id}});
    ok("apply_plan", {{"planId", planned["plan"]["id"]}});
  }
  // The file inside the draft's own folder, for tests that change it behind the app's back.
  fs::path draft_skill(const std::string& draft_id) {
    return state().roots.data_root / "staging" / "plugin-drafts" / draft_id / "demo-game" / "SKILL.md";
  }

  // The model of these turns, whatever order its requests come in: a request without tools asks
  // for the listing, one that carries a tool result gets the closing text, any other the call.
  void script_model(const json& arguments, ScriptedReply intro = ChatCompletionsFake::text_reply({listing_reply()})) {
    {
      // The fake reads this object while it answers requests, so the values are replaced together
      // under the lock.
      std::lock_guard lock(model_->mutex);
      model_->arguments = arguments;
      model_->intro = std::move(intro);
      // Every scripted turn gets its own id, so a second publish in the same conversation does not
      // repeat the id of a call already in its history.
      model_->call_id = "call_" + std::to_string(++calls_);
    }
    // A complete turn needs three replies: the call, the listing and the closing text. A turn
    // refused early uses fewer; the entries left over do no harm, since they read the shared model
    // when they answer and so follow the latest script.
    for (int i = 0; i < 3; ++i) {
      ScriptedReply entry;
      // Captures the shared pointer by value rather than the fixture, so the reply's data lives as
      // long as the reply itself.
      entry.respond = [model = model_](const vlm::testing::RecordedRequest& request) {
        const json body = json::parse(request.body);
        std::lock_guard lock(model->mutex);
        // Has to be tested first: the request for the listing carries no tools, and answering it
        // with a tool call would leave the preview without its text.
        if (!body.contains("tools")) return model->intro;
        // Looks at the last message only. In a second turn the history still holds the first
        // turn's tool result, but the last message is the new user text, so the call is made
        // again.
        if (body["messages"].back()["role"] == "tool") return ChatCompletionsFake::text_reply({"好"});
        return ChatCompletionsFake::tool_calls_reply(
            {vlm::testing::ToolCallPiece{0, model->call_id, "publish_plugin", model->arguments.dump()}});
      };
      fake_.push(std::move(entry));
    }
  }
  // A turn whose model calls publish_plugin with `arguments`; the turn's id.
  std::string start_publish(const json& arguments, const std::string& mode = "request_approval",
                            ScriptedReply intro = ChatCompletionsFake::text_reply({listing_reply()})) {
    // A second start_publish in one test continues the same conversation.
    if (conversation_.empty()) conversation();
    // Scripted before the turn starts, because the model may be asked as soon as start_turn is
    // answered.
    script_model(arguments, std::move(intro));
    const Answer started = call(
        "start_turn",
        json{{"request", {{"conversationId", conversation_}, {"content", "发布"}, {"permissionMode", mode}}}}.dump());
    EXPECT_TRUE(started.ok) << started.json;
    // The caller needs this id to cancel the turn; after a failed start it is empty and the
    // failure is already reported.
    return started.ok ? json::parse(started.json).get<std::string>() : std::string();
  }
  // The record a publish_plugin call asks the user to approve.
  json approval_record() {
    // Keeps the whole request in pending_, since answer() needs it, and returns only the preview,
    // which is the publication record itself.
    const json request = approval();
    pending_ = request;
    return request["preview"];
  }

  // The columns that decide an outcome. The digest and the remote plug-in are optional because
  // both are NULL until an approval or a receipt fills them.
  struct Row {
    std::string state;
    std::optional<std::string> approved_digest;
    std::optional<std::string> remote_json;
  };
  Row row(const std::string& id) {
    // Holds the database lock for this one query only, so it must not be called while the test
    // itself holds the lock.
    auto locked = state().db.lock();
    auto found = locked->query_optional(
        "SELECT state,approved_digest,remote_json FROM manager_publications WHERE id=?1", {id},
        [](const db::Row& r) -> Result<Row> {
          return Row{*r.get<std::string>(0), *r.get<std::optional<std::string>>(1), *r.get<std::optional<std::string>>(2)};
        });
    EXPECT_TRUE(found && *found) << id;
    // Two levels are unwrapped, the query's result and the optional row. A missing row gives an
    // empty Row after the failure above, so comparisons in the test still run.
    return found && *found ? **found : Row{};
  }
  std::int64_t publications() { return count("SELECT COUNT(*) FROM manager_publications"); }
  // The names in the order in which the platform was called, so tests can check the sequence as
  // well as the number.
  std::vector<std::string> tools_called() {
    std::vector<std::string> out;
    for (const auto& c : platform_.calls()) out.push_back(c.tool);
    return out;
  }
  std::size_t publish_calls() {
    std::size_t n = 0;
    // The prefix covers both publish_manager_plugin and publish_manager_plugin_release, so a first
    // publication and a later release are counted alike.
    for (const auto& tool : tools_called()) n += tool.starts_with("publish_manager_plugin") ? 1 : 0;
    return n;
  }
  // The receipt of a publish whose plug-in is exactly what `record` sends.
  static json receipt_for(const json& record, std::int64_t id, std::int64_t release) {
    // Version and tags are copied from the record, so the receipt agrees with what was approved;
    // only the two ids are chosen by the test.
    return json{{"plugin", plugin(id, release, record["preview"]["version"], record["preview"]["tags"])}};
  }
  // For executing the tool directly with a hand-made approval, outside a turn.
  agent::ToolContext agent_context() {
    return agent::ToolContext{.caller = agent::ToolCaller::Agent, .caller_id = conversation_};
  }

  // What the scripted replies read when a request arrives. The mutex guards all the other members,
  // as the fake and the test use them at the same time.
  struct Model {
    std::mutex mutex;
    json arguments;
    ScriptedReply intro;
    std::string call_id;
  };
  std::shared_ptr<Model> model_ = std::make_shared<Model>();
  MakerPlatformFake platform_{kKey};
  // The approval request now waiting for an answer; each approval_record() replaces it, so
  // answer(pending_) concerns the latest one.
  json pending_;
};

TEST_F(PublicationToolTurns, TheModelIsOfferedPublishPluginWithItsSchemaKeysInSortedOrder) {
  // The call is refused for its empty arguments, but by then the request with the tool list has
  // been recorded, which is all this test needs.
  start_publish(json::object());
  EXPECT_EQ(error_of(result()), kArgsRefusal);

  const auto requests = fake_.chat_requests();
  ASSERT_FALSE(requests.empty());
  // The schema as it went over the wire, not as a parser would re-order it.
  const std::string& body = requests[0].body;
  EXPECT_NE(body.find(R"("parameters":{"additionalProperties":false,"oneOf":[{"required":["draft_id"]},)"
                      R"({"required":["slug"]}],"properties":{"draft_id":{"minLength":1,"type":"string"},)"
                      R"("slug":{"minLength":1,"type":"string"}},"type":"object"})"),
            std::string::npos);
  std::map<std::string, json> offered;
  const json request = json::parse(body);
  for (const auto& tool : request["tools"]) offered[tool["function"]["name"]] = tool["function"];
  ASSERT_TRUE(offered.contains("publish_plugin"));
  EXPECT_EQ(offered["publish_plugin"]["description"],
            "准备发布到 Marrowick。只提供 draft_id 或 slug 中的一项；管理器核对自动生成的发布信息和完整文件原文，"
            "并按当前权限模式提交。");

  const auto publish = tool("publish_plugin");
  // The effect number that an approval must also carry: the hand-made previews further down pass 5
  // to be accepted and 2 to be refused.
  EXPECT_EQ(publish->definition().effect, 5);
  EXPECT_EQ(publish->mcp_definition().parameters, publish->definition().parameters);
  EXPECT_EQ(publish->mcp_definition().description, publish->definition().description);
  // The local MCP server does not offer it to outside hosts.
  const auto* runtime = app_->try_state<agent::AgentRuntime>();
  for (const auto& exported : agent::list_exported_tool_schemas(*runtime->tool_registry)) {
    // The quotes are part of the search text, so only the exact name counts and not a longer one
    // that contains it.
    EXPECT_EQ(exported.dump().find("\"publish_plugin\""), std::string::npos);
  }
  // A second registration is refused and leaves the registry as it was.
  const std::size_t registered = runtime->tool_registry->tools.size();
  auto again = agent::register_publication_tool(*runtime->tool_registry, {.tx = transaction_context(state())});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
  // The size is compared with the count taken before, so a refusal that had already added its tool
  // would show.
  EXPECT_EQ(runtime->tool_registry->tools.size(), registered);
}

TEST_F(PublicationToolTurns, APreviewStoresAnIntendedRecordAndOnlyTheApprovedRecordIsPublishedOnce) {
  const std::string draft = committed_draft();
  start_publish({{"draft_id", draft}});
  // Returns once the preview is finished, with the listing written and the record stored, while
  // the turn still waits for the user.
  const json record = approval_record();
  const std::string id = record["id"];
  const std::string digest = record["preview"]["digest"];
  EXPECT_TRUE(std::regex_match(id, std::regex("manager_publish_[0-9a-f]{32}"))) << id;
  EXPECT_EQ(record["state"], "intended");
  EXPECT_TRUE(record["approvedDigest"].is_null());
  EXPECT_EQ(record["preview"]["source"]["draftId"], draft);
  EXPECT_EQ(record["preview"]["target"], json({{"kind", "first"}}));
  EXPECT_EQ(record["preview"]["listing"]["title"], kTitle);
  // What the user is shown is the stored record itself.
  EXPECT_EQ(row(id).state, "intended");
  EXPECT_EQ(row(id).approved_digest, std::nullopt);
  // The page's own command gives back the same object, so the agent and the page show one record.
  EXPECT_EQ(ok("get_manager_publication", {{"id", id}}), record);
  // The preview only read the platform.
  EXPECT_EQ(tools_called(), std::vector<std::string>{"list_my_manager_plugins"});

  // Rejected: nothing is sent and the record stays for a later preview of the same content.
  answer(pending_, false);
  const json rejected = result();
  EXPECT_EQ(rejected["status"], "error");
  EXPECT_EQ(row(id).state, "intended");
  EXPECT_EQ(publish_calls(), 0u);

  // Asked again: the same record and digest; approved, it is sent once.
  start_publish({{"draft_id", draft}});
  const json again = approval_record();
  // The second preview finds the first one's record by its unchanged content. With the same id and
  // digest, and one row in the table, the rejection has left no duplicate behind.
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["preview"]["digest"], digest);
  EXPECT_EQ(publications(), 1);
  // The receipt is built from the first record, which is correct here because the second carries
  // the same digest.
  platform_.answer("publish_manager_plugin", receipt_for(record, 11, 21).dump());
  answer(pending_, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();
  // Compared as a whole: the model gets the plug-in, the digest, the id, the state and the target,
  // but not the files' texts.
  EXPECT_EQ(done["result"], (json{{"plugin", plugin(11, 21, record["preview"]["version"], record["preview"]["tags"])},
                                  {"previewDigest", digest},
                                  {"publicationId", id},
                                  {"state", "completed"},
                                  {"target", {{"kind", "first"}}}}));
  EXPECT_EQ(row(id).state, "completed");
  // The approved digest is stored only now; after the first preview it was still NULL.
  EXPECT_EQ(row(id).approved_digest, digest);
  ASSERT_TRUE(row(id).remote_json);
  EXPECT_EQ(json::parse(*row(id).remote_json)["id"], 11);
  // Each of the two previews lists the plug-ins once, and the approved call lists them once more
  // just before it publishes. That last check is what catches a change on the platform since the
  // preview.
  EXPECT_EQ(tools_called(), (std::vector<std::string>{"list_my_manager_plugins", "list_my_manager_plugins",
                                                      "list_my_manager_plugins", "publish_manager_plugin"}));
  const json sent = json::parse(platform_.calls().back().arguments_json);
  // The exact arguments of a first publication: the two texts shown to the user, in the order
  // adapter and skill, and the tags. There is no plug-in id yet.
  EXPECT_EQ(sent, (json{{"adapter", record["preview"]["files"][0]["text"]},
                        {"skill", record["preview"]["files"][1]["text"]},
                        {"tags", record["preview"]["tags"]}}));
}

TEST_F(PublicationToolTurns, AnOwnedPluginIsPublishedAsItsNextRelease) {
  // An owned plug-in with id 7, release 70 and version 1.4.0, listed for the same game as the
  // draft.
  platform_.answer("list_my_manager_plugins", page(json::array({plugin(7, 70, "1.4.0", {"Demo Game"})})).dump());
  start_publish({{"draft_id", committed_draft()}});
  const json record = approval_record();
  EXPECT_EQ(record["preview"]["target"], json({{"kind", "release"}, {"pluginId", 7}}));
  // The draft itself says 1.0.0, which is below the published 1.4.0, so the preview raises it to
  // the next patch number, 1.4.1.
  EXPECT_EQ(record["preview"]["version"], "1.4.1");
  EXPECT_EQ(record["preview"]["remoteVersion"], "1.4.0");

  // A release goes to a different platform tool than a first publication, so the receipt is set
  // for that one.
  platform_.answer("publish_manager_plugin_release", receipt_for(record, 7, 71).dump());
  answer(pending_, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"]["state"], "completed");
  EXPECT_EQ(done["result"]["target"], json({{"kind", "release"}, {"pluginId", 7}}));
  EXPECT_EQ(done["result"]["plugin"]["releaseId"], 71);
  EXPECT_EQ(publish_calls(), 1u);
  EXPECT_EQ(tools_called().back(), "publish_manager_plugin_release");
  const json sent = json::parse(platform_.calls().back().arguments_json);
  EXPECT_EQ(sent["plugin_id"], 7);
  // The raised version must be in the adapter text that is sent, not just in the record; otherwise
  // the platform would receive the draft's old number.
  EXPECT_NE(sent["adapter"].get<std::string>().find("\"1.4.1\""), std::string::npos);
}

struct ModeCase {
  std::string label;
  std::string mode;
  // Whether an approval request is expected before the publication.
  bool asks;
};
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.label; }

class PublicationPermissionMode : public PublicationToolTurns, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(PublicationPermissionMode, AsksUnlessTheConversationTrustsFully) {
  start_publish({{"draft_id", committed_draft()}}, GetParam().mode);
  // The receipt can be set after the preview here, since the call waits for the answer. It is
  // built from the record, so nothing has to be written out by hand.
  if (GetParam().asks) {
    const json record = approval_record();
    platform_.answer("publish_manager_plugin", receipt_for(record, 11, 21).dump());
    answer(pending_, true);
  } else {
    // Sent without a question: the receipt must already be there when the call runs.
    platform_.answer("publish_manager_plugin",
                     json{{"plugin", plugin(11, 21, "1.0.0", {"Demo Game", "pak", "模组"})}}.dump());
  }
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"]["state"], "completed");
  // Exactly one question or none: a mode that asked twice would fail here as well.
  EXPECT_EQ(events_named("approval-request"), GetParam().asks ? 1u : 0u);
  EXPECT_EQ(publish_calls(), 1u);
  EXPECT_EQ(row(done["result"]["publicationId"]).state, "completed");
}

// auto_approve still asks, since publishing is not among the things it lets through. Only
// full_trust sends without a question.
INSTANTIATE_TEST_SUITE_P(Modes, PublicationPermissionMode,
                         ::testing::Values(ModeCase{"RequestApproval", "request_approval", true},
                                           ModeCase{"AutoApprove", "auto_approve", true},
                                           ModeCase{"FullTrust", "full_trust", false}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.label; });

// The arguments are raw JSON so that a case can hold shapes the tool must refuse, such as a number
// or an unknown key.
struct ArgumentCase {
  std::string label;
  json arguments;
};
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.label; }

class PublishArgumentRefusal : public PublicationToolTurns, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(PublishArgumentRefusal, IsOneInvalidTextBeforeAnythingIsRead) {
  // With a draft in place, the missing record and the silent platform below are due to the
  // argument check and not to an empty data root.
  committed_draft();
  start_publish(GetParam().arguments);
  const json done = result();
  EXPECT_EQ(done["status"], "error") << done.dump();
  EXPECT_EQ(error_of(done), kArgsRefusal);
  EXPECT_EQ(events_named("approval-request"), 0u);
  EXPECT_EQ(publications(), 0);
  // Not even the list of owned plug-ins was read, so the arguments are checked before any request
  // goes out.
  EXPECT_TRUE(platform_.calls().empty());
}

// Null counts as absent, so two nulls equal no argument at all. Blank text is refused, be it ASCII
// spaces or U+3000, and an empty draft_id is not skipped in favour of the slug beside it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, PublishArgumentRefusal,
    ::testing::Values(ArgumentCase{"Neither", json::object()},
                      ArgumentCase{"BothKeys",
                                   {{"draft_id", "draft_00000000000000000000000000000000"}, {"slug", "demo-game"}}},
                      ArgumentCase{"AnEmptyDraftIdBesideASlug", {{"draft_id", ""}, {"slug", "demo-game"}}},
                      ArgumentCase{"ASlugOfSpaces", {{"slug", "   "}}},
                      ArgumentCase{"ADraftIdOfIdeographicSpace", {{"draft_id", "\u3000"}}},
                      ArgumentCase{"BothNull", {{"draft_id", nullptr}, {"slug", nullptr}}},
                      ArgumentCase{"AThirdKey", {{"draft_id", "draft_00000000000000000000000000000000"}, {"force", true}}},
                      ArgumentCase{"ACamelCaseKey", {{"draftId", "draft_00000000000000000000000000000000"}}},
                      ArgumentCase{"ASlugAsNumber", {{"slug", 7}}}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.label; });

TEST(PublishArgs, HandsTheGivenTextOnUntrimmedAndTakesNullAsAbsent) {
  // Blank text is refused, but text with spaces around it is handed on as given: "  demo-game "
  // comes out with its three spaces, so whoever uses the slug must deal with them.
  auto spaced = agent::read_publish_args({{"slug", "  demo-game "}});
  ASSERT_TRUE(spaced) << spaced.error().debug();
  EXPECT_EQ(*spaced, (agent::PublishArgs{std::nullopt, "  demo-game "}));
  // A null draft_id beside a slug does not count as giving both.
  auto slug_only = agent::read_publish_args({{"draft_id", nullptr}, {"slug", "abc"}});
  ASSERT_TRUE(slug_only) << slug_only.error().debug();
  EXPECT_EQ(*slug_only, (agent::PublishArgs{std::nullopt, "abc"}));
  auto draft = agent::read_publish_args({{"draft_id", "draft_1"}});
  ASSERT_TRUE(draft) << draft.error().debug();
  EXPECT_EQ(*draft, (agent::PublishArgs{"draft_1", std::nullopt}));
}

// Previews that end before any record is written or anything is asked.
struct PreviewRefusalCase {
  std::string label;
  std::string error;
  // Each flag switches on one disturbance and all are off by default, so a case names only the one
  // it needs.
  bool key_in_skill = false;
  bool no_key = false;
  bool silent_model = false;
};
void PrintTo(const PreviewRefusalCase& c, std::ostream* out) { *out << c.label; }

class PublishPreviewRefusal : public PublicationToolTurns, public ::testing::WithParamInterface<PreviewRefusalCase> {};

TEST_P(PublishPreviewRefusal, WritesNoRecordAndSendsNothing) {
  const auto& refusal = GetParam();
  // The key is placed in the skill text itself, where it would be published along with the package
  // if the preview did not look for it.
  const std::string skill = read_file(kDemo / "SKILL.md") + (refusal.key_in_skill ? "\nToken: " + kKey + "\n" : "");
  const std::string draft = committed_draft(skill);
  // Removed only after the draft is committed, so the preview is the step that misses it.
  if (refusal.no_key) store_key("");
  ScriptedReply intro = ChatCompletionsFake::text_reply({listing_reply()});
  if (refusal.silent_model) {
    // The limit of 400 ms runs out long before the 20 seconds of silence, so the error comes from
    // the limit and the test stays short.
    manager_publication::set_intro_time_limit_for_tests(std::chrono::milliseconds(400));
    intro.silence = std::chrono::seconds(20);
  }
  start_publish({{"draft_id", draft}}, "request_approval", intro);
  const json done = result();
  EXPECT_EQ(done["status"], "error") << done.dump();
  EXPECT_EQ(error_of(done), refusal.error);
  EXPECT_EQ(events_named("approval-request"), 0u);
  // Each of these conditions must stop the preview before it stores a record; one written too
  // early would remain as an intended publication.
  EXPECT_EQ(publications(), 0);
  EXPECT_EQ(publish_calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Conditions, PublishPreviewRefusal,
                         ::testing::Values(PreviewRefusalCase{.label = "NoKeyStored",
                                                              .error = "权限被拒绝: 请先在设置中配置 Marrowick API Key",
                                                              .no_key = true},
                                           PreviewRefusalCase{.label = "TheKeyInsideTheDraft",
                                                              .error = "权限被拒绝: 插件发布预览包含 Marrowick凭据",
                                                              .key_in_skill = true},
                                           PreviewRefusalCase{.label = "ASilentModel",
                                                              .error = "生成发布介绍超时，请检查模型连接后重试",
                                                              .silent_model = true}),
                         [](const ::testing::TestParamInfo<PreviewRefusalCase>& info) { return info.param.label; });

TEST_F(PublicationToolTurns, AKeyReplacedAfterThePreviewStopsTheApprovedCallBeforeAnythingIsSent) {
  start_publish({{"draft_id", committed_draft()}});
  const json record = approval_record();
  // Replaced while the approval is open, so the user agreed to a publication under the first key
  // and not under this one.
  store_key("mk_live_another_key_9876543210");
  answer(pending_, true);
  const json done = result();
  EXPECT_EQ(done["status"], "error");
  EXPECT_EQ(error_of(done), "冲突: Marrowick发布凭据已更改，请重新预览");
  // The record goes back to nothing worse than intended: the refusal came before the call was
  // marked as being sent.
  EXPECT_EQ(row(record["id"]).state, "intended");
  EXPECT_EQ(publish_calls(), 0u);
  EXPECT_EQ(publications(), 1);
}

// The package changes while the approval waits: by hand on disk, or by a new install of the
// same slug. Either way the approved record is not what would be sent.
struct SourceChangeCase {
  std::string label;
  // Chooses both the source that is published, by slug or by draft id, and the way it is changed.
  bool installed;
  std::string error;
};
void PrintTo(const SourceChangeCase& c, std::ostream* out) { *out << c.label; }

class PublicationSourceChange : public PublicationToolTurns, public ::testing::WithParamInterface<SourceChangeCase> {};

TEST_P(PublicationSourceChange, StopsTheApprovedCallBeforeAnythingIsSent) {
  const std::string skill = read_file(kDemo / "SKILL.md");
  const std::string draft = committed_draft();
  if (GetParam().installed) install(draft);
  start_publish(GetParam().installed ? json{{"slug", "demo-game"}} : json{{"draft_id", draft}});
  const json record = approval_record();
  EXPECT_EQ(record["preview"]["source"]["kind"], GetParam().installed ? "installed" : "draft");
  if (GetParam().installed) {
    // A second draft with another skill text is installed over the first package. The slug stays
    // the same and the new package is valid in itself.
    install(committed_draft(skill + "\nEdited.\n"));
  } else {
    // Written straight to disk, so the draft no longer has the content it was committed with.
    vlm::testing::write_file(draft_skill(draft), skill + "\nEdited.\n");
  }
  answer(pending_, true);
  const json done = result();
  EXPECT_EQ(done["status"], "error");
  // The two errors differ because the checks differ: an edited draft fails its own validity check,
  // while the reinstalled package is valid but no longer equals the approved record.
  EXPECT_EQ(error_of(done), GetParam().error);
  EXPECT_EQ(row(record["id"]).state, "intended");
  EXPECT_EQ(publish_calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Changes, PublicationSourceChange,
                         ::testing::Values(SourceChangeCase{"ADraftFileEditedOnDisk", false,
                                                            "权限被拒绝: Only a valid committed draft can be published"},
                                           SourceChangeCase{"AnInstalledPackageReinstalledWithAnotherSkill", true,
                                                            kChanged}),
                         [](const ::testing::TestParamInfo<SourceChangeCase>& info) { return info.param.label; });

TEST_F(PublicationToolTurns, AnApprovedCallExecutedAgainSendsNothing) {
  const std::string draft = committed_draft();
  start_publish({{"draft_id", draft}});
  const json record = approval_record();
  platform_.answer("publish_manager_plugin", receipt_for(record, 11, 21).dump());
  answer(pending_, true);
  // The first run has to finish completely, so that what follows is a repeat and not a race with
  // the turn.
  ASSERT_EQ(result()["status"], "done");
  ASSERT_EQ(publish_calls(), 1u);

  // The approval rebuilt by hand: the record as payload, the publishing effect 5 and no plan id.
  const agent::ToolPreview approved{record, 5, std::nullopt};
  auto twice = tool("publish_plugin")->execute(agent_context(), {{"draft_id", draft}}, approved);
  ASSERT_FALSE(twice);
  // The record is completed by now and carries a digest, so it differs from the approved payload,
  // and the repeat ends as a conflict before the platform is asked to publish.
  EXPECT_EQ(twice.error().display(), kChanged);
  EXPECT_EQ(publish_calls(), 1u);
  EXPECT_EQ(row(record["id"]).state, "completed");
}

TEST_F(PublicationToolTurns, AnotherToolsApprovalIsRefusedBeforeTheRecordIsRead) {
  start_publish({{"draft_id", committed_draft()}});
  const json record = approval_record();
  const auto publish = tool("publish_plugin");
  // Each approval has one thing wrong while its payload is a real record: the first has another
  // effect number, the second carries a file transaction's plan id, which a publication does not
  // have.
  for (const auto& other : {agent::ToolPreview{record, 2, std::nullopt},
                            agent::ToolPreview{record, 5, "txn_00000000-0000-4000-8000-000000000000"}}) {
    // The empty arguments do not matter: the error is about the kind of approval and not
    // kArgsRefusal.
    auto refused = publish->execute(agent_context(), json::object(), other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "权限被拒绝: 发布审批类型不匹配");
  }
  // Not even approved: the stored record was not touched.
  EXPECT_EQ(row(record["id"]).approved_digest, std::nullopt);
  // A payload that is no publication record at all.
  auto unreadable = publish->execute(agent_context(), json::object(), agent::ToolPreview{{{"id", 1}}, 5, std::nullopt});
  ASSERT_FALSE(unreadable);
  // Here the effect and the missing plan id are right, so the refusal comes from reading the
  // payload as a record.
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::Json);
  EXPECT_EQ(publish_calls(), 0u);
  // The turn from the start of the test is still waiting; it is answered and its result collected
  // so that it ends before the fixture is taken down.
  answer(pending_, false);
  result();
}

// The reply to the publish request breaks off; the read-back that follows finds nothing, or finds
// exactly what was sent.
struct CutReplyCase {
  std::string label;
  bool found_by_read_back;
};
void PrintTo(const CutReplyCase& c, std::ostream* out) { *out << c.label; }

class PublicationCutReply : public PublicationToolTurns, public ::testing::WithParamInterface<CutReplyCase> {};

TEST_P(PublicationCutReply, IsAnOpenOutcomeNeverSentAgain) {
  start_publish({{"draft_id", committed_draft()}});
  const json record = approval_record();
  if (GetParam().found_by_read_back) {
    // Built from the record's version and tags, so it can be recognised as the plug-in that was
    // sent; only the ids 12 and 22 are new.
    const json mine = plugin(12, 22, record["preview"]["version"], record["preview"]["tags"]);
    // The check before the publish sees no plug-in; the read-back after it sees the sent one.
    platform_.answer_in_turn("list_my_manager_plugins", {page(json::array()).dump(), page(json::array({mine})).dump()});
    // The list shows no file texts, so the read-back needs this second call to compare adapter and
    // skill with what was sent.
    platform_.answer("get_my_manager_plugin_texts", json{{"adapter", record["preview"]["files"][0]["text"]},
                                                         {"skill", record["preview"]["files"][1]["text"]},
                                                         {"tags", record["preview"]["tags"]}}
                                                        .dump());
  }
  // The platform has received the request, but its reply is cut off, so the app cannot tell from
  // the reply whether the publication took place.
  platform_.script("publish_manager_plugin", R"({"cut":true})");
  answer(pending_, true);
  const json done = result();
  // An open outcome is reported as a finished call with its state in the result. As an error it
  // would invite the model to publish again.
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"]["publicationId"], record["id"]);
  if (GetParam().found_by_read_back) {
    EXPECT_EQ(done["result"]["state"], "completed");
    EXPECT_EQ(done["result"]["plugin"]["id"], 12);
    EXPECT_EQ(row(record["id"]).state, "completed");
  } else {
    // Finding nothing does not prove that the publication failed, so the state is unknown and no
    // plug-in is recorded.
    EXPECT_EQ(done["result"]["state"], "unknown");
    EXPECT_TRUE(done["result"]["plugin"].is_null());
    EXPECT_EQ(row(record["id"]).state, "unknown");
    EXPECT_EQ(row(record["id"]).remote_json, std::nullopt);
  }
  // One call in both cases: the doubt is settled by reading, not by sending a second time.
  EXPECT_EQ(publish_calls(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ReadBacks, PublicationCutReply,
                         ::testing::Values(CutReplyCase{"FindsNothing", false}, CutReplyCase{"FindsTheSentPlugin", true}),
                         [](const ::testing::TestParamInfo<CutReplyCase>& info) { return info.param.label; });

TEST_F(PublicationToolTurns, AnInvalidRefusalRecordsAnErrorAndPassesThePlatformsText) {
  start_publish({{"draft_id", committed_draft()}});
  const json record = approval_record();
  // A complete refusal from the platform, in contrast to the cut reply: the outcome is certain.
  platform_.script("publish_manager_plugin", refusal_result("invalid manager plugin input"));
  answer(pending_, true);
  const json done = result();
  EXPECT_EQ(done["status"], "error");
  EXPECT_EQ(error_of(done), "无效输入: Marrowick拒绝插件输入，请核对插件 ID、原文及标签后重新预览");
  // Recorded as error and not as unknown, because the platform has answered and nothing was
  // published.
  EXPECT_EQ(row(record["id"]).state, "error");
  EXPECT_EQ(publish_calls(), 1u);
}

TEST_F(PublicationToolTurns, CancellingTheTurnWhileTheModelWritesTheListingEndsThePreviewAtOnce) {
  const std::string draft = committed_draft();
  ScriptedReply held = ChatCompletionsFake::text_reply({listing_reply()});
  // The listing's reply is held back, which keeps the turn inside the preview until the test lets
  // it go.
  held.hold_after = 0;
  const std::string turn = start_publish({{"draft_id", draft}}, "request_approval", held);
  // Without this wait the cancel could arrive before the model was asked for the listing, and the
  // test would check a different moment.
  ASSERT_TRUE(fake_.wait_until_held());
  ok("cancel_turn", {{"conversationId", conversation_}, {"turnId", turn}});
  const json cancelled = next_event("tool-result")["payload"];
  EXPECT_EQ(cancelled["status"], "error");
  EXPECT_EQ(error_of(cancelled), "Cancelled");  // the cancelled label of the app's locale, English here
  // Released only after the tool's result has arrived, which shows that the preview ended without
  // waiting for the model.
  fake_.release();
  // The cancel came before the preview had its listing, so there is no record to leave behind.
  EXPECT_EQ(publications(), 0);
  EXPECT_EQ(publish_calls(), 0u);
}

TEST_F(PublicationToolTurns, CancellingTheTurnWhileThePublishIsOutLeavesTheRecordUnknown) {
  const std::string turn = start_publish({{"draft_id", committed_draft()}});
  const json record = approval_record();
  // The platform takes the request and holds back a receipt that would report success.
  platform_.script("publish_manager_plugin", json{{"hold", true}, {"result", receipt_for(record, 11, 21)}}.dump());
  answer(pending_, true);
  // Makes sure that the publish request is out before the turn is cancelled; an earlier cancel
  // would be a plain stop with nothing sent.
  EXPECT_EQ(platform_.wait_until_held(), "publish_manager_plugin");
  ok("cancel_turn", {{"conversationId", conversation_}, {"turnId", turn}});
  // The request may have reached the platform: an open outcome, never a failure and never pending.
  const json done = next_event("tool-result")["payload"];
  // The same cancel that ends a preview as an error gives a finished call here, because the result
  // has to carry the unknown state.
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"]["state"], "unknown");
  EXPECT_TRUE(done["result"]["plugin"].is_null());
  platform_.release_held();
  // Read after the held receipt was let go: the record stays unknown.
  EXPECT_EQ(row(record["id"]).state, "unknown");
  EXPECT_EQ(publish_calls(), 1u);
}

TEST_F(PublicationToolTurns, AGuardThatCannotMarkItsRecordSaysSoInTheLogAndLeavesItPending) {
  // The test reads this app's log files at the end, so it can only run when the app's log was
  // really set up in this process.
  ASSERT_TRUE(state().log_guard) << "this process's log belongs to another test's app";
  start_publish({{"draft_id", committed_draft()}});
  const std::string id = approval_record()["id"];
  // Rejected, so the turn is over and the record stays intended, free for the test to change by
  // hand.
  answer(pending_, false);
  result();
  // Puts the record in the state it has while a publish request is out, which is the state the
  // guard is there to resolve.
  execute_sql("UPDATE manager_publications SET state='pending' WHERE id=?1", {id});
  // Another connection holds the write lock; the program's own waits only briefly for it here.
  {
    // With 200 ms the guard gives up quickly instead of waiting the usual time for the lock. The
    // block ends before the guard runs, because the guard needs the same database object.
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->update_pragma("busy_timeout", std::int64_t{200}));
  }
  // A connection of its own to the same file: a lock taken through the program's connection would
  // not stand in the guard's way.
  auto other = db::Connection::open(state().roots.data_root / db::kManagerDbFileName);
  ASSERT_TRUE(other) << other.error().debug();
  // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would take no lock until the first
  // statement that needs one.
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
  { manager_publication::PendingPublicationGuard released(state().db, id); }
  // Gives up the write lock without having changed anything, so the pending state read below is
  // the one set by hand.
  ASSERT_TRUE(other->execute("ROLLBACK"));
  {
    auto locked = state().db.lock();
    // Puts the normal waiting time back before the connection is used again.
    ASSERT_TRUE(locked->update_pragma("busy_timeout", std::int64_t{db::kBusyTimeoutMs}));
  }
  EXPECT_EQ(row(id).state, "pending");
  // Log lines may still be waiting to be written, so they are pushed out before the files are
  // read.
  state().log_guard->flush();
  std::string log;
  // Reads every file of the log folder, so the test depends on no file name.
  for (const auto& entry : fs::directory_iterator(state().roots.logs_dir())) log += read_file(entry.path());
  const auto line = log.find("manager publication left pending");
  ASSERT_NE(line, std::string::npos) << log;
  // The search for the id starts at the message found above, so an earlier log line that mentions
  // the same id does not satisfy it.
  EXPECT_NE(log.find("id=" + id, line), std::string::npos) << log;

  // Once the lock is free the guard does its work.
  { manager_publication::PendingPublicationGuard released(state().db, id); }
  // The guard works in its destructor: when the one-line block ends, a record still pending
  // becomes unknown, as nobody can say any more whether the request arrived.
  EXPECT_EQ(row(id).state, "unknown");
}

}  // namespace
}  // namespace vlm::app::testing
