// The manager plug-in publication commands through the dispatcher over a real start-up: the
// automatic preview with the listing the chat-completions fake writes, publishing once to the
// maker platform fake over HTTPS, the outcomes it records, reconciliation, the account's own
// plug-ins, the key guards and the start-up marking. manager.db rows and the fakes' logs are
// checked.
#include <filesystem>
#include <memory>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "manager_publication_replies.hpp"
#include "app/runtime_services.hpp"
#include "core/json/record.hpp"
#include "core/logging/guarded.hpp"
#include "games/adapters/package.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/maker_platform_fake.hpp"
#include "games_fixture.hpp"
#include "mcp/manager_publication_remote/remote_session.hpp"
#include "model/manager_publication/store.hpp"
#include "model/manager_publication_auto/services.hpp"
#include "storage/credentials/secret_refs.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::MakerPlatformFake;
using vlm::testing::read_file;

// The versions, slug and game name expected below (1.0.0, demo-game, Demo Game) come from this
// fixture package, so changing its adapter.json or SKILL.md changes the expected values of most
// tests here.
const fs::path kDemo = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";
const std::string kKey = "mk_live_manager_0123456789abcdef";
const std::string& kTitle = kDemoListingTitle;
// Several checks share this message: a row that no longer matches its preview, and a publish of a
// record that is pending, completed or unknown. Tests therefore also look at the stored state or
// the fake's call count to tell which rule held.
const std::string kChanged = "插件发布记录、批准或原始文件已更改，请重新检查";
// Reported when a reply could not be taken in, so nothing is known about its content. It differs
// from kUnverifiable, which is for a reply that was read but does not make sense.
const std::string kUncertain = "Marrowick请求失败或结果不确定，请核对发布记录后继续；不会自动重发";
// Covers list pages that repeat an id, pages longer than the requested limit, text that is no
// page, and a tool name the session does not accept.
const std::string kUnverifiable = "无法核实 Marrowick管理器插件响应";
const std::string kCredentialChanged = "Marrowick发布凭据已更改，请重新预览";

class ManagerPublicationCommands : public GameCommands {
 protected:
  // The base fixture must come first, since the settings command needs the running app. The empty
  // list set here is the platform's standing answer, so a test that scripts no list of its own
  // gets a preview of a first publication.
  void SetUp() override {
    GameCommands::SetUp();
    ok("set_settings", {{"settings", {{"base_url", model_.base_url()}, {"model", "writer"}}}});
    store_key(kKey);
    platform_.answer("list_my_manager_plugins", page(json::array()).dump());
  }
  void TearDown() override {
    // The time limit is set through a free function and is not part of the fixture, so it is
    // cleared here even if a test ends before its own reset; otherwise a 400 ms limit could reach
    // the tests that follow.
    manager_publication::set_intro_time_limit_for_tests(std::nullopt);
    GameCommands::TearDown();
  }

  // The refusal's message, which for these commands is the Chinese text itself.
  std::string refused(const std::string& command, const json& args) {
    const Reply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << command << ": " << reply.value.dump();
    // value() throws on JSON that is not an object, so such an answer is returned as its dump and
    // shows up in the failed comparison.
    if (!reply.value.is_object()) return reply.value.dump();
    // Kinds with a detail carry the text there; an Other error is its own message.
    if (reply.value.contains("args") && reply.value["args"].contains("detail")) return reply.value["args"]["detail"];
    return reply.value.value("message", "");
  }
  void store_key(const std::string& key) { store_platform_api_key(*app_, key); }
  // Writing a draft only produces a plan; applying the plan commits it, and previews accept
  // committed drafts only. The id comes from the write's reply, and the default SKILL.md is read
  // anew on each call.
  std::string committed_draft(const std::string& skill = read_file(kDemo / "SKILL.md")) {
    const json written = ok(
        "write_plugin_draft",
        {{"slug", "demo-game"}, {"adapterJson", read_file(kDemo / "adapter.json")}, {"skillMarkdown", skill}});
    ok("apply_plan", {{"planId", written["plan"]["id"]}});
    return written["draft"]["id"].get<std::string>();
  }
  // The model's reply is queued before the command, because the preview asks for its listing while
  // the command runs. A test that calls the command directly and gets as far as the model must
  // queue a reply itself.
  json prepare(const std::string& draft) {
    model_.push(ChatCompletionsFake::text_reply({listing_reply()}));
    return ok("prepare_auto_manager_publication", {{"draftId", draft}});
  }
  // The digest is taken from the preview in hand, so the approval is bound to exactly that
  // content. An unconfirmed outcome is also a successful reply, with state unknown, so callers
  // have to check the state and not just that the command succeeded.
  json publish(const json& record) {
    return ok("publish_manager_publication",
              {{"id", record["id"]}, {"digest", record["preview"]["digest"]}, {"confirmation", "PUBLISH_PLUGIN"}});
  }
  // Sends the same arguments as publish(), so a refusal comes from the record, the key or the
  // platform and not from a malformed request.
  std::string publish_refused(const json& record) {
    return refused("publish_manager_publication",
                   {{"id", record["id"]}, {"digest", record["preview"]["digest"]}, {"confirmation", "PUBLISH_PLUGIN"}});
  }
  // The receipt of a publish whose plug-in is exactly what `record` sends.
  static json receipt_for(const json& record, std::int64_t id, std::int64_t release) {
    // Version and tags are copied from the preview, so the receipt agrees with what was sent and
    // only the two ids are the test's choice.
    return json{{"plugin", plugin(id, release, record["preview"]["version"], record["preview"]["tags"])}};
  }
  // The texts the platform stores for what `record` sent.
  static json texts_for(const json& record) {
    // Relies on the order of the preview's files: adapter.json at index 0, SKILL.md at index 1.
    // Tests alter a copy of this object to simulate a platform that stores something else.
    return json{{"adapter", record["preview"]["files"][0]["text"]},
                {"skill", record["preview"]["files"][1]["text"]},
                {"tags", record["preview"]["tags"]}};
  }

  // The optionals keep SQL NULL apart from empty text, which matters because a missing approval or
  // remote answer is itself part of a record's state.
  struct Row {
    std::string state;
    std::optional<std::string> approved_digest;
    std::optional<std::string> remote_json;
  };
  // Reads the columns directly instead of using get_manager_publication, which refuses a row that
  // does not match its preview and so could not show every state.
  Row row(const std::string& id) {
    auto locked = state().db.lock();
    // Two layers can be empty: the outer result when the query fails, the inner optional when no
    // row has this id. Both are reported, and an empty Row is returned so that the test goes on to
    // a plain mismatch instead of dereferencing nothing.
    auto found = locked->query_optional(
        "SELECT state,approved_digest,remote_json FROM manager_publications WHERE id=?1", {id},
        [](const db::Row& r) -> Result<Row> {
          return Row{*r.get<std::string>(0), *r.get<std::optional<std::string>>(1), *r.get<std::optional<std::string>>(2)};
        });
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : Row{};
  }
  std::int64_t rows() {
    auto locked = state().db.lock();
    // A failed query gives -1, which no expected count equals, so it cannot pass for an empty
    // table.
    return locked->query_scalar<std::int64_t>("SELECT COUNT(*) FROM manager_publications").value_or(-1);
  }
  // Keeps the order of the calls, so a test can check the whole sequence and not just how often a
  // tool was used.
  std::vector<std::string> tools_called() {
    std::vector<std::string> out;
    for (const auto& c : platform_.calls()) out.push_back(c.tool);
    return out;
  }
  std::size_t count_of(const std::string& tool) {
    const auto all = tools_called();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), tool));
  }
  // The program stops and starts again on the same data root.
  void restart() {
    // The runtime is shut down before the app is destroyed, and the new app opens the same root,
    // so start-up sees the rows left behind. The fakes keep running with their logs and answers. A
    // failed ASSERT_TRUE leaves only this helper, not the calling test.
    runtime_->shutdown();
    app_.reset();
    app_ = std::make_unique<TestApp>(root_ / "app");
    ASSERT_TRUE(setup_app(*app_));
    runtime_ = std::make_shared<AsyncRuntime>(2);
    app_->state().manage(CommandRuntime{runtime_});
  }
  // Takes the database lock for this one statement and gives it back, so commands can run between
  // two calls, even while a savepoint opened by an earlier call is still active.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->execute(sql, params)) << sql;
  }

  // Both fakes are members, so they exist before SetUp needs the model's address and are destroyed
  // only after TearDown has run.
  ChatCompletionsFake model_;
  MakerPlatformFake platform_{kKey};
};

// With no own plug-in of this slug, the preview targets a first publication and keeps the
// package's version 1.0.0. Preparing costs one platform call, the list, and leaves the record
// unapproved.
TEST_F(ManagerPublicationCommands, PrepareStoresOneIntendedRecordWithTheListingAndAsksThePlatformOnlyToRead) {
  const std::string draft = committed_draft();
  const json record = prepare(draft);
  const std::string id = record["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("manager_publish_[0-9a-f]{32}"))) << id;
  EXPECT_EQ(record["state"], "intended");
  EXPECT_TRUE(record["approvedDigest"].is_null());
  EXPECT_TRUE(record["remote"].is_null());
  const json& preview = record["preview"];
  EXPECT_EQ(preview["source"]["kind"], "draft");
  EXPECT_EQ(preview["source"]["draftId"], draft);
  EXPECT_EQ(preview["target"], json({{"kind", "first"}}));
  EXPECT_EQ(preview["version"], "1.0.0");
  EXPECT_EQ(preview["tags"], json({"Demo Game", "pak", "模组"}));
  EXPECT_EQ(preview["listing"]["title"], kTitle);
  EXPECT_EQ(preview["listing"]["tags"], preview["tags"]);
  EXPECT_EQ(preview["destination"], "https://www.marrowick.com/api/v1/mcp");
  // Missing values take two forms: remoteVersion and historicalVersionFloor are left out as keys,
  // while remoteReleaseId is present as null. The checks are not interchangeable, since operator[]
  // on a const json must not be used with a key that is absent.
  EXPECT_FALSE(preview.contains("remoteVersion"));
  EXPECT_TRUE(preview["snapshot"]["remoteReleaseId"].is_null());
  EXPECT_FALSE(preview["snapshot"].contains("historicalVersionFloor"));
  EXPECT_TRUE(std::regex_match(preview["digest"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(row(id).state, "intended");
  EXPECT_EQ(row(id).approved_digest, std::nullopt);
  EXPECT_EQ(tools_called(), std::vector<std::string>{"list_my_manager_plugins"});
  // The model saw the public facts only, under the fixed instructions.
  ASSERT_EQ(model_.chat_requests().size(), 1u);
  const json request = json::parse(model_.chat_requests()[0].body);
  EXPECT_EQ(request["model"], "writer");
  // The message content is a string that itself holds JSON, so it has to be parsed a second time.
  EXPECT_EQ(json::parse(request["messages"][1]["content"].get<std::string>())["gameName"], "Demo Game");

  // The same package again: the same consented preview, the same record.
  const json again = prepare(draft);
  // An unchanged package leads back to the intended record instead of a second row. The refusal
  // test further down shows the other case, where a record in state error is not reused.
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(ok("get_manager_publication", {{"id", id}}), record);
  const json listed = ok("list_manager_publications");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], record);
}

// The new version must lie above both the platform's current release and anything completed from
// here for the same plug-in. For plug-in 7 these are 1.4.0 and 1.5.0, so 1.5.0 is the floor and
// the preview gets 1.5.1. The 1.9.0 belongs to plug-in 8 and must not count.
TEST_F(ManagerPublicationCommands, AnInstalledPackageTakesTheHistoricalFloorOfItsPlugin) {
  const json written = ok("write_plugin_draft", {{"slug", "demo-game"},
                                                 {"adapterJson", read_file(kDemo / "adapter.json")},
                                                 {"skillMarkdown", read_file(kDemo / "SKILL.md")}});
  ok("apply_plan", {{"planId", written["plan"]["id"]}});
  // Installing is planned separately from writing the draft, so a second plan has to be applied
  // before the package can be chosen by its slug.
  const json install = ok("install_plugin", {{"draftId", written["draft"]["id"]}});
  ok("apply_plan", {{"planId", install["plan"]["id"]}});
  // Completed here before: 1.5.0 of the same platform plug-in, 1.9.0 of another one.
  for (const auto& [id, version, plugin_id] : {std::tuple{"manager_publish_" + std::string(32, 'a'), "1.5.0", 7},
                                               std::tuple{"manager_publish_" + std::string(32, 'b'), "1.9.0", 8}}) {
    // The preview is just '{}' and the digest a dummy, which is enough here: the floor does not
    // depend on a readable preview, only on the row's own values such as version, target plug-in
    // and state.
    exec(
        "INSERT INTO manager_publications(id,preview_json,digest,slug,version,target_plugin_id,approved_digest,"
        "remote_json,state,created_at,updated_at) VALUES (?1,'{}','d','demo-game',?2,?3,'d',?4,'completed','t','t')",
        {id, version, plugin_id, json{{"id", plugin_id}}.dump()});
  }
  platform_.answer("list_my_manager_plugins", page(json::array({plugin(7, 70, "1.4.0", {"Demo Game"})})).dump());
  model_.push(ChatCompletionsFake::text_reply({listing_reply()}));
  const json record = ok("prepare_auto_manager_publication", {{"slug", "demo-game"}});
  EXPECT_EQ(record["preview"]["source"]["kind"], "installed");
  EXPECT_EQ(record["preview"]["source"]["slug"], "demo-game");
  EXPECT_EQ(record["preview"]["version"], "1.5.1");
  // The remote version stays what the platform reported, 1.4.0, even though the local floor
  // decided the new number.
  EXPECT_EQ(record["preview"]["remoteVersion"], "1.4.0");
  EXPECT_EQ(record["preview"]["snapshot"]["historicalVersionFloor"], "1.5.0");
}

// Each read checks that columns, preview, digest, approval and remote answer fit together, so a
// row edited outside the commands is refused instead of shown.
TEST_F(ManagerPublicationCommands, EveryReadProvesTheStoredRowAgainstItsPreview) {
  const json record = prepare(committed_draft());
  const std::string id = record["id"];
  // A well-formed id that is not stored gives an empty page when used as the cursor, but is an
  // error when read by id. A malformed id is refused with a message of its own.
  EXPECT_EQ(ok("list_manager_publications", {{"before", "manager_publish_" + std::string(32, '0')}}), json::array());
  EXPECT_EQ(refused("get_manager_publication", {{"id", "manager_publish_XYZ"}}), "管理器插件发布记录 ID 无效");
  EXPECT_EQ(refused("get_manager_publication", {{"id", "manager_publish_" + std::string(32, '0')}}), "管理器插件发布记录");
  // Each statement breaks a different tie: version column against preview, approval against
  // digest, completed without approval or remote answer, a remote answer on an intended record,
  // preview text against digest, and unknown without approval. The Gamf edit keeps the length and
  // the JSON valid, so the digest is what gives it away.
  const std::vector<std::string> alterations = {
      "UPDATE manager_publications SET version='9.9.9'",
      "UPDATE manager_publications SET approved_digest='0000'",
      "UPDATE manager_publications SET state='completed'",
      "UPDATE manager_publications SET remote_json='{\"id\":1}'",
      "UPDATE manager_publications SET preview_json=replace(preview_json,'Demo Game','Demo Gamf')",
      "UPDATE manager_publications SET state='unknown',approved_digest=NULL",
  };
  for (const auto& sql : alterations) {
    // The savepoint lets every alteration start from the good row. The command sees the
    // uncommitted change because it reads over the same connection; SQLite would hide it from
    // another one.
    exec("SAVEPOINT alter_row");
    exec(sql);
    EXPECT_EQ(refused("get_manager_publication", {{"id", id}}), kChanged) << sql;
    // One bad row makes the whole list fail; it is not silently skipped.
    EXPECT_EQ(refused("list_manager_publications", json::object()), kChanged) << sql;
    // ROLLBACK TO undoes the change but leaves the savepoint open, so RELEASE is needed as well to
    // end it before the next round.
    exec("ROLLBACK TO alter_row");
    exec("RELEASE alter_row");
  }
  // A remote answer above 512 KiB is not read at all.
  platform_.answer("publish_manager_plugin", receipt_for(record, 11, 21).dump());
  publish(record);
  // The record is published first so that it has a remote answer to enlarge. The added text alone
  // is 524288 bytes, 512 * 1024, so together with the JSON around it the column is over the limit.
  exec("UPDATE manager_publications SET remote_json=json_set(remote_json,'$.reason',?1)", {std::string(524288, 'r')});
  EXPECT_EQ(refused("get_manager_publication", {{"id", id}}), kChanged);
}

TEST_F(ManagerPublicationCommands, PrepareRefusalsStoreNothing) {
  const std::string draft = committed_draft();
  const std::string choose = "请选择一个已提交草稿或已安装的插件";
  // Exactly one source has to be named: giving both a draft and a slug is refused in the same way
  // as giving neither.
  EXPECT_EQ(refused("prepare_auto_manager_publication", {{"draftId", draft}, {"slug", "demo-game"}}), choose);
  EXPECT_EQ(refused("prepare_auto_manager_publication", json::object()), choose);

  // A silent model: the listing's time limit ends the preview.
  manager_publication::set_intro_time_limit_for_tests(std::chrono::milliseconds(400));
  vlm::testing::ScriptedReply silent = ChatCompletionsFake::text_reply({listing_reply()});
  silent.silence = std::chrono::seconds(20);
  model_.push(silent);
  EXPECT_EQ(refused("prepare_auto_manager_publication", {{"draftId", draft}}), "生成发布介绍超时，请检查模型连接后重试");
  // Cleared at once, so the previews prepared below run under the normal limit.
  manager_publication::set_intro_time_limit_for_tests(std::nullopt);

  // The key inside SKILL.md would leave with the preview.
  const std::string leaking = committed_draft(read_file(kDemo / "SKILL.md") + "\nToken: " + kKey + "\n");
  model_.push(ChatCompletionsFake::text_reply({listing_reply()}));
  EXPECT_EQ(refused("prepare_auto_manager_publication", {{"draftId", leaking}}), "插件发布预览包含 Marrowick凭据");

  // No key stored.
  store_key("");
  EXPECT_EQ(refused("prepare_auto_manager_publication", {{"draftId", draft}}), "请先在设置中配置 Marrowick API Key");
  // Checked once at the end, so it covers every refusal above, including those that came after the
  // model had been asked.
  EXPECT_EQ(rows(), 0);
}

// The confirmation is compared exactly, so the lower-case form is refused, and this happens before
// the approval is stored: the digest column is still NULL. With the right word, one send and a
// matching receipt complete the record.
TEST_F(ManagerPublicationCommands, PublishNeedsTheConfirmationAndThenSendsOnceAndCompletes) {
  const json record = prepare(committed_draft());
  const std::string id = record["id"];
  EXPECT_EQ(refused("publish_manager_publication",
                    {{"id", id}, {"digest", record["preview"]["digest"]}, {"confirmation", "publish_plugin"}}),
            "发布管理器插件需要确认目标和文件原文");
  EXPECT_EQ(row(id).state, "intended");
  EXPECT_EQ(row(id).approved_digest, std::nullopt);

  platform_.answer("publish_manager_plugin", receipt_for(record, 11, 21).dump());
  const json published = publish(record);
  EXPECT_EQ(published["state"], "completed");
  EXPECT_EQ(published["approvedDigest"], record["preview"]["digest"]);
  EXPECT_EQ(published["remote"]["id"], 11);
  EXPECT_EQ(row(id).state, "completed");
  ASSERT_TRUE(row(id).remote_json);
  EXPECT_EQ(json::parse(*row(id).remote_json)["releaseId"], 21);
  EXPECT_EQ(count_of("publish_manager_plugin"), 1u);
  const auto calls = platform_.calls();
  // The publish is the last call in the log: a receipt that matches what was sent settles the
  // record without a read-back.
  const json sent = json::parse(calls.back().arguments_json);
  EXPECT_EQ(sent["adapter"], record["preview"]["files"][0]["text"]);
  EXPECT_EQ(sent["skill"], record["preview"]["files"][1]["text"]);
  EXPECT_EQ(sent["tags"], record["preview"]["tags"]);
  // Only a new release of an existing plug-in names a plugin_id; a first publication has none to
  // name.
  EXPECT_FALSE(sent.contains("plugin_id"));

  // A completed record is never sent again.
  EXPECT_EQ(publish_refused(record), kChanged);
  EXPECT_EQ(count_of("publish_manager_plugin"), 1u);
  // Answered from the completed state, as the test on settled states shows in detail.
  EXPECT_EQ(ok("reconcile_manager_publication", {{"id", id}}), "verified");
}

TEST_F(ManagerPublicationCommands, AnOwnedPluginBecomesANewReleaseAboveThePlatformsVersion) {
  platform_.answer("list_my_manager_plugins",
                   page(json::array({plugin(7, 70, "1.4.0", {"Demo Game"}, "Old title")})).dump());
  const json record = prepare(committed_draft());
  EXPECT_EQ(record["preview"]["target"], json({{"kind", "release"}, {"pluginId", 7}}));
  EXPECT_EQ(record["preview"]["version"], "1.4.1");
  EXPECT_EQ(record["preview"]["remoteVersion"], "1.4.0");
  EXPECT_EQ(record["preview"]["originalVersion"], "1.0.0");
  EXPECT_EQ(record["preview"]["snapshot"]["remoteReleaseId"], 70);

  platform_.answer("publish_manager_plugin_release", receipt_for(record, 7, 71).dump());
  const json published = publish(record);
  EXPECT_EQ(published["state"], "completed");
  EXPECT_EQ(count_of("publish_manager_plugin_release"), 1u);
  EXPECT_EQ(count_of("publish_manager_plugin"), 0u);
  const json sent = json::parse(platform_.calls().back().arguments_json);
  EXPECT_EQ(sent["plugin_id"], 7);
  // The raised version must also be written into the adapter text that is sent, not only into the
  // preview's version field.
  EXPECT_NE(sent["adapter"].get<std::string>().find("\"1.4.1\""), std::string::npos);
}

// A refusal from the platform is a definite answer, so the record ends as error with no remote
// answer. A cut reply leaves open whether the plug-in was stored and is handled as unknown
// instead.
TEST_F(ManagerPublicationCommands, APlatformRefusalRecordsAnErrorAndTellsTheUserWhy) {
  const json record = prepare(committed_draft());
  platform_.script("publish_manager_plugin", refusal_result("manager plugin slug or release version already exists"));
  EXPECT_EQ(publish_refused(record), "插件标识或新版本已存在。请重新预览，确认当前账号的更新权限和远端版本后再发布");
  EXPECT_EQ(row(record["id"]).state, "error");
  EXPECT_EQ(row(record["id"]).remote_json, std::nullopt);
  EXPECT_EQ(count_of("publish_manager_plugin"), 1u);
  // A new preview of the same content is a new record, since the refused one is never reused.
  const json again = prepare(record["preview"]["source"]["draftId"]);
  EXPECT_NE(again["id"], record["id"]);
}

TEST_F(ManagerPublicationCommands, ACutReplyIsUnknownUntilTheReadBackFindsExactlyWhatWasSent) {
  const json record = prepare(committed_draft());
  const json mine = plugin(12, 22, record["preview"]["version"], record["preview"]["tags"]);
  // Before the publish the platform holds no such plug-in; after it, the read-back finds it twice.
  platform_.answer_in_turn("list_my_manager_plugins", {page(json::array()).dump(), page(json::array({mine})).dump()});
  platform_.answer("get_my_manager_plugin_texts", texts_for(record).dump());
  platform_.script("publish_manager_plugin", R"({"cut":true})");
  const json published = publish(record);
  EXPECT_EQ(published["state"], "completed");
  EXPECT_EQ(published["remote"]["id"], 12);
  EXPECT_EQ(row(record["id"]).state, "completed");
  EXPECT_EQ(count_of("publish_manager_plugin"), 1u);
  // The first list call belongs to the preview and the second to the check before sending. After
  // the cut publish, the read-back lists, fetches the texts and lists again, so a release is
  // accepted only if it is still the same after its texts were read.
  EXPECT_EQ(tools_called(),
            (std::vector<std::string>{"list_my_manager_plugins", "list_my_manager_plugins", "publish_manager_plugin",
                                      "list_my_manager_plugins", "get_my_manager_plugin_texts", "list_my_manager_plugins"}));
}

// A read-back whose thread ends abnormally confirms nothing: the publication stays unknown, it is
// not sent again, and the program answers the next command.
TEST_F(ManagerPublicationCommands, AReadBackThatEndsAbnormallyLeavesThePublicationUnknown) {
  const json record = prepare(committed_draft());
  const json mine = plugin(12, 22, record["preview"]["version"], record["preview"]["tags"]);
  platform_.answer_in_turn("list_my_manager_plugins", {page(json::array()).dump(), page(json::array({mine})).dump()});
  platform_.answer("get_my_manager_plugin_texts", texts_for(record).dump());
  platform_.script("publish_manager_plugin", R"({"cut":true})");
  // Armed before the publish, because the read-back runs inside that command. Everything else is
  // as in the previous test, which ends completed, so the difference in outcome comes from this
  // fault.
  threads::inject_fault_for_tests("publish read-back");
  const json published = publish(record);
  EXPECT_EQ(published["state"], "unknown");
  EXPECT_EQ(row(record["id"]).state, "unknown");
  EXPECT_EQ(count_of("publish_manager_plugin"), 1u);
  // A plain answer takes the place of the pages given in turn, so reconciling does not depend on
  // how many of them the failed read-back used up.
  platform_.answer("list_my_manager_plugins", page(json::array({mine})).dump());
  EXPECT_EQ(ok("reconcile_manager_publication", {{"id", record["id"]}}), "verified");
  EXPECT_EQ(count_of("publish_manager_plugin"), 1u);
}

TEST_F(ManagerPublicationCommands, AnUnconfirmedOutcomeStaysUnknownAndReconcileComparesEveryByte) {
  const json record = prepare(committed_draft());
  const std::string id = record["id"];
  // The standing list is still empty, so the read-back finds no such plug-in and the record stays
  // unknown.
  platform_.script("publish_manager_plugin", R"({"cut":true})");
  const json published = publish(record);
  EXPECT_EQ(published["state"], "unknown");
  EXPECT_EQ(row(id).state, "unknown");
  EXPECT_EQ(count_of("publish_manager_plugin"), 1u);
  EXPECT_EQ(publish_refused(record), kChanged);

  // The platform holds the plug-in, but its SKILL.md differs by one byte.
  platform_.answer("list_my_manager_plugins",
                   page(json::array({plugin(12, 22, record["preview"]["version"], record["preview"]["tags"])})).dump());
  json texts = texts_for(record);
  // A single trailing space is enough to count as different. An unconfirmed comparison leaves the
  // state unknown, so reconciling can be tried again, as happens below.
  texts["skill"] = texts["skill"].get<std::string>() + " ";
  platform_.answer("get_my_manager_plugin_texts", texts.dump());
  EXPECT_EQ(ok("reconcile_manager_publication", {{"id", id}}), "unconfirmed");
  EXPECT_EQ(row(id).state, "unknown");

  // The same texts, tags in another order: settled.
  texts = texts_for(record);
  // Tags are compared without regard to order, while the two texts must match byte for byte.
  std::reverse(texts["tags"].begin(), texts["tags"].end());
  platform_.answer("get_my_manager_plugin_texts", texts.dump());
  EXPECT_EQ(ok("reconcile_manager_publication", {{"id", id}}), "verified");
  EXPECT_EQ(row(id).state, "completed");
  EXPECT_EQ(count_of("publish_manager_plugin"), 1u);
}

TEST_F(ManagerPublicationCommands, APendingRowIsUnknownAfterARestartAndIsNeverSent) {
  const json record = prepare(committed_draft());
  const std::string id = record["id"];
  // Left pending by a run that ended while its request was out.
  exec("UPDATE manager_publications SET state='pending',approved_digest=digest WHERE id=?1", {id});
  restart();
  EXPECT_EQ(row(id).state, "unknown");
  EXPECT_EQ(publish_refused(record), kChanged);
  EXPECT_EQ(count_of("publish_manager_plugin"), 0u);
}

// Publishing lists the own plug-ins again before it sends. The preview assumed a first
// publication, so a plug-in that now has the slug stops it. The approval is already stored at that
// point, but the record never becomes pending.
TEST_F(ManagerPublicationCommands, APluginThatAppearedAfterThePreviewStopsAFirstPublication) {
  const json record = prepare(committed_draft());
  platform_.answer("list_my_manager_plugins", page(json::array({plugin(9, 90, "0.9.0", {"Demo Game"})})).dump());
  EXPECT_EQ(publish_refused(record), "Marrowick插件归属或最新版本已更改，请重新预览");
  EXPECT_EQ(count_of("publish_manager_plugin"), 0u);
  EXPECT_EQ(row(record["id"]).state, "intended");
  EXPECT_EQ(row(record["id"]).approved_digest, record["preview"]["digest"]);
}

TEST_F(ManagerPublicationCommands, TheApprovedLoadAndThePendingGuardForOtherCallers) {
  const json record = prepare(committed_draft());
  const std::string id = record["id"];
  const std::string digest = record["preview"]["digest"];
  const db::ManagerDb& db = state().db;
  // An intended record with no approval cannot be loaded for sending, even when the caller passes
  // the right digest.
  auto unapproved = manager_publication::load_approved_manager_publication(db, id, digest);
  ASSERT_FALSE(unapproved);
  EXPECT_EQ(unapproved.error(), AppError::conflict(kChanged));

  exec("UPDATE manager_publications SET approved_digest=digest,state='pending' WHERE id=?1", {id});
  // An approved record that is already pending gets a different message, which points the user to
  // the record's state.
  auto pending = manager_publication::load_approved_manager_publication(db, id, digest);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), AppError::conflict("此发布不能重复发送，请打开发布记录查看状态"));
  { manager_publication::PendingPublicationGuard dropped(db, id); }
  EXPECT_EQ(row(id).state, "unknown");

  // A guard released after its outcome was stored, or disarmed, changes nothing.
  exec("UPDATE manager_publications SET state='pending' WHERE id=?1", {id});
  {
    manager_publication::PendingPublicationGuard disarmed(db, id);
    disarmed.disarm();
  }
  EXPECT_EQ(row(id).state, "pending");
  // The destructor changes a row only while it is still pending, so an outcome stored earlier,
  // here error, is not overwritten.
  exec("UPDATE manager_publications SET state='error' WHERE id=?1", {id});
  { manager_publication::PendingPublicationGuard late(db, id); }
  EXPECT_EQ(row(id).state, "error");
}

// `count` own plug-ins of other slugs, ids from `first`.
json others(int first, int count) {
  json items = json::array();
  for (int i = 0; i < count; ++i) {
    // Ids run upwards from first and each slug contains its id, so none equals demo-game.
    // Overlapping ranges produce repeats on purpose: others(1, 100) ends with id 100, and
    // others(100, 1) is that same plug-in again.
    items.push_back(plugin(first + i, first + i, "1.0.0", {"t"}, "n", "other-" + std::to_string(first + i)));
  }
  return items;
}

TEST_F(ManagerPublicationCommands, TheSlugSearchReadsEveryPageAndTrustsNoRepeats) {
  const std::string draft = committed_draft();
  // Exactly 100 own plug-ins: a second, empty page ends the search.
  platform_.answer_in_turn("list_my_manager_plugins", {page(others(1, 100)).dump(), page(json::array()).dump()});
  prepare(draft);
  const auto calls = platform_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(json::parse(calls[0].arguments_json), json({{"limit", 100}, {"offset", 0}}));
  EXPECT_EQ(json::parse(calls[1].arguments_json), json({{"limit", 100}, {"offset", 100}}));

  // The same id on a full first page and on the second.
  platform_.answer_in_turn("list_my_manager_plugins", {page(others(1, 100)).dump(), page(others(100, 1)).dump()});
  model_.push(ChatCompletionsFake::text_reply({listing_reply()}));
  EXPECT_EQ(refused("prepare_auto_manager_publication", {{"draftId", draft}}), kUnverifiable);

  // Two own plug-ins with the slug, on different pages.
  json first = others(1, 99);
  first.push_back(plugin(500, 500, "1.0.0", {"t"}));
  platform_.answer_in_turn("list_my_manager_plugins",
                           {page(first).dump(), page(json::array({plugin(501, 501, "1.0.0", {"t"})})).dump()});
  model_.push(ChatCompletionsFake::text_reply({listing_reply()}));
  EXPECT_EQ(refused("prepare_auto_manager_publication", {{"draftId", draft}}),
            "Marrowick账号下有多个相同 slug 的插件，请核对后重新预览");
}

// A record of the older form, without listing and snapshot, whose outcome stayed unknown.
std::string insert_legacy_unknown(const AppState& state, const std::string& draft_id) {
  // Listing and snapshot are left unset, which is what makes this the older form. The files hold
  // the real package texts, because reconciling compares them with what the platform returns.
  records::ManagerPublicationPreview preview;
  preview.source = records::DraftSource{.draft_id = draft_id, .write_transaction_id = "txn_legacy"};
  preview.target = records::FirstTarget{};
  preview.slug = "demo-game";
  preview.version = "1.0.0";
  preview.tags = {"Demo Game"};
  preview.files = {adapters::make_publication_file("adapter.json", read_file(kDemo / "adapter.json")),
                   adapters::make_publication_file("SKILL.md", read_file(kDemo / "SKILL.md"))};
  preview.destination = "https://www.marrowick.com/api/v1/mcp";
  // Computed with the program's own function, so the row passes the check made on every read.
  auto digest = manager_publication::compute_manager_publication_digest(preview);
  EXPECT_TRUE(digest) << digest.error().display();
  preview.digest = digest.value_or("");
  const std::string id = "manager_publish_" + std::string(32, 'c');
  auto locked = state.db.lock();
  // ?3 fills both digest and approved_digest, since an unknown record must be approved with its
  // own digest. The target column is NULL to agree with a first publication.
  EXPECT_TRUE(locked->execute(
      "INSERT INTO manager_publications(id,preview_json,digest,slug,version,target_plugin_id,approved_digest,"
      "remote_json,state,created_at,updated_at) VALUES (?1,?2,?3,'demo-game','1.0.0',NULL,?3,NULL,'unknown','t','t')",
      {id, vlm::json::write(preview), preview.digest}));
  return id;
}

TEST_F(ManagerPublicationCommands, AnOlderRecordIsReconciledByScanningAtMostFivePages) {
  // No draft with this id exists; reconciling works from the texts kept in the preview.
  const std::string id = insert_legacy_unknown(state(), "draft_legacy");
  const json legacy = ok("get_manager_publication", {{"id", id}});
  // The older record has no listing to compare a title with, so any title on the platform still
  // matches.
  const json mine = plugin(600, 601, "1.0.0", {"Demo Game"}, "anything");
  // Five full pages: the scan is incomplete even though the plug-in is on the first.
  json full = others(1, 99);
  full.push_back(mine);
  std::vector<std::string> pages = {page(full).dump()};
  // For p from 1 to 4 the ids run from 101 to 500, so no page repeats an id and 600 stays unique.
  // All five pages are full, the end of the list is never seen, and a match that may not be the
  // only one is not accepted.
  for (int p = 1; p < 5; ++p) pages.push_back(page(others(100 * p + 1, 100)).dump());
  platform_.answer_in_turn("list_my_manager_plugins", pages);
  EXPECT_EQ(ok("reconcile_manager_publication", {{"id", id}}), "unconfirmed");
  EXPECT_EQ(count_of("list_my_manager_plugins"), 5u);

  // One short page holding it, its texts, and the same release found again: settled.
  platform_.answer("list_my_manager_plugins", page(json::array({mine})).dump());
  platform_.answer("get_my_manager_plugin_texts", texts_for(legacy).dump());
  EXPECT_EQ(ok("reconcile_manager_publication", {{"id", id}}), "verified");
  EXPECT_EQ(row(id).state, "completed");
  EXPECT_EQ(json::parse(*row(id).remote_json)["id"], 600);
}

TEST_F(ManagerPublicationCommands, TwoPublishesOfOneRecordSendItOnce) {
  const json record = prepare(committed_draft());
  const std::string id = record["id"];
  const json receipt = receipt_for(record, 11, 21);
  // The fake holds this reply until release_held(), which keeps the first publish in flight for as
  // long as the checks below need.
  platform_.script(
      "publish_manager_plugin",
      json{{"hold", true},
           {"result", {{"content", {{{"type", "text"}, {"text", receipt.dump()}}}}, {"structuredContent", receipt}}}}
          .dump());
  // Dispatched by hand because publish() returns only once the answer is there, and the second
  // attempt has to happen before that.
  shell::CommandRequest request;
  request.command = "publish_manager_publication";
  request.args_json = json{{"id", id}, {"digest", record["preview"]["digest"]}, {"confirmation", "PUBLISH_PLUGIN"}}.dump();
  request.window_label = "main";
  Answers first;
  ASSERT_TRUE(dispatch_command(*app_, std::move(request), first.sink()));
  // Waiting for the held call, instead of sleeping, makes sure the request has really reached the
  // platform before the state is read.
  ASSERT_EQ(platform_.wait_until_held(), "publish_manager_plugin");
  // While the first one's request is out, the record is pending and the second one is refused.
  EXPECT_EQ(row(id).state, "pending");
  EXPECT_EQ(publish_refused(record), kChanged);
  platform_.release_held();
  const Answer answer = first.wait_first();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json)["state"], "completed");
  EXPECT_EQ(count_of("publish_manager_plugin"), 1u);
}

// An intended record was never sent and a completed one is already proven, so both are answered
// from the stored state. The request count must not move in either case; it rises only for the
// publish in between.
TEST_F(ManagerPublicationCommands, ReconcileAnswersSettledStatesWithoutAsking) {
  const json intended = prepare(committed_draft());
  const std::size_t before = platform_.request_count();
  EXPECT_EQ(ok("reconcile_manager_publication", {{"id", intended["id"]}}), "unconfirmed");
  EXPECT_EQ(platform_.request_count(), before);
  platform_.answer("publish_manager_plugin", receipt_for(intended, 11, 21).dump());
  publish(intended);
  const std::size_t after_publish = platform_.request_count();
  EXPECT_GT(after_publish, before);
  EXPECT_EQ(ok("reconcile_manager_publication", {{"id", intended["id"]}}), "verified");
  EXPECT_EQ(platform_.request_count(), after_publish);
}

// A preview is tied to the key it was made with. After the key changes, neither publishing nor
// reconciling may go ahead, since the new key could belong to another account.
TEST_F(ManagerPublicationCommands, AChangedKeyStopsPublishAndReconcileBeforeAnythingIsSent) {
  const json record = prepare(committed_draft());
  store_key("mk_live_another_key_9876543210");
  const std::size_t calls = platform_.calls().size();
  EXPECT_EQ(publish_refused(record), kCredentialChanged);
  EXPECT_EQ(platform_.calls().size(), calls);
  // Approved before the key check, but never pending.
  EXPECT_EQ(row(record["id"]).state, "intended");

  // An unknown record of the old key.
  exec("UPDATE manager_publications SET state='unknown' WHERE id=?1", {record["id"].get<std::string>()});
  EXPECT_EQ(refused("reconcile_manager_publication", {{"id", record["id"]}}), kCredentialChanged);
  EXPECT_EQ(platform_.calls().size(), calls);
}

TEST_F(ManagerPublicationCommands, TheKeyIsInNoArgumentStoredPreviewOrLogFile) {
  const json record = prepare(committed_draft());
  platform_.answer("publish_manager_plugin", receipt_for(record, 11, 21).dump());
  publish(record);
  // The key may travel in the Authorization header and nowhere else, so every call is checked for
  // both: absent from the arguments, present in the header.
  for (const auto& c : platform_.calls()) {
    EXPECT_EQ(c.arguments_json.find(kKey), std::string::npos) << c.tool;
    EXPECT_EQ(c.authorization, "Bearer " + kKey);
  }
  {
    // The block gives the database lock back before the log files are read.
    auto locked = state().db.lock();
    EXPECT_EQ(locked
                  ->query_scalar<std::int64_t>("SELECT COUNT(*) FROM manager_publications WHERE instr(preview_json,?1)>0 OR "
                                               "instr(coalesce(remote_json,''),?1)>0",
                                               {kKey})
                  .value_or(-1),
              0);
  }
  // Lines still held in the logger's buffer would be missing from the files, and the search below
  // would pass without having seen them.
  if (state().log_guard) state().log_guard->flush();
  for (const auto& entry : fs::recursive_directory_iterator(state().roots.logs_dir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
}

// Without arguments the command asks for 20 entries from offset 0. Limits outside 1 to 100 are
// refused before any tool is called, as the unchanged call count shows.
TEST_F(ManagerPublicationCommands, OwnPluginsCommandPagesAndPassesThePlatformsRefusals) {
  platform_.answer("list_my_manager_plugins", page(json::array({plugin(3, 4, "2.0.0", {"x"}, "Three")})).dump());
  const json listed = ok("list_my_manager_plugins");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], 3);
  EXPECT_EQ(json::parse(platform_.calls().back().arguments_json), json({{"limit", 20}, {"offset", 0}}));
  const std::size_t calls = platform_.calls().size();
  EXPECT_EQ(refused("list_my_manager_plugins", {{"limit", 0}}), "每页可查询 1–100 个插件");
  EXPECT_EQ(refused("list_my_manager_plugins", {{"limit", 101}}), "每页可查询 1–100 个插件");
  EXPECT_EQ(platform_.calls().size(), calls);

  // The platform's English refusal is translated into a message that names the permission the key
  // lacks.
  platform_.script("list_my_manager_plugins", refusal_result("this api key does not have the required scope"));
  EXPECT_EQ(refused("list_my_manager_plugins", json::object()), "Marrowick API Key 缺少 manager_plugins.read 权限");

  // One page with more plug-ins than asked for cannot be trusted.
  platform_.answer("list_my_manager_plugins",
                   page(json::array({plugin(1, 1, "1.0.0", {"a"}), plugin(2, 2, "1.0.0", {"a"})})).dump());
  EXPECT_EQ(refused("list_my_manager_plugins", {{"limit", 1}}), kUnverifiable);
}

TEST_F(ManagerPublicationCommands, AReplyAboveEightMebibytesIsUncertainAndOneAtTheLimitIsRead) {
  // The serialised tool result {"content":[{"text":"...","type":"text"}]} around the padding.
  const std::size_t overhead = json{{"content", {{{"type", "text"}, {"text", ""}}}}}.dump().size();
  const auto result_of = [&](std::size_t bytes) {
    json result = {{"content", {{{"type", "text"}, {"text", std::string(bytes - overhead, 'a')}}}}};
    return json{{"raw", result}}.dump();
  };
  // 8388608 is 8 * 1024 * 1024, so this result is one byte over the limit. The two messages show
  // on which side a reply fell: uncertain means it was not read, unverifiable means it was read
  // and rejected as a page.
  platform_.script("list_my_manager_plugins", result_of(8388609));
  EXPECT_EQ(refused("list_my_manager_plugins", json::object()), kUncertain);
  // At the limit the reply is read, and its text is no page.
  platform_.script("list_my_manager_plugins", result_of(8388608));
  EXPECT_EQ(refused("list_my_manager_plugins", json::object()), kUnverifiable);
}

// Uses the session directly, below the commands, to show that it checks the tool name and the
// arguments itself and does not leave that to its callers.
TEST_F(ManagerPublicationCommands, AToolNameOutsideTheFourIsRefusedBeforeAnythingIsSent) {
  const auto& runtime = *app_->try_state<RuntimeServices>();
  const credentials::SecretService secrets(runtime.db, runtime.credentials);
  auto remote = manager_publication::connect_manager_plugin_remote(secrets, {});
  ASSERT_TRUE(remote) << remote.error().display();
  // Counted after connecting, so requests made to open the session do not blur the comparison.
  const std::size_t before = platform_.request_count();
  // The name has one extra letter at the end, so matching by prefix would let it through.
  auto refused_call = (*remote)->run_manager_plugin_tool("list_my_manager_pluginss", json::object(), {});
  ASSERT_FALSE(refused_call);
  EXPECT_EQ(refused_call.error(), AppError::other(kUnverifiable));
  // The key sits inside a longer tag, so it has to be searched for as a substring; comparing whole
  // tags would miss it.
  auto with_key = (*remote)->run_manager_plugin_tool("publish_manager_plugin",
                                                     {{"adapter", "{}"}, {"skill", ""}, {"tags", {"x" + kKey + "y"}}}, {});
  ASSERT_FALSE(with_key);
  EXPECT_EQ(with_key.error(), AppError::denied("拒绝将 Marrowick凭据作为插件正文或标签发送"));
  EXPECT_EQ(platform_.request_count(), before);
  EXPECT_TRUE(platform_.calls().empty());
}

}  // namespace
}  // namespace vlm::app::testing
