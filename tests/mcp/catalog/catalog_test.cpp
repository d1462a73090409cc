// Bridged tool names, the catalog's charges and cursors, and what the agent sees of a tool.
#include "mcp/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include "mcp/budget/memory.hpp"

namespace vlm::mcp {
namespace {

// A readable prefix, an underscore and 32 hex digits make up the name. In the first example 27 + 1
// + 32 = 60 bytes, which is also the upper bound checked at the end.
TEST(BridgedToolName, IsDerivedFromTheServerIdAndTheRemoteName) {
  EXPECT_EQ(bridged_mcp_tool_name("markitdown", "convert_to_markdown"),
            "mcp__markitdown__convert_to_2f575956bed5ab7da44d816737b9e3c5");
  const auto v1 = bridged_mcp_tool_name("modsite", "search_mods_v1");
  const auto v2 = bridged_mcp_tool_name("modsite", "search_mods_v2");
  EXPECT_EQ(v1.substr(0, 24), v2.substr(0, 24));
  // The readable part of both names stops before the final digit, so the hex digits alone keep the
  // two tools apart.
  EXPECT_NE(v1, v2);
  // Two bytes of "é" become two underscores; the cut is by bytes.
  EXPECT_EQ(bridged_mcp_tool_name("\xC3\xA9t\xC3\xA9", "t").substr(0, 14), "mcp____t____t_");
  EXPECT_LE(bridged_mcp_tool_name(std::string(48, 'a'), std::string(256, 'b')).size(), 60U);
}

class Catalog : public ::testing::Test {
 protected:
  // Clears the shared counter and pins a small limit before a test builds its catalog, so that the
  // exact sums below hold.
  void SetUp() override {
    mcp_memory_counter().store(0);
    set_mcp_memory_limit_for_tests(10000);
  }
  void TearDown() override { set_mcp_memory_limit_for_tests(std::nullopt); }
};

TEST_F(Catalog, ChargesUpToTheLimitExactlyAndGivesItAllBack) {
  {
    // The inner block ends the catalog before the last check, which expects its whole charge of
    // 10,000 to be returned.
    ToolCatalog catalog = new_tool_catalog();
    ASSERT_TRUE(charge_catalog_budget(catalog, 9999));
    ASSERT_TRUE(charge_catalog_budget(catalog, 1));
    auto over = charge_catalog_budget(catalog, 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
              AppError::invalid("MCP 工具目录超过当前内存预算。MCP 当前可用内存预算不足；请减少并发操作或缩小单次请求。"));
    EXPECT_EQ(catalog.charged(), 10000U);
    EXPECT_EQ(mcp_memory_counter().load(), 10000U);
  }
  EXPECT_EQ(mcp_memory_counter().load(), 0U);
}

TEST_F(Catalog, AcceptsACursorOnceWithinItsLength) {
  ToolCatalog catalog = new_tool_catalog();
  // With 1 MiB of room, far above the 4192 bytes charged here, a refusal below comes from the
  // cursor and not from memory.
  set_mcp_memory_limit_for_tests(1 << 20);
  refresh_catalog_limit(catalog);
  EXPECT_TRUE(accept_catalog_cursor(catalog, std::string(4096, 'c')));
  EXPECT_EQ(catalog.charged(), 4096U + 96U);
  // Empty, one byte too long, and a repeat of the cursor accepted above: all three give the same
  // error. Refusing repeats keeps a server from leading the listing round in a circle.
  for (const std::string& refused : {std::string(), std::string(4097, 'c'), std::string(4096, 'c')}) {
    auto result = accept_catalog_cursor(catalog, refused);
    ASSERT_FALSE(result) << refused.size();
    EXPECT_EQ(result.error(), AppError::invalid("MCP 分页游标无效或循环"));
  }
}

// The 20,000-byte description alone exceeds the limit of 10,000. The refusal must leave no trace
// in the entries, the remote names or the charge.
TEST_F(Catalog, AnEntryThatDoesNotFitLeavesTheCatalogUnchanged) {
  ToolCatalog catalog = new_tool_catalog();
  BridgedToolEntry entry{"mcp__s__t_00", "t", std::string(20000, 'd'), nlohmann::json::object()};
  ASSERT_FALSE(add_catalog_entry(catalog, entry));
  EXPECT_TRUE(catalog.entries().empty());
  EXPECT_FALSE(catalog.has_remote_name("t"));
  EXPECT_EQ(catalog.charged(), 0U);
}

TEST(BridgeToolDefinition, MarksTheToolAsExternalAndUntrusted) {
  const BridgedToolEntry entry{"mcp__docs__read_00", "read", "", {{"type", "object"}}};
  const auto definition = bridge_tool_definition("docs", entry);
  EXPECT_EQ(definition.name, "mcp__docs__read_00");
  // The server id and the remote name come first in the text the agent reads; with an empty
  // description it ends right after the dash and space.
  EXPECT_EQ(definition.description, "[External untrusted MCP: docs] read \u2014 ");
  EXPECT_EQ(definition.parameters, entry.input_schema);
  EXPECT_EQ(definition.effect, 3);
}

}  // namespace
}  // namespace vlm::mcp
