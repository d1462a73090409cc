// Plain JSON values: the same syntax rules as records, and the record writer's compact form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"

namespace vlm::json {
namespace {

TEST(ReadJsonValue, LastOfRepeatedKeysWins) {
  const auto value = read_json_value(R"({"a":1,"b":{"c":[]},"a":2})");
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":2,"b":{"c":[]}})"));
}

TEST(ReadJsonValue, ClassifiesNumbersLikeTheRecordReader) {
  const auto value = read_json_value("[5,-5,5.0,18446744073709551615,18446744073709551616,-0]");
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  EXPECT_TRUE((*value)[1].is_number_integer() && !(*value)[1].is_number_unsigned());
  EXPECT_TRUE((*value)[2].is_number_float());
  EXPECT_EQ((*value)[3].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE((*value)[4].is_number_float());
  EXPECT_TRUE((*value)[5].is_number_float());
}

TEST(ReadJsonValue, RefusesTrailingCharactersButNotTrailingBlanks) {
  EXPECT_TRUE(read_json_value("{} \n\t\r"));
  const auto trailing = read_json_value("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().display(), "trailing characters at line 1 column 4");
}

TEST(WriteCompact, EscapesLikeRecordsAndKeepsTheValuesKeyOrder) {
  const nlohmann::json value = nlohmann::json::parse(R"({"z":"a/\u0001\u00e9\n","a":[1.0,-2,3,true,null,{}]})");
  std::string out;
  write_compact(value, out);
  EXPECT_EQ(out, "{\"a\":[1.0,-2,3,true,null,{}],\"z\":\"a/\\u0001\xC3\xA9\\n\"}");
}

TEST(WriteCompact, RoundTripsThroughTheReader) {
  const std::string text = R"({"k":[0.1,1e16,-9223372036854775808,"\u001f\"\\"],"n":null})";
  const auto value = read_json_value(text);
  ASSERT_TRUE(value) << value.error().display();
  std::string out;
  write_compact(*value, out);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace vlm::json
