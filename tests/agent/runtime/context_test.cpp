/*
 * Pins the text and JSON handed to the model and to tool callers: typed-text excerpts, the system
 * prompt, scrubbed tool calls, the registry's lists and a conversation's workspace. Pure helpers
 * are called directly, while the ContextBuild tests work on the database of the shared AgentDb
 * fixture, filled through its helpers and then changed with raw SQL to reach special states.
 * Several expectations compare exact strings, so key order, spacing and the Chinese wording are
 * part of the contract. The registry tests register small tool classes whose only real content is
 * a name.
 */
#include <ostream>

#include <gtest/gtest.h>

#include "agent/context/system_prompt.hpp"
#include "agent/response_language/response_language.hpp"
#include "agent/store/reply_tool_calls.hpp"
#include "agent/tools/registry.hpp"
#include "agent/workspace/workspace.hpp"
#include "agent_fixture.hpp"

namespace vlm::agent::testing {
namespace {

class ContextBuild : public AgentDb {};

TEST(TypedUserText, CountsOnlyTheUsersOwnTyping) {
  EXPECT_EQ(typed_user_text_excerpt("  hi  ", std::nullopt), "hi");
  // An edited message still counts as typed, while a mod_request does not. The next two cases show
  // the cautious side: an origin that is not JSON, or whose kind is not a string, also yields
  // nothing instead of an error.
  EXPECT_EQ(typed_user_text_excerpt("hi", R"({"kind":"edited"})"), "hi");
  EXPECT_EQ(typed_user_text_excerpt("hi", R"({"kind":"mod_request"})"), std::nullopt);
  EXPECT_EQ(typed_user_text_excerpt("hi", "{not json"), std::nullopt);
  EXPECT_EQ(typed_user_text_excerpt("hi", R"({"kind":3})"), std::nullopt);
  // Text that trims to nothing gives no value, not an empty string.
  EXPECT_EQ(typed_user_text_excerpt(" \n ", std::nullopt), std::nullopt);
  // The limit is 192 characters, twice 96. Text of exactly that length stays whole; at 193 the
  // first 96 and last 96 are joined by an ellipsis, so here only the middle X is lost.
  const std::string exact(192, 'a');
  EXPECT_EQ(typed_user_text_excerpt(exact, std::nullopt), exact);
  const std::string longer = std::string(96, 'a') + "X" + std::string(96, 'b');
  EXPECT_EQ(typed_user_text_excerpt(longer, std::nullopt), std::string(96, 'a') + " … " + std::string(96, 'b'));
}

// Eleven user messages are stored, but the last is not typed text, so it neither becomes the
// current text nor takes one of the eight places. Of m0 to m9 the newest eight remain, newest
// first: m9 down to m2.
TEST_F(ContextBuild, EvidenceKeepsTheNewestEightTypedTexts) {
  const auto id = new_conversation();
  for (int i = 0; i < 10; ++i) add_message(id, NewChatMessage{.role = "user", .content = "m" + std::to_string(i)});
  const auto request = add_message(id, NewChatMessage{.role = "user", .content = "装"});
  // The origin is set by SQL after the insert; it is what turns the newest message from typed text
  // into a request.
  exec("UPDATE messages SET origin_json='{\"kind\":\"mod_request\"}' WHERE id=?1", {request});
  auto evidence = read_latest_user_language(db_, id, "zh-CN");
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->current_user_text, std::nullopt);
  ASSERT_EQ(evidence->prior_user_texts.size(), 8u);
  EXPECT_EQ(evidence->prior_user_texts.front(), "m9");
  EXPECT_EQ(evidence->prior_user_texts.back(), "m2");
  const auto note = language_evidence_note(*evidence, true);
  ASSERT_TRUE(note);
  // The header line has 74 characters; with the newline and the first two characters of the JSON
  // object that makes 77. Only the start is compared, so the rest of the object can change freely.
  EXPECT_EQ((*note)["content"].get<std::string>().substr(0, 77),
            "[Language evidence only: excerpts of earlier or compacted typed user text]\n{\"");
}

TEST_F(ContextBuild, SystemPromptCarriesTheModeLanguageAndWorkspace) {
  add_game("g1");
  // Creating the conversation with a game_id is enough to give it a workspace: the prompt below
  // shows the selection as ["g1"].
  const auto id = insert_conversation(db_, NewConversation{.title = "x", .game_id = "g1"})->id;
  add_message(id, NewChatMessage{.role = "user", .content = "你好"});
  auto context = build_system_prompt(db_, SkillServices{.db = db_}, id, PermissionMode::FullTrust, "zh-CN");
  ASSERT_TRUE(context) << context.error().display();
  const auto prompt = context->messages[0]["content"].get<std::string>();
  // The prompt is checked piecewise: fixed opening, permission sentence, typed-text sentence,
  // locale and workspace, then the closing sentence. Text added between these pieces breaks
  // nothing here, but text after the last one does.
  EXPECT_TRUE(prompt.starts_with("You are a game mod management assistant.\nFor all player-facing prose"));
  EXPECT_NE(prompt.find("本轮权限：完全信任（允许的操作不弹出工具审批）。目标与范围已明确时"), std::string::npos);
  EXPECT_NE(prompt.find(std::string(kTypedTextSentence) + "\n"), std::string::npos);
  EXPECT_NE(prompt.find("use the effective UI locale (zh-CN)."), std::string::npos);
  // The workspace is embedded as compact JSON with sorted keys, and unknown values are written as
  // null instead of being left out. The surrounding Chinese text is matched too, so the JSON must
  // stay inside its sentence.
  EXPECT_NE(
      prompt.find(
          R"(。当前工作区游戏: {"games":[{"adapterSlug":null,"adapterVersion":null,"id":"g1","name":"g1","platform":"unknown","rootPath":"/games/g1","slug":"g1","steamAppId":null}],"selection":["g1"]}。selection 为 null)"),
      std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with("工作区不改变桌面文件权限和工具审批规则。"));
  ASSERT_EQ(context->messages.size(), 2u);  // no evidence note: the only user message is the current one
  EXPECT_EQ(context->messages[1]["content"], "你好");
  // The system prompt is built, not read from a stored message, so its entry has no id.
  EXPECT_EQ(context->message_ids[0], std::nullopt);
}

// No selection and an empty selection are opposites: std::nullopt lists every game, an empty
// vector lists none. The games are added as b, then a, so the expected order cannot come from
// insertion.
TEST_F(ContextBuild, WithoutASelectionEveryGameIsListedByName) {
  add_game("b");
  add_game("a");
  auto games = list_workspace_games(db_, std::nullopt);
  ASSERT_TRUE(games);
  EXPECT_EQ(*games, nlohmann::json::parse(R"([{"id":"a","name":"a"},{"id":"b","name":"b"}])"));
  EXPECT_EQ(*list_workspace_games(db_, std::vector<std::string>{}), nlohmann::json::array());
}

// The messages are changed in place. The second answer to r1 keeps its download_url, so a call id
// is used up by its first tool message; a later one with the same id is left alone.
TEST(ScrubDownloadLinks, DropsTheLinksOfResolvedModsOnlyForTheirFirstAnswer) {
  const std::string uuid = "0123abcd-0000-4000-8000-00000000abcd";
  // The arguments and contents are JSON held as text inside JSON, so the scrub has to parse and
  // rewrite these strings, not just walk the outer objects.
  std::vector<nlohmann::json> messages = {
      {{"role", "assistant"},
       {"tool_calls",
        {{{"id", "r1"}, {"type", "function"}, {"function", {{"name", "resolve_mod"}, {"arguments", "{}"}}}},
         {{"id", "d1"},
          {"type", "function"},
          {"function", {{"name", "download_mod"}, {"arguments", R"({"resolution_id":")" + uuid + R"(","extra":1})"}}}}}}},
      {{"role", "tool"},
       {"tool_call_id", "r1"},
       {"content",
        R"({"download":{"download_url":"https://x/a.zip","homepage_url":"h","size":1},"homepage_url":"h","id":"m"})"}},
      {{"role", "tool"}, {"tool_call_id", "r1"}, {"content", R"({"download":{"download_url":"u"}})"}}};
  scrub_download_links(messages);
  // These arguments carry a resolution id, an extra member and no game, and are reduced to an
  // empty object.
  EXPECT_EQ(messages[0]["tool_calls"][1]["function"]["arguments"], "{}");
  // Both link fields go, homepage_url at the top level as well as inside download, while size and
  // id survive.
  EXPECT_EQ(messages[1]["content"], R"({"download":{"size":1},"id":"m"})");
  EXPECT_EQ(messages[2]["content"], R"({"download":{"download_url":"u"}})");
}

TEST(CanonicalDownloadArguments, KeepOnlyTheResolutionAndClassification) {
  const std::string uuid = "0123abcd-0000-4000-8000-00000000abcd";
  // The result is written anew with sorted keys, which is why gameId comes first although it was
  // given last.
  EXPECT_EQ(canonical_download_mod_arguments(R"({"resolution_id":")" + uuid + R"(","gameId":"g1"})"),
            R"({"gameId":"g1","resolution_id":")" + uuid + "\"}");
  // Neither a lone upper-case id nor text that is not JSON is reported as an error; both become
  // the empty object, so a caller gets valid JSON back in each case.
  EXPECT_EQ(canonical_download_mod_arguments(R"({"resolution_id":"0123ABCD-0000-4000-8000-00000000ABCD"})"), "{}");
  EXPECT_EQ(canonical_download_mod_arguments("not json"), "{}");
}

// One row of the table below. The name becomes the test's suffix, so it must be unique and use
// only letters, digits and underscores.
struct ClassificationCase {
  std::string name;
  std::string classification;  // members to add beside the resolution id
  bool kept;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ClassificationCase& c, std::ostream* out) { *out << c.name; }

class CanonicalDownloadClassification : public ::testing::TestWithParam<ClassificationCase> {};

// The classification is checked by the download's own rules: a call the tool would refuse for its
// game or author is stored as "{}".
TEST_P(CanonicalDownloadClassification, KeepsOnlyAClassificationTheDownloadAccepts) {
  const std::string uuid = "0123abcd-0000-4000-8000-00000000abcd";
  // The classification is pasted in as raw text after a comma, so it must be one or more complete
  // JSON members. PlainGameId gives {"resolution_id":"0123...","gameId":"g-1_x"}.
  const std::string given = std::string(R"({"resolution_id":")") + uuid + "\"," + GetParam().classification + "}";
  const std::string canonical = canonical_download_mod_arguments(given);
  if (GetParam().kept) {
    // For accepted cases it is enough that the id survives; the exact canonical text is pinned by
    // the test above.
    EXPECT_NE(canonical, "{}");
    EXPECT_NE(canonical.find(uuid), std::string::npos) << canonical;
  } else {
    EXPECT_EQ(canonical, "{}");
  }
}

// The long id has 129 bytes, one over the limit named in its case. The last row pairs a valid
// gameId with a link as author: one bad member empties the whole call, not just that member.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalDownloadClassification,
    ::testing::Values(ClassificationCase{"PlainGameId", R"("gameId":"g-1_x")", true},
                      ClassificationCase{"GameIdWithASpace", R"("gameId":"a b")", false},
                      ClassificationCase{"GameIdOfMoreThan128Bytes", R"("gameId":")" + std::string(129, 'a') + "\"", false},
                      ClassificationCase{"PlainGameName", R"("gameName":"Skyrim")", true},
                      ClassificationCase{"BlankGameName", R"("gameName":"   ")", false},
                      ClassificationCase{"GameNameWithAScheme", R"("gameName":"https://x.example")", false},
                      ClassificationCase{"AuthorThatIsALink", R"("gameId":"g1","author":"https://x.example/u")", false}),
    [](const auto& info) { return info.param.name; });

// The arguments stay a JSON string, "{}" in quotes, and are not expanded into an object. The other
// keys come out sorted.
TEST(ToolCallsWireList, KeepsTheArgumentsAsText) {
  EXPECT_EQ(tool_calls_wire_list({{"c1", "list_games", "{}"}}).dump(),
            R"([{"function":{"arguments":"{}","name":"list_games"},"id":"c1","type":"function"}])");
}

// The least a tool needs to be registered: a name, a fixed description and an object schema. The
// registry tests read only its definition; execute is there to satisfy the interface.
class NamedTool : public AgentTool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  ToolDefinition definition() const override { return {name_, "d", {{"type", "object"}}, 0}; }
  Result<nlohmann::json> execute(const ToolContext&, const nlohmann::json&, const ToolPreview&) const override {
    return nlohmann::json::object();
  }

 private:
  std::string name_;
};

TEST(ToolRegistryTest, RegistersAGroupWholeOrNotAtAll) {
  ToolRegistry registry;
  ASSERT_TRUE(register_agent_tools(registry, {std::make_shared<NamedTool>("b"), std::make_shared<NamedTool>("a")}));
  // The valid name c stands before the clashing a, so a registry that inserted one tool at a time
  // would already hold c when the clash is found. The lookup of c below shows that it does not.
  auto clash = register_agent_tools(registry, {std::make_shared<NamedTool>("c"), std::make_shared<NamedTool>("a")});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "工具名冲突: a");
  EXPECT_FALSE(get_tool(registry, "c"));
  auto bad = register_agent_tools(registry, {std::make_shared<NamedTool>(std::string(129, 'x'))});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "工具名无效");
  EXPECT_EQ(get_tool(registry, "zz").error().text(), "工具未注册: zz");
  const auto schemas = list_agent_tool_schemas(registry);
  // Only the first group remains after both refusals. It was registered as b, a but is listed by
  // name.
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0]["function"]["name"], "a");
}

TEST(ToolRegistryTest, NamesAreLettersDigitsAndUnderscoresUpTo128Bytes) {
  ToolRegistry registry;
  EXPECT_TRUE(register_agent_tools(registry, {std::make_shared<NamedTool>(std::string(128, 'x'))}));
  // One name for each way to fail: empty, a hyphen, a letter outside ASCII and a space. The limit
  // of 128 bytes is itself allowed, as the registration above shows.
  for (const std::string bad : {"", "read-file", "lés", "a b"}) {
    auto refused = register_agent_tools(registry, {std::make_shared<NamedTool>(bad)});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "工具名无效") << bad;
  }
}

// Offered to outside hosts under its own declaration.
class OutsideNamedTool : public NamedTool {
 public:
  using NamedTool::NamedTool;
  // Starts from the tool's own definition and replaces the description alone, so name and schema
  // cannot drift apart between the two audiences.
  ToolDefinition mcp_definition() const override {
    auto definition = this->definition();
    definition.description = "for outside hosts";
    return definition;
  }
};

// Four tools are registered and two exported. web_search is not listed for export, and
// mcp__x__read_dir stays out although its name ends in that of an exported tool.
TEST(ToolRegistryTest, TheExportHoldsOnlyListedToolsAndNoOutsideServersTools) {
  ToolRegistry registry;
  ASSERT_TRUE(register_agent_tools(
      registry, {std::make_shared<NamedTool>("web_search"), std::make_shared<NamedTool>("scan_games"),
                 std::make_shared<OutsideNamedTool>("read_dir"), std::make_shared<NamedTool>("mcp__x__read_dir")}));
  const auto exported = list_exported_tool_schemas(registry);
  ASSERT_EQ(exported.size(), 2u);
  EXPECT_EQ(exported[0]["function"]["name"], "read_dir");
  EXPECT_EQ(exported[0]["function"]["description"], "for outside hosts");
  EXPECT_EQ(exported[1]["function"]["name"], "scan_games");
  EXPECT_EQ(list_agent_tool_schemas(registry).size(), 4u);
  // Sorted by name, index 1 is read_dir. The agent's own list shows "d", so the outside
  // declaration is used for the export and nowhere in this list.
  EXPECT_EQ(list_agent_tool_schemas(registry)[1]["function"]["description"], "d");
}

// The prefix tells callers of different kinds apart even if their ids were equal. A desktop call
// has no id and gets a fixed label.
TEST(ToolOwnerLabel, NamesTheCaller) {
  EXPECT_EQ(owner_label(ToolContext{.caller = ToolCaller::Desktop}), "desktop-tool");
  EXPECT_EQ(owner_label(ToolContext{.caller = ToolCaller::Agent, .caller_id = "conv_1"}), "agent:conv_1");
  EXPECT_EQ(owner_label(ToolContext{.caller = ToolCaller::Mcp, .caller_id = "c7"}), "mcp:c7");
}

TEST_F(ContextBuild, WorkspaceChangesOnlyWhileIdleAndOnlyWithRegisteredGames) {
  add_game("g1");
  add_game("g2");
  const auto id = new_conversation();
  // The repeated g1 is dropped and the first occurrences keep their order. With two games in the
  // workspace, the single game_id is empty.
  auto changed = set_conversation_workspace_games(db_, id, std::vector<std::string>{"g1", "g1", "g2"});
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(changed->workspace_game_ids, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(changed->game_id, std::nullopt);
  // A timestamp far in the past makes any write visible: setting the same list again must leave
  // updated_at untouched.
  exec("UPDATE conversations SET updated_at='2000-01-01T00:00:00.000Z'");
  auto same = set_conversation_workspace_games(db_, id, std::vector<std::string>{"g1", "g2"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->updated_at, "2000-01-01T00:00:00.000Z");
  auto blank = set_conversation_workspace_games(db_, id, std::vector<std::string>{" "});
  ASSERT_FALSE(blank);
  // The refused id is appended to the message as it is, so the text ends in two spaces: one after
  // the colon and the id itself.
  EXPECT_EQ(blank.error().text(), "工作区包含无效游戏 ID:  ");
  // A running turn blocks the change, even one that would only clear the workspace.
  exec("INSERT INTO agent_turns (id,conversation_id,status,created_at) VALUES ('t',?1,'running','t')", {id});
  auto busy = set_conversation_workspace_games(db_, id, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "请先结束此对话中的任务，再切换工作区");
}

}  // namespace
}  // namespace vlm::agent::testing
