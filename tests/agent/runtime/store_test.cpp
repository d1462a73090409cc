#include <gtest/gtest.h>

#include <regex>

#include "agent/store/attachments.hpp"
#include "agent_fixture.hpp"
#include "core/json/record.hpp"

namespace vlm::agent::testing {
namespace {

class ConversationStore : public AgentDb {};

TEST_F(ConversationStore, BlankTitleGetsTheDefaultAndAwaitsAnAutoTitle) {
  auto created = insert_conversation(db_, NewConversation{.title = ""});
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(std::regex_match(created->id, std::regex("conv_[0-9a-f]{32}")));
  EXPECT_EQ(created->title, "新对话");
  EXPECT_TRUE(created->auto_title_pending);
  EXPECT_EQ(created->created_at, created->updated_at);
  const auto json_text = json::write(*created);
  EXPECT_EQ(json_text.find("agent_status"), std::string::npos);
  EXPECT_NE(json_text.find(R"("permission_mode":null)"), std::string::npos);

  auto spaced = insert_conversation(db_, NewConversation{.title = " Mods "});
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->title, "Mods");
  EXPECT_FALSE(spaced->auto_title_pending);
}

TEST_F(ConversationStore, CategoryComesFromTheTitleOrMustBeExact) {
  auto derived = insert_conversation(db_, NewConversation{.title = "安装 Mod：ModA"});
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->category, "install");
  auto refused = insert_conversation(db_, NewConversation{.title = "x", .category = "Install"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "无效的对话操作分类");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
}

TEST_F(ConversationStore, WorkspaceIsCheckedAndKeptWithItsSingleGame) {
  add_game("g1");
  add_game("g2");
  auto single = insert_conversation(db_, NewConversation{.title = "a", .game_id = "g1"});
  ASSERT_TRUE(single) << single.error().display();
  EXPECT_EQ(single->game_id, "g1");
  EXPECT_EQ(single->workspace_game_ids, std::vector<std::string>{"g1"});
  auto both = insert_conversation(
      db_, NewConversation{.title = "b", .workspace_game_ids = std::vector<std::string>{"g1", "g2", "g1"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->game_id, std::nullopt);
  EXPECT_EQ(both->workspace_game_ids, (std::vector<std::string>{"g1", "g2"}));
  auto unknown = insert_conversation(db_, NewConversation{.title = "c", .game_id = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "工作区包含无效游戏 ID: nope");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 2);
}

TEST_F(ConversationStore, LegacyGameIdReadsAsAOneGameWorkspace) {
  add_game("g1");
  const auto id = new_conversation();
  exec("UPDATE conversations SET game_id='g1',workspace_game_ids_json=NULL WHERE id=?1", {id});
  auto guard = db_.lock();
  auto loaded = load_conversation(guard.conn(), id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->workspace_game_ids, std::vector<std::string>{"g1"});
}

struct TitleCase {
  std::string name;
  std::string content;
  std::vector<Attachment> attachments;
  std::string title;
};

class AutoTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(AutoTitle, TakesTheRequestOfTheFirstLine) {
  EXPECT_EQ(auto_title_from_message(GetParam().content, GetParam().attachments), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoTitle,
    ::testing::Values(TitleCase{"HeadingAndRequestPhrase", "## 请帮我：安装 ModA 和 ModB！谢谢", {}, "安装 ModA 和 ModB"},
                      TitleCase{"AttachmentOnly", "  ", {DocumentAttachment{"log.txt", "x"}}, "log.txt"},
                      TitleCase{"OnlyMarks", "###", {}, "新对话"},
                      TitleCase{"FirstNonBlankLine", "\r\n  \n> 我想 更新  游戏\t 补丁？\n其他", {}, "更新 游戏 补丁"},
                      TitleCase{"FullStopDoesNotEnd", "Install v1.2, please", {}, "Install v1.2, please"},
                      TitleCase{"SixtyOneCharacters", std::string(61, 'a'), {}, std::string(59, 'a') + "…"},
                      TitleCase{"ExactlySixty", std::string(60, 'b'), {}, std::string(60, 'b')},
                      TitleCase{"NothingLeftFallsBackToTheLine", "请！", {}, "请！"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConversationStore, FirstUserMessageTitlesAndCategorisesOnce) {
  const auto id = insert_conversation(db_, NewConversation{.title = ""})->id;
  add_message(id, NewChatMessage{.role = "user", .content = "请帮我安装 SkyUI mod"});
  add_message(id, NewChatMessage{.role = "user", .content = "卸载 X 模组"});
  EXPECT_EQ(text("SELECT title FROM conversations WHERE id=?1", {id}), "安装 SkyUI mod");
  EXPECT_EQ(count("SELECT auto_title_pending FROM conversations WHERE id=?1", {id}), 0);
  EXPECT_EQ(text("SELECT category FROM conversations WHERE id=?1", {id}), "install");
  EXPECT_EQ(count("SELECT message_count FROM conversations WHERE id=?1", {id}), 2);
}

TEST_F(ConversationStore, BlankUserMessageLeavesTheTitle) {
  const auto id = insert_conversation(db_, NewConversation{.title = ""})->id;
  add_message(id, NewChatMessage{.role = "user", .content = "  "});
  EXPECT_EQ(count("SELECT auto_title_pending FROM conversations WHERE id=?1", {id}), 1);
}

struct RefusedMessage {
  std::string name;
  NewChatMessage message;
  std::string text;
};

class RefusedMessages : public AgentDb, public ::testing::WithParamInterface<RefusedMessage> {};

TEST_P(RefusedMessages, StoreNothing) {
  const auto id = new_conversation();
  auto stored = db_.transaction([&](db::Connection& conn) { return insert_chat_message(conn, id, GetParam().message); });
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), GetParam().text);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT message_count FROM conversations"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedMessages,
    ::testing::Values(
        RefusedMessage{"UnknownRole", {.role = "robot", .content = "x"}, "无效的消息角色"},
        RefusedMessage{"ToolWithoutCallId", {.role = "tool", .content = "x"}, "tool 消息必须且仅能携带 tool_call_id"},
        RefusedMessage{"UserWithCallId",
                       {.role = "user", .content = "x", .tool_call_id = "c1"},
                       "tool 消息必须且仅能携带 tool_call_id"},
        RefusedMessage{
            "EmptyCallId", {.role = "tool", .content = "x", .tool_call_id = ""}, "tool 消息必须且仅能携带 tool_call_id"},
        RefusedMessage{"CallsOnUser",
                       {.role = "user", .content = "x", .tool_calls = nlohmann::json::array({wire_call("a", "f")})},
                       "工具调用只能属于 assistant 消息"},
        RefusedMessage{"CallsNotArray",
                       {.role = "assistant", .tool_calls = nlohmann::json::object()},
                       "tool_calls 必须为 OpenAI function 调用数组"},
        RefusedMessage{"EmptyName",
                       {.role = "assistant", .tool_calls = nlohmann::json::array({wire_call("a", "")})},
                       "无效的 function 工具调用"},
        RefusedMessage{
            "RepeatedId",
            {.role = "assistant", .tool_calls = nlohmann::json::array({wire_call("a", "f"), wire_call("a", "g")})},
            "重复的工具调用 ID"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConversationStore, RenameChecksLengthAndKeepsUpdatedAt) {
  const auto id = insert_conversation(db_, NewConversation{.title = ""})->id;
  const auto before = text("SELECT updated_at FROM conversations WHERE id=?1", {id});
  ASSERT_TRUE(rename_conversation_title(db_, id, std::string(60, 'x')));
  EXPECT_EQ(text("SELECT updated_at FROM conversations WHERE id=?1", {id}), before);
  EXPECT_EQ(count("SELECT auto_title_pending FROM conversations WHERE id=?1", {id}), 0);
  for (const std::string bad : {std::string(61, 'x'), std::string("  "), std::string("a\tb")}) {
    auto refused = rename_conversation_title(db_, id, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "对话名称必须为 1–60 个字符，且不能包含控制字符");
  }
  auto missing = set_conversation_pinned_flag(db_, "conv_missing", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "会话");
}

TEST_F(ConversationStore, PermissionModeIsStoredAsJsonTextAndRemovedByNull) {
  const auto id = new_conversation();
  ASSERT_TRUE(write_conversation_permission_mode(db_, id, "auto_approve"));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key=?1", {conversation_permission_key(id)}), "\"auto_approve\"");
  {
    auto guard = db_.lock();
    EXPECT_EQ(load_conversation(guard.conn(), id)->permission_mode, "auto_approve");
  }
  auto bad = write_conversation_permission_mode(db_, id, "Auto_Approve");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "无效的 permission_mode");
  ASSERT_TRUE(write_conversation_permission_mode(db_, id, std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key=?1", {conversation_permission_key(id)}), 0);
  exec("INSERT INTO settings (key,value) VALUES (?1,'\"root\"')", {conversation_permission_key(id)});
  auto guard = db_.lock();
  auto damaged = load_conversation(guard.conn(), id);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "无效的 permission_mode");
}

TEST_F(ConversationStore, MessagesReadBackInInsertionOrderWithTheirColumns) {
  const auto id = new_conversation();
  add_message(id, NewChatMessage{.role = "user", .content = "hi", .attachments = {DocumentAttachment{"a.md", "# A"}}});
  add_message(id, NewChatMessage{.role = "assistant", .tool_calls = nlohmann::json::array({wire_call("c1", "read_file")})});
  add_message(id, NewChatMessage{.role = "tool", .content = "{}", .tool_call_id = "c1"});
  exec("UPDATE messages SET created_at='same' WHERE conversation_id=?1", {id});
  auto loaded = load_chat_messages(db_, id);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->messages.size(), 3u);
  EXPECT_EQ(loaded->messages[0].role, "user");
  EXPECT_EQ(loaded->messages[2].tool_call_id, "c1");
  const auto text_form = json::write(loaded->messages[0]);
  EXPECT_NE(text_form.find(R"("attachments":[{"kind":"document","name":"a.md","markdown":"# A"}])"), std::string::npos)
      << text_form;
  EXPECT_EQ(text_form.find("origin"), std::string::npos);
  EXPECT_NE(json::write(loaded->messages[2]).find(R"("tool_calls":null,"tool_call_id":"c1")"), std::string::npos);

  exec("UPDATE messages SET origin_json='{oops' WHERE role='user'");
  auto broken = load_chat_messages(db_, id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Db);
}

TEST_F(ConversationStore, ModelHistoryStartsAfterTheCheckpointWithTheQuestionItAnswers) {
  const auto id = new_conversation();
  add_message(id, NewChatMessage{.role = "user", .content = "old"});
  add_message(id, NewChatMessage{.role = "user", .content = "question"});
  const auto checkpoint = add_message(id, NewChatMessage{.role = "assistant", .content = "partial"});
  add_message(id, NewChatMessage{.role = "assistant", .tool_calls = nlohmann::json::array({wire_call("c1", "f")})});
  add_message(id, NewChatMessage{.role = "tool", .content = "done", .tool_call_id = "c1"});
  exec("UPDATE conversations SET task_summary='sum',context_summary_through_message_id=?2 WHERE id=?1", {id, checkpoint});
  auto history = load_model_history(db_, id);
  ASSERT_TRUE(history) << history.error().display();
  EXPECT_EQ(history->summary, "sum");
  ASSERT_EQ(history->messages.size(), 3u);
  EXPECT_EQ(history->messages[0].message, nlohmann::json({{"role", "user"}, {"content", "question"}}));
  EXPECT_EQ(history->messages[1].message["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(history->messages[2].message["tool_call_id"], "c1");

  // Changing a message at or before the checkpoint drops it; the whole history comes back.
  exec("UPDATE messages SET content='changed' WHERE content='old'");
  auto whole = load_model_history(db_, id);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->summary, std::nullopt);
  EXPECT_EQ(whole->messages.size(), 5u);
}

TEST_F(ConversationStore, DeletingRefusesWhileAnApprovalIsPendingThenRemovesEverything) {
  const auto id = new_conversation();
  add_message(id, NewChatMessage{.role = "user", .content = "x"});
  ASSERT_TRUE(write_conversation_permission_mode(db_, id, "full_trust"));
  exec("INSERT INTO agent_turns (id,conversation_id,status,created_at) VALUES ('turn_1',?1,'done','t')", {id});
  exec("INSERT INTO approvals (id,conversation_id,kind,title,status,created_at) VALUES ('a1',?1,'tool','t','pending','t')",
       {id});
  ASSERT_TRUE(record_agent_event(emitter_, "turn_1", id, std::nullopt, "done", {{"status", "done"}}));
  auto refused = db_.transaction([&](db::Connection& conn) { return delete_conversation_rows(conn, id); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "请先结束此对话中的任务，再删除对话");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);

  exec("UPDATE approvals SET status='approved'");
  ASSERT_TRUE(db_.transaction([&](db::Connection& conn) { return delete_conversation_rows(conn, id); }));
  for (const char* table : {"messages", "agent_events", "approvals", "agent_turns", "conversations"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'conversation.%'"), 0);
}

}  // namespace
}  // namespace vlm::agent::testing
