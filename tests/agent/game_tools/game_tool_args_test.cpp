// The game tools' argument records: what an object, an array and other values read as, and the
// reader's text for each refusal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/game_tools/game_tool_args.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

// Gives a refused value's display text, or "<read>" when the value was accepted. A case that
// wrongly reads then fails as a plain text mismatch, and error() is not asked of a successful
// result.
template <class T>
std::string refusal(const json& value) {
  auto read = read_tool_args<T>(value);
  return read ? "<read>" : read.error().display();
}

// An absent key is fine for an optional field, but the same empty object is refused for
// RegisterArgs, whose `directory` is required.
TEST(GameToolArgs, AnEmptyObjectLeavesEveryOptionalFieldUnset) {
  const auto page = read_tool_args<PageArgs>(json::object()).value();
  EXPECT_FALSE(page.offset);
  EXPECT_FALSE(page.limit);
  EXPECT_FALSE(read_tool_args<TargetArgs>(json::object()).value().game_id);
  const auto update = read_tool_args<UpdateArgs>(json::object()).value();
  EXPECT_FALSE(update.game_id || update.name || update.launch_path);
  EXPECT_EQ(refusal<RegisterArgs>(json::object()), "missing field `directory`");
}

// The position picks the field: in [null, 10] the null leaves offset unset and 10 becomes limit.
// An array has to hold an element for both fields, so [1] is refused although {"offset": 1} may
// leave limit out.
TEST(GameToolArgs, ArraysStandForTheFieldsInOrder) {
  const auto page = read_tool_args<PageArgs>(json::array({nullptr, 10})).value();
  EXPECT_FALSE(page.offset);
  EXPECT_EQ(page.limit, 10u);
  EXPECT_EQ(refusal<PageArgs>(json::array({1})), "invalid length 1, expected struct PageArgs with 2 elements");
  EXPECT_EQ(refusal<PageArgs>(json::array()), "invalid length 0, expected struct PageArgs with 2 elements");
  EXPECT_EQ(read_tool_args<SearchArgs>(json::array({"/g", "q"})).value(), (SearchArgs{"/g", "q"}));
}

struct ArgsCase {
  std::string name;
  // A function, because each case reads a different record type T, and one parameter type has to
  // hold them all. It runs inside the test, not when the cases are registered.
  std::function<std::string()> read;
  std::string message;
};
class RefusedArgs : public ::testing::TestWithParam<ArgsCase> {};
TEST_P(RefusedArgs, NameWhatWasWrong) { EXPECT_EQ(GetParam().read(), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    GameToolArgs, RefusedArgs,
    ::testing::Values(ArgsCase{"NegativeOffset",
                               [] {
                                 // An integer is the right type here but out of range for u64, so
                                 // the text says "invalid value"; the fraction 2.5 below is
                                 // "invalid type" and is not cut down to 2.
                                 return refusal<PageArgs>(json{{"offset", -1}});
                               },
                               "invalid value: integer `-1`, expected u64"},
                      ArgsCase{"FractionalLimit",
                               [] {
                                 return refusal<PageArgs>(json{{"limit", 2.5}});
                               },
                               "invalid type: floating point `2.5`, expected u64"},
                      ArgsCase{"TargetWithAnExtraKey",
                               [] {
                                 // A valid game_id does not excuse the extra key. The text names
                                 // the stray key and then the known ones.
                                 return refusal<TargetArgs>(json{{"game_id", "g"}, {"force", true}});
                               },
                               "unknown field `force`, expected `game_id`"},
                      ArgsCase{"AStringForTheWholeArguments", [] { return refusal<PageArgs>(json("x")); },
                               "invalid type: string \"x\", expected struct PageArgs"},
                      ArgsCase{"NullDirectory",
                               [] {
                                 // For a required field null is a wrong type, while leaving the
                                 // key out gives "missing field". Both refusals have their own
                                 // text.
                                 return refusal<RegisterArgs>(json{{"directory", nullptr}});
                               },
                               "invalid type: null, expected a string"},
                      ArgsCase{"BindingWithoutSlug",
                               [] {
                                 return refusal<BindingArgs>(json{{"game_id", "g"}});
                               },
                               "missing field `slug`"},
                      ArgsCase{"SearchWithAThirdKey",
                               [] {
                                 return refusal<SearchArgs>(json{{"directory", "/g"}, {"public_query", "q"}, {"x", 1}});
                               },
                               "unknown field `x`, expected `directory` or `public_query`"}),
    [](const ::testing::TestParamInfo<ArgsCase>& info) { return info.param.name; });

// Null counts as unset for an optional field, while 0 is kept as a set value: an empty optional
// would not compare equal to 0u. The reader refuses neither.
TEST(GameToolArgs, NullAndZeroReadForTheToolToJudge) {
  EXPECT_FALSE(read_tool_args<TargetArgs>(json{{"game_id", nullptr}}).value().game_id);
  EXPECT_EQ(read_tool_args<PageArgs>(json{{"limit", 0}}).value().limit, 0u);
}

}  // namespace
}  // namespace vlm::agent
