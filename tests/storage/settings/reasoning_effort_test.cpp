/*
 * Checks how reasoning levels are recognised in JSON, first as single values and then as the list
 * inside an effort option. Unrecognised input gives no level or an empty list, not an error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/settings/reasoning_effort.hpp"

namespace vlm::settings {
namespace {

using nlohmann::json;

// An empty level means that the value must not be recognised.
struct EffortCase {
  std::string name;
  json value;
  std::optional<ReasoningEffort> level;
};

class EffortValues : public ::testing::TestWithParam<EffortCase> {};

TEST_P(EffortValues, NameALevelOnlyInTheTwoExactForms) {
  EXPECT_EQ(reasoning_effort_from_json(GetParam().value), GetParam().level);
}

// A level is either its lowercase name or an object whose single member has that name and the
// value null. The refused cases each break one part of this, such as {"max": 1} with a value other
// than null.
INSTANTIATE_TEST_SUITE_P(Values, EffortValues,
                         ::testing::Values(EffortCase{"PlainName", "high", ReasoningEffort::High},
                                           EffortCase{"ObjectWithNullMember", json{{"max", nullptr}}, ReasoningEffort::Max},
                                           EffortCase{"CapitalLetter", "High", std::nullopt},
                                           EffortCase{"MemberWithValue", json{{"max", 1}}, std::nullopt},
                                           EffortCase{"TwoMembers", json{{"max", nullptr}, {"low", nullptr}}, std::nullopt},
                                           EffortCase{"EmptyObject", json::object(), std::nullopt},
                                           EffortCase{"UnknownName", "extreme", std::nullopt},
                                           EffortCase{"Number", 3, std::nullopt}, EffortCase{"Null", nullptr, std::nullopt},
                                           EffortCase{"Array", json::array({"high"}), std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(EffortOptionLevels, YieldTheRecognisedValuesInTheirOrder) {
  // "bogus" is skipped without spoiling its neighbours, which leaves low and high from the two
  // accepted forms.
  const json values = json::array({"low", "bogus", json{{"high", nullptr}}});
  EXPECT_EQ(effort_option_levels(json{{"type", "effort"}, {"values", values}}),
            (std::vector<ReasoningEffort>{ReasoningEffort::Low, ReasoningEffort::High}));
  // The type must match in case as well; the next two pass a string for the list and an array for
  // the option.
  EXPECT_TRUE(effort_option_levels(json{{"type", "Effort"}, {"values", values}}).empty());
  EXPECT_TRUE(effort_option_levels(json{{"type", "effort"}, {"values", "low"}}).empty());
  EXPECT_TRUE(effort_option_levels(json::array({"low"})).empty());
}

}  // namespace
}  // namespace vlm::settings
