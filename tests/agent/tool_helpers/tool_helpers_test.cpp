// The small helpers kept beside the agent tools: MCP single texts, decimal identifiers and PNG
// chunks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "agent/tool_helpers/tool_helpers.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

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

struct DecimalCase {
  std::string name;
  std::string a;
  std::string b;
  bool equal;
};

class DecimalIdsEqual : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalIdsEqual, ComparesTheNumbers) { EXPECT_EQ(decimal_ids_equal(GetParam().a, GetParam().b), GetParam().equal); }

INSTANTIATE_TEST_SUITE_P(Cases, DecimalIdsEqual,
                         ::testing::Values(DecimalCase{"PlusAndLeadingZeros", "+7", "007", true},
                                           DecimalCase{"BothEmpty", "", "", false},
                                           DecimalCase{"LonePlus", "+", "+", false},
                                           DecimalCase{"LeadingSpace", " 7", "7", false},
                                           DecimalCase{"NegativeZero", "-0", "0", false},
                                           DecimalCase{"LargestValue", "18446744073709551615", "18446744073709551615", true},
                                           DecimalCase{"PastTheLargest", "18446744073709551616", "18446744073709551616", false},
                                           DecimalCase{"Different", "12", "13", false}),
                         [](const auto& info) { return info.param.name; });

std::vector<std::uint8_t> chunk(std::string_view type, std::string_view data) {
  std::vector<std::uint8_t> out;
  const auto length = static_cast<std::uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = ::crc32(::crc32(0L, Z_NULL, 0), out.data() + 4, static_cast<uInt>(4 + data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

TEST(ReadPngChunk, ReadsACheckedChunkOfTheExpectedType) {
  auto bytes = chunk("PLTE", "abc");
  const auto end = chunk("IEND", "");
  bytes.insert(bytes.end(), end.begin(), end.end());
  std::span<const std::uint8_t> cursor(bytes);
  EXPECT_EQ(read_png_chunk(cursor, "IEND"), std::nullopt);  // not the chunk that comes next
  EXPECT_EQ(cursor.size(), bytes.size());
  const auto palette = read_png_chunk(cursor, "PLTE");
  ASSERT_TRUE(palette);
  EXPECT_EQ(std::string(palette->begin(), palette->end()), "abc");
  EXPECT_EQ(cursor.size(), 12u);
  const auto last = read_png_chunk(cursor, "IEND");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());
  EXPECT_TRUE(cursor.empty());
}

TEST(ReadPngChunk, RefusesAnAlteredCrcOrALengthPastTheEnd) {
  auto altered = chunk("IDAT", "data");
  altered.back() ^= 0x01;
  std::span<const std::uint8_t> cursor(altered);
  EXPECT_EQ(read_png_chunk(cursor, "IDAT"), std::nullopt);
  EXPECT_EQ(cursor.size(), altered.size());
  auto cut = chunk("IDAT", "data");
  cut.resize(cut.size() - 1);
  std::span<const std::uint8_t> short_cursor(cut);
  EXPECT_EQ(read_png_chunk(short_cursor, "IDAT"), std::nullopt);
  EXPECT_EQ(short_cursor.size(), cut.size());
}

TEST(NexusResultScopeError, IsAnOtherError) {
  EXPECT_EQ(nexus_result_scope_error(), AppError::other("Nexus 搜索结果格式或游戏范围无效"));
}

}  // namespace
}  // namespace vlm::agent
