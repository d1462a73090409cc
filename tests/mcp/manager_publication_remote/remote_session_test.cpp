// The manager plug-in tools' session against the maker platform fake over real HTTPS: how a tool
// result without structured content is read, as a payload or as the platform's stated refusal.
#include "mcp/manager_publication_remote/remote_session.hpp"

#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/maker_platform_fake.hpp"
#include "fakes/stored_secrets.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/db/manager_db.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::manager_publication {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::MakerPlatformFake;

// The fake is built with this key and SetUp stores the same text, so a case cannot fail because
// the platform turns the key down.
const std::string kKey = "mk_live_manager_0123456789abcdef";
// The session recognises this refusal and answers it with a denied error naming
// manager_plugins.read. The same text given twice, or beside structured content, counts as
// unverifiable.
const std::string kScopeText = "this api key does not have the required scope";

json text_item(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
// The page is serialised to a string because a text item carries its payload as JSON inside JSON:
// the item's text is {"items":[]}, which the session has to parse a second time.
json page_text() { return json{{"items", json::array()}}.dump(); }

// A result as the platform writes it for list_my_manager_plugins, and what the session answers.
struct ResultCase {
  std::string name;
  json result;
  // Holds either the expected payload or the expected error, and the test picks its branch by
  // which one is there.
  Result<json> answer;
  friend void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }
};

const AppError kUnverifiable = AppError::other("无法核实 Marrowick管理器插件响应");

class ManagerToolResult : public ::testing::TestWithParam<ResultCase> {
 protected:
  void SetUp() override {
    // A fatal failure inside open() ends just that helper. The wrapper stops SetUp as well, before
    // the next line dereferences secrets.
    ASSERT_NO_FATAL_FAILURE(stored_.open());
    ASSERT_TRUE(stored_.secrets->set_secret_value(download_tasks::kPlatformApiKeyRef, kKey));
  }

  vlm::testing::StoredSecrets stored_;
};

TEST_P(ManagerToolResult, IsReadFromItsOneTextItem) {
  MakerPlatformFake platform(kKey);
  // The result is wrapped under "raw" so that the case controls the whole tool result, including
  // shapes such as a content that is no list.
  platform.script(std::string(kListOwnPluginsTool), json{{"raw", GetParam().result}}.dump());
  auto remote = connect_manager_plugin_remote(*stored_.secrets, {});
  ASSERT_TRUE(remote) << remote.error().display();
  auto answer = (*remote)->run_manager_plugin_tool(kListOwnPluginsTool, {{"limit", 20}, {"offset", 0}}, {});
  if (GetParam().answer) {
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, *GetParam().answer);
  } else {
    ASSERT_FALSE(answer) << answer->dump();
    // Whole errors are compared, so a denied refusal cannot pass for an unverifiable response.
    EXPECT_EQ(answer.error(), GetParam().answer.error());
  }
  // One recorded call in each case: an unreadable or refused result does not make the session ask
  // again.
  ASSERT_EQ(platform.calls().size(), 1u);
  EXPECT_EQ(platform.calls()[0].tool, kListOwnPluginsTool);
}

// The page is accepted when content is a list of exactly one item, typed "text", whose text is a
// string. Each failing case breaks one of these conditions: two good pages are as unverifiable as
// none, and a page beside an image is not picked out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManagerToolResult,
    ::testing::Values(
        ResultCase{
            "OneTextHoldingAPage", {{"content", json::array({text_item(page_text())})}}, json{{"items", json::array()}}},
        ResultCase{"TwoTextsHoldingPages",
                   {{"content", json::array({text_item(page_text()), text_item(page_text())})}},
                   fail(kUnverifiable)},
        ResultCase{"ATextBesideAnImage",
                   {{"content",
                     json::array({text_item(page_text()), {{"type", "image"}, {"data", ""}, {"mimeType", "image/png"}}})}},
                   fail(kUnverifiable)},
        ResultCase{"AnItemOfAnotherType",
                   {{"content", json::array({{{"type", "resource"}, {"text", page_text()}}})}},
                   fail(kUnverifiable)},
        ResultCase{"AnItemWithoutItsType", {{"content", json::array({{{"text", page_text()}}})}}, fail(kUnverifiable)},
        ResultCase{"ATextThatIsNoString",
                   {{"content", json::array({{{"type", "text"}, {"text", {{"items", json::array()}}}}})}},
                   fail(kUnverifiable)},
        ResultCase{"ContentThatIsNoList", {{"content", text_item(page_text())}}, fail(kUnverifiable)},
        ResultCase{"ARefusalInOneText",
                   {{"isError", true}, {"content", json::array({text_item(kScopeText)})}},
                   fail(AppError::denied("Marrowick API Key 缺少 manager_plugins.read 权限"))},
        ResultCase{"ARefusalInTwoTexts",
                   {{"isError", true}, {"content", json::array({text_item(kScopeText), text_item(kScopeText)})}},
                   fail(kUnverifiable)},
        ResultCase{"ARefusalBesideStructuredContent",
                   {{"isError", true},
                    {"content", json::array({text_item(kScopeText)})},
                    {"structuredContent", {{"items", json::array()}}}},
                   fail(kUnverifiable)}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::manager_publication
