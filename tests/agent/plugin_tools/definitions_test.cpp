// The six adapter-package tool definitions as the model and the local MCP server see them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/plugin_tools/plugin_tools.hpp"
#include "core/json/value.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

// The expected shape of one definition. The description is pinned by its size in bytes, not
// characters, so a Chinese character counts three in UTF-8. The arguments stand in schema order,
// because `required` is compared as an array.
struct DefinitionCase {
  std::string name;
  std::size_t description_bytes;
  std::vector<std::string> arguments;
  std::uint8_t effect;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace.
// Without it a failing case is printed as raw bytes.
void PrintTo(const DefinitionCase& c, std::ostream* out) { *out << c.name; }

class PluginToolDefinition : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(PluginToolDefinition, HasItsDescriptionArgumentsAndClass) {
  const auto& expected = GetParam();
  auto definition = plugin_tool_definition(expected.name);
  ASSERT_TRUE(definition) << definition.error().debug();
  EXPECT_EQ(definition->name, expected.name);
  EXPECT_EQ(definition->description.size(), expected.description_bytes);
  EXPECT_EQ(definition->effect, expected.effect);
  // Starts as an empty object and not as a null value, so that a tool without arguments compares
  // equal to `{}`.
  json properties = json::object();
  for (const auto& argument : expected.arguments) properties[argument] = {{"type", "string"}};
  // The whole schema is compared, so an extra key anywhere in it fails. All arguments are plain
  // strings and all are required: write_plugin_draft gives
  // ["slug","adapter_json","skill_markdown"].
  EXPECT_EQ(definition->parameters, (json{{"type", "object"},
                                          {"properties", properties},
                                          {"required", expected.arguments},
                                          {"additionalProperties", false}}));
}

// Writing a draft and installing are class 2; listing, reading and validating are 0.
INSTANTIATE_TEST_SUITE_P(SixTools, PluginToolDefinition,
                         ::testing::Values(DefinitionCase{"list_plugin_packages", 41, {}, 0},
                                           DefinitionCase{"read_plugin_package", 87, {"slug"}, 0},
                                           DefinitionCase{
                                               "write_plugin_draft", 296, {"slug", "adapter_json", "skill_markdown"}, 2},
                                           DefinitionCase{"list_plugin_drafts", 36, {}, 0},
                                           DefinitionCase{"validate_plugin", 102, {"draft_id"}, 0},
                                           DefinitionCase{"install_plugin", 124, {"draft_id"}, 2}),
                         [](const ::testing::TestParamInfo<DefinitionCase>& info) { return info.param.name; });

// The default JSON object keeps its keys sorted, so the text starts with `additionalProperties`
// whatever order the keys were set in. Empty `properties` and `required` are written out, not
// dropped.
TEST(PluginToolDefinitions, AToolWithoutArgumentsWritesItsSchemaInByteOrder) {
  auto definition = plugin_tool_definition("list_plugin_drafts");
  ASSERT_TRUE(definition);
  EXPECT_EQ(vlm::json::compact_text(definition->parameters),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
}

TEST(PluginToolDefinitions, AnotherNameHasNone) {
  auto definition = plugin_tool_definition("publish_plugin");
  ASSERT_FALSE(definition);
  EXPECT_EQ(definition.error().kind(), ErrorKind::NotFound);
}

struct ArgumentCase {
  std::string label;
  json arguments;
};
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.label; }

class RequiredStringArgument : public ::testing::TestWithParam<ArgumentCase> {};

// All cases share one error, so a missing key and a wrong type look the same to the caller. The
// display text puts the kind's own prefix before the message.
TEST_P(RequiredStringArgument, RefusesWhatIsNotAStringAtTheKey) {
  auto text = required_string_arg(GetParam().arguments, "draft_id");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(text.error().display(), "无效输入: 缺少字符串参数: draft_id");
}

// The number 5 is not turned into "5", and a nested object is not searched for a string. With an
// array there is no key to look up at all, which has to end in the same refusal and not in an
// exception.
INSTANTIATE_TEST_SUITE_P(Refusals, RequiredStringArgument,
                         ::testing::Values(ArgumentCase{"Number", {{"draft_id", 5}}},
                                           ArgumentCase{"Missing", json::object()},
                                           ArgumentCase{"Null", {{"draft_id", nullptr}}},
                                           ArgumentCase{"NotAnObject", json::array({"x"})},
                                           ArgumentCase{"NestedObject", {{"draft_id", {{"id", "x"}}}}}),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.label; });

// Nothing is trimmed: the leading space and the newline survive. The unrelated key `other` is no
// reason to refuse.
TEST(RequiredStringArgumentText, GivesTheTextUnchanged) {
  auto text = required_string_arg(json{{"draft_id", " draft\n"}, {"other", 1}}, "draft_id");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, " draft\n");
}

}  // namespace
}  // namespace vlm::agent
