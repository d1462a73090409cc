// The single text of an MCP tool result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tool_helpers/tool_helpers.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

// Accepts a tool result only when its content array holds exactly one element of type text with a
// string in text; a missing type, a number as text, two elements, an empty array or a bare array
// in place of the object yields nullopt.
TEST(SingleTextContent, TakesOnlyOneTextElement) {
  const json good{{"content", {{{"type", "text"}, {"text", "hello"}}}}};
  EXPECT_EQ(single_text_content(good), "hello");
  EXPECT_EQ(single_text_content(json{{"content", {{{"text", "hello"}}}}}), std::nullopt);
  EXPECT_EQ(single_text_content(json{{"content", {{{"type", "text"}, {"text", 5}}}}}), std::nullopt);
  EXPECT_EQ(single_text_content(json{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}}}),
            std::nullopt);
  EXPECT_EQ(single_text_content(json{{"content", json::array()}}), std::nullopt);
  EXPECT_EQ(single_text_content(json::array()), std::nullopt);
}

}  // namespace
}  // namespace vlm::agent
