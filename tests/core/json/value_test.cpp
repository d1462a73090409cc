// Plain JSON values: the same syntax rules as records, and the record writer's compact form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"

namespace vlm::json {
namespace {

// Type here means integer against float: 1 and 1.0 differ, even when nested, but a signed 5 and an
// unsigned 5 are equal although nlohmann stores them as different number types.
TEST(JsonValuesEqual, ComparesTypeBeforeValue) {
  using nlohmann::json;
  const struct {
    const char* name;
    json a;
    json b;
    bool equal;
  } cases[] = {
      {"integer and float of one value", json{{"a", 1}}, json{{"a", 1.0}}, false},
      {"signed and unsigned integers", json(-1), json(-1), true},
      {"unsigned and signed of one value", json(std::uint64_t{5}), json(std::int64_t{5}), true},
      {"floats", json(0.5), json(0.5), true},
      {"members in another order", json::parse(R"({"x":1,"y":[true,"s"]})"), json::parse(R"({"y":[true,"s"],"x":1})"), true},
      {"an extra member", json{{"a", 1}}, json{{"a", 1}, {"b", 1}}, false},
      {"arrays in another order", json::array({1, 2}), json::array({2, 1}), false},
      {"nested float in an array", json::array({json{{"a", 1}}}), json::array({json{{"a", 1.0}}}), false},
      {"null and missing-as-null", json(), json(nullptr), true},
      {"string and number", json("1"), json(1), false},
      {"boolean and integer", json(true), json(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_equal(c.a, c.b), c.equal) << c.name;
    // The swapped call checks that the answer does not depend on argument order, which matters for
    // cases such as the extra member, where one side holds more.
    EXPECT_EQ(json_values_equal(c.b, c.a), c.equal) << c.name;
  }
}

TEST(ReadJsonValue, LastOfRepeatedKeysWins) {
  const auto value = read_json_value(R"({"a":1,"b":{"c":[]},"a":2})");
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":2,"b":{"c":[]}})"));
}

TEST(ReadJsonValue, ClassifiesNumbersLikeTheRecordReader) {
  // The fourth number is the largest unsigned 64-bit value; the fifth is one more and becomes a
  // float. -0 is a float too, since an integer cannot keep the sign of zero.
  const auto value = read_json_value("[5,-5,5.0,18446744073709551615,18446744073709551616,-0]");
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  // nlohmann's is_number_integer is also true for unsigned numbers, so the second condition is
  // needed to show that -5 is stored as signed.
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
  // Column 4 is the second opening brace: the blank after the first object is skipped, not
  // reported.
  EXPECT_EQ(trailing.error().display(), "trailing characters at line 1 column 4");
}

TEST(WriteCompact, EscapesLikeRecordsAndKeepsTheValuesKeyOrder) {
  const nlohmann::json value = nlohmann::json::parse(R"({"z":"a/\u0001\u00e9\n","a":[1.0,-2,3,true,null,{}]})");
  std::string out;
  write_compact(value, out);
  EXPECT_EQ(out, "{\"a\":[1.0,-2,3,true,null,{}],\"z\":\"a/\\u0001\xC3\xA9\\n\"}");
}

TEST(WriteCompact, RoundTripsThroughTheReader) {
  // The text is already in the writer's form, with sorted keys and no blanks, so the result can be
  // compared byte for byte. The long number is the smallest signed 64-bit value.
  const std::string text = R"({"k":[0.1,1e16,-9223372036854775808,"\u001f\"\\"],"n":null})";
  const auto value = read_json_value(text);
  ASSERT_TRUE(value) << value.error().display();
  std::string out;
  write_compact(*value, out);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace vlm::json
