// The receipts stored for the model in place of plug-in results, and the placeholders that replace
// the package texts of committed draft writes before each model request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/plugin_tools/model_context.hpp"
#include "core/json/value.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

// The package texts are strings even where they hold JSON. The adapter therefore ends up as JSON
// text inside the arguments, which are JSON text themselves.
const std::string kAdapter = R"({"slug":"demo-game","version":"1.0.0"})";
const std::string kSkill = "---\nname: demo-game\n---\n";

// One tool call as it stands in the message history. The arguments are a dumped string and not an
// object, so compaction has to parse them, replace the texts and write them back.
json write_call(const std::string& id, const std::string& slug = "demo-game") {
  return json{{"id", id},
              {"type", "function"},
              {"function",
               {{"name", "write_plugin_draft"},
                {"arguments", json{{"slug", slug}, {"adapter_json", kAdapter}, {"skill_markdown", kSkill}}.dump()}}}};
}

json assistant(json calls) { return json{{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(calls)}}; }

// The id ties the answer to its call, and the receipt is carried as JSON text in `content`.
json tool_message(const std::string& id, const json& content) {
  return json{{"role", "tool"}, {"tool_call_id", id}, {"content", vlm::json::compact_text(content)}};
}

// A receipt that permits compaction: the status is "committed" and there is a draftPath where the
// full texts can be found again. The cases below take away or change one of these at a time.
json committed_receipt(const std::string& slug = "demo-game") {
  return json{{"status", "committed"},
              {"draftId", "draft_0123456789abcdef0123456789abcdef"},
              {"slug", slug},
              {"draftPath", "/data/staging/plugin-drafts/draft_0123456789abcdef0123456789abcdef/" + slug},
              {"transactionId", "txn_1"},
              {"reconciliation", {{"registered", json::array()}, {"disabled", json::array()}, {"issues", json::array()}}}};
}

// Parses the argument text of one call again; `index` chooses among the calls of the same reply.
json arguments_of(const json& message, std::size_t index = 0) {
  return json::parse(message["tool_calls"][index]["function"]["arguments"].get<std::string>());
}

// What remains of a committed call. The two placeholders tell the model where the originals are:
// under the receipt's draftPath, or through read_plugin_package once installed. The slug stays as
// it is.
const json kPlaceholders = {{"adapter_json", "[原文见回执 draftPath 下的 adapter.json；安装后用 read_plugin_package 读取]"},
                            {"skill_markdown", "[原文见回执 draftPath 下的 SKILL.md；安装后用 read_plugin_package 读取]"},
                            {"slug", "demo-game"}};

TEST(CompactPluginDraftCalls, ReplacesTheTextsOfACommittedDraftOnceAndOnlyOnce) {
  std::vector<json> messages = {json{{"role", "user"}, {"content", "写一个适配包"}},
                                assistant(json::array({write_call("c1")})), tool_message("c1", committed_receipt())};
  // The return value says whether a message was changed.
  EXPECT_TRUE(compact_plugin_draft_calls(messages));
  EXPECT_EQ(arguments_of(messages[1]), kPlaceholders);
  // Compared as text too: the arguments are written back in compact form, with no spaces and the
  // keys in sorted order.
  EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["arguments"], vlm::json::compact_text(kPlaceholders));
  const std::vector<json> once = messages;
  // A second pass finds the same committed receipt but has nothing left to change. It reports
  // false and leaves the messages equal, so running it before each request gives a stable history.
  EXPECT_FALSE(compact_plugin_draft_calls(messages));
  EXPECT_EQ(messages, once);
}

struct KeptCase {
  std::string label;
  std::vector<json> messages;
};
void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.label; }

class CompactPluginDraftCallsKeeps : public ::testing::TestWithParam<KeptCase> {};

// Works on a copy, since the parameter is const, and checks both halves of the promise: false is
// returned and not one message differs.
TEST_P(CompactPluginDraftCallsKeeps, TheFullArguments) {
  std::vector<json> messages = GetParam().messages;
  const std::vector<json> before = messages;
  EXPECT_FALSE(compact_plugin_draft_calls(messages));
  EXPECT_EQ(messages, before);
}

// Differs from the committed receipt in its status alone, so a case built on it shows that the
// status by itself decides.
json other_receipt(std::string status) {
  json receipt = committed_receipt();
  receipt["status"] = std::move(status);
  return receipt;
}

// Each case breaks one condition for compaction: a committed status, a draftPath, content that
// parses, a matching id, an answer in the group right after the call, and the tool's name. If any
// fails, the full texts have to stay, because the model may have no other place to get them from.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompactPluginDraftCallsKeeps,
    ::testing::Values(KeptCase{"AnErrorResult",
                               {assistant(json::array({write_call("c1")})),
                                tool_message("c1", json{{"error", "权限被拒绝: 用户拒绝了此操作"}})}},
                      KeptCase{"ANotCommittedStatus",
                               {assistant(json::array({write_call("c1")})), tool_message("c1", other_receipt("planned"))}},
                      KeptCase{"NoDraftPath",
                               {assistant(json::array({write_call("c1")})),
                                tool_message("c1", json{{"status", "committed"}, {"slug", "demo-game"}})}},
                      KeptCase{"ContentThatIsNoJson",
                               {assistant(json::array({write_call("c1")})),
                                json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "not json"}}}},
                      KeptCase{"AnswerOfAnotherCall",
                               {assistant(json::array({write_call("c1")})), tool_message("c2", committed_receipt())}},
                      // The answer must follow its call directly: a user message in between ends the group.
                      KeptCase{"AnswerAfterAnotherMessage",
                               {assistant(json::array({write_call("c1")})), json{{"role", "user"}, {"content", "继续"}},
                                tool_message("c1", committed_receipt())}},
                      KeptCase{
                          "AnotherTool",
                          {assistant(json::array({json{{"id", "c1"},
                                                       {"type", "function"},
                                                       {"function", {{"name", "validate_plugin"}, {"arguments", "{}"}}}}})),
                           tool_message("c1", committed_receipt())}}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return info.param.label; });

// The error comes first and the committed receipt second, under one id. The first answer settles
// the matter.
TEST(CompactPluginDraftCalls, LooksOnlyAtTheFirstAnswerOfACall) {
  // A later message with the same id is never examined once the first one does not show a commit.
  std::vector<json> messages = {assistant(json::array({write_call("c1")})), tool_message("c1", json{{"error", "冲突"}}),
                                tool_message("c1", committed_receipt())};
  EXPECT_FALSE(compact_plugin_draft_calls(messages));
}

// The answers come in another order than the calls, c2 before c1, so they are matched by id. c3
// failed and keeps its texts, while one rewritten call is enough for the result to be true.
TEST(CompactPluginDraftCalls, RewritesEachCommittedCallOfAReplyWithItsOwnSlug) {
  std::vector<json> messages = {
      assistant(json::array({write_call("c1", "demo-game"), write_call("c2", "other-game"), write_call("c3", "third")})),
      tool_message("c2", committed_receipt("other-game")), tool_message("c1", committed_receipt("demo-game")),
      tool_message("c3", json{{"error", "无效输入"}})};
  EXPECT_TRUE(compact_plugin_draft_calls(messages));
  EXPECT_EQ(arguments_of(messages[0], 0), kPlaceholders);
  json other = kPlaceholders;
  other["slug"] = "other-game";
  EXPECT_EQ(arguments_of(messages[0], 1), other);
  EXPECT_EQ(arguments_of(messages[0], 2)["adapter_json"], kAdapter);
}

// The call itself says "demo-game", yet the slug turns null: it is taken from the receipt and not
// from the original arguments.
TEST(CompactPluginDraftCalls, AReceiptWithoutSlugGivesANullSlug) {
  json receipt = committed_receipt();
  receipt.erase("slug");
  std::vector<json> messages = {assistant(json::array({write_call("c1")})), tool_message("c1", receipt)};
  EXPECT_TRUE(compact_plugin_draft_calls(messages));
  EXPECT_EQ(arguments_of(messages[0])["slug"], nullptr);
}

// The nested result is flattened: plan.id becomes transactionId, and the id, slug and path of
// preview.draft become draftId, slug and draftPath. Both package texts, the plan's entries and the
// trust mark are dropped, which is what keeps the stored message small.
TEST(SummarizePluginToolResult, AWrittenDraftKeepsOnlyItsReceipt) {
  const json result = {
      {"status", "committed"},
      {"plan", {{"id", "txn_9"}, {"entries", json::array({json{{"operation", "copy"}}})}}},
      {"preview",
       {{"draft", {{"id", "draft_1"}, {"slug", "demo-game"}, {"path", "/d/draft_1/demo-game"}}},
        {"adapterJson", kAdapter},
        {"skillMarkdown", kSkill},
        {"trust", "untrusted_instructions"}}},
      {"reconciliation", {{"registered", json::array()}, {"disabled", json::array()}, {"issues", json::array()}}}};
  EXPECT_EQ(summarize_plugin_tool_result("write_plugin_draft", result),
            (json{{"status", "committed"},
                  {"draftId", "draft_1"},
                  {"slug", "demo-game"},
                  {"draftPath", "/d/draft_1/demo-game"},
                  {"transactionId", "txn_9"},
                  {"reconciliation", result["reconciliation"]}}));
}

// The draft is reduced to its id and slug, and the package with its skill text is left out.
// Hashes, issues and warnings stay, so the model can still see why a draft is or is not valid.
TEST(SummarizePluginToolResult, AValidationShowsItsSevenKeysInByteOrder) {
  const json result = {{"draft", {{"id", "draft_1"}, {"slug", "demo-game"}, {"path", "/d"}}},
                       {"transactionStatus", "committed"},
                       {"valid", true},
                       {"package", {{"skillMarkdown", kSkill}}},
                       {"hashes", {{"adapterSha256", "a"}, {"skillSha256", "b"}}},
                       {"issues", json::array()},
                       {"warnings", json::array({"w"})}};
  auto receipt = summarize_plugin_tool_result("validate_plugin", result);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(vlm::json::compact_text(*receipt),
            R"({"draftId":"draft_1","hashes":{"adapterSha256":"a","skillSha256":"b"},"issues":[],"slug":"demo-game",)"
            R"("transactionStatus":"committed","valid":true,"warnings":["w"]})");
}

// This preview has warnings but no deployment, and there is no reconciliation either. The four
// values that cannot be filled are written as null, so a receipt has the same keys in both cases.
TEST(SummarizePluginToolResult, AnInstallWithoutDeploymentGivesNulls) {
  auto receipt = summarize_plugin_tool_result(
      "install_plugin",
      json{{"status", "committed"}, {"plan", {{"id", "txn_2"}}}, {"preview", {{"warnings", json::array({"w"})}}}});
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt, (json{{"status", "committed"},
                            {"draftId", nullptr},
                            {"slug", nullptr},
                            {"version", nullptr},
                            {"transactionId", "txn_2"},
                            {"warnings", json::array({"w"})},
                            {"reconciliation", nullptr}}));
}

// An empty answer means that there is no receipt and the result is kept as it is. The committed
// status in the input makes no difference; the tool's name decides.
TEST(SummarizePluginToolResult, OtherToolsPassUnchanged) {
  for (const char* name :
       {"list_plugin_packages", "read_plugin_package", "list_plugin_drafts", "import_cloud_plugin", "plan_file_ops"}) {
    EXPECT_FALSE(summarize_plugin_tool_result(name, json{{"status", "committed"}})) << name;
  }
}

}  // namespace
}  // namespace vlm::agent
