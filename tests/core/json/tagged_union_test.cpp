// Internally tagged unions: the tag is one key of the object, written first; the other keys are
// the chosen alternative's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "test_records.hpp"

namespace vlm::json::testing {
namespace {

TEST(TaggedUnionWrite, TagFirstThenTheAlternativesKeys) {
  EXPECT_EQ(write(FileOp{CopyOp{"a", "b"}}), R"({"op":"copy","src":"a","dst":"b"})");
  EXPECT_EQ(write(FileOp{MkdirOp{"d"}}), R"({"op":"mkdir","dst":"d"})");
  EXPECT_EQ(write(PlanEntry{MkdirOp{"d"}, "add"}), R"({"operation":{"op":"mkdir","dst":"d"},"impact":"add"})");
  // The value form sorts keys like any other object.
  EXPECT_EQ(to_value(FileOp{CopyOp{"a", "b"}}).dump(), R"({"dst":"b","op":"copy","src":"a"})");
}

TEST(TaggedUnionRead, TagMayComeAnywhere) {
  const auto copy = read<FileOp>(R"({"src":"a","dst":"b","op":"copy"})");
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(*copy, FileOp(CopyOp{"a", "b"}));

  const auto mkdir = read<FileOp>(R"({"dst":"d","op":"mkdir"})");
  ASSERT_TRUE(mkdir) << mkdir.error().display();
  EXPECT_EQ(*mkdir, FileOp(MkdirOp{"d"}));

  const auto listed = read<std::vector<FileOp>>(R"([{"op":"mkdir","dst":"d"},{"op":"copy","src":"a","dst":"b"}])");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<FileOp>{MkdirOp{"d"}, CopyOp{"a", "b"}}));
}

TEST(TaggedUnionRead, ArrayFormHasTheTagFirst) {
  const auto copy = read<FileOp>(R"(["copy","a","b"])");
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(*copy, FileOp(CopyOp{"a", "b"}));
}

TEST(TaggedUnionRead, AnObjectOnlyUnionRefusesTheArrayFormByName) {
  const auto copy = read<ObjectOp>(R"({"op":"copy","src":"a","dst":"b"})");
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(*copy, ObjectOp(CopyOp{"a", "b"}));
  EXPECT_EQ(write(*copy), R"({"op":"copy","src":"a","dst":"b"})");

  const auto array = read<std::vector<ObjectOp>>(R"([["copy","a","b"]])");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().display(), "invalid type: sequence, expected internally tagged enum ObjectOp at line 1 column 17");
  const auto value = from_value<ObjectOp>(nlohmann::json::parse(R"(["copy","a","b"])"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().display(), "invalid type: sequence, expected internally tagged enum ObjectOp");
  // A broken array is still reported as broken, not as the wrong type.
  const auto broken = read<ObjectOp>(R"(["copy",])");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "trailing comma at line 1 column 9");
  EXPECT_EQ(read<ObjectOp>("true").error().display(),
            "invalid type: boolean `true`, expected internally tagged enum ObjectOp at line 1 column 4");
}

TEST(TaggedUnionRead, EachAlternativeKeepsItsUnknownKeyPolicy) {
  // CopyOp skips keys it does not declare; MkdirOp refuses them. The tag is neither's unknown key.
  const auto copy = read<PlanEntry>(R"({"operation":{"op":"copy","src":"a","dst":"b","mode":[1]},"impact":"x"})");
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(copy->operation, FileOp(CopyOp{"a", "b"}));

  const auto mkdir = read<PlanEntry>(R"({"operation":{"op":"mkdir","dst":"d","mode":1},"impact":"x"})");
  ASSERT_FALSE(mkdir);
  EXPECT_EQ(mkdir.error().display(), "unknown field `mode`, expected `dst` at line 1 column 46");
}

struct UnionErrorCase {
  std::string_view label;
  std::string_view text;
  std::string_view display;
};

void PrintTo(const UnionErrorCase& c, std::ostream* os) { *os << c.label; }

class TaggedUnionErrors : public ::testing::TestWithParam<UnionErrorCase> {};

TEST_P(TaggedUnionErrors, ReportsTextAndPosition) {
  const UnionErrorCase& c = GetParam();
  const auto entry = read<PlanEntry>(c.text);
  ASSERT_FALSE(entry) << c.text;
  EXPECT_EQ(entry.error().display(), c.display);
}

// The union is read whole before its alternative is; errors found then name the place the reader
// reached after the union: just after its closing brace when a comma follows, after the enclosing
// brace when the union was the last member. An unknown tag is caught while the object is read,
// just after the tag's text.
// clang-format off
const UnionErrorCase kUnionErrors[] = {
    {"MissingTag", R"({"operation":{"src":"a","dst":"b"},"impact":"x"})", "missing field `op` at line 1 column 34"},
    {"UnknownTag", R"({"operation":{"op":"move","src":"a"},"impact":"x"})", "unknown variant `move`, expected `copy` or `mkdir` at line 1 column 25"},
    {"TagNotText", R"({"operation":{"op":1},"impact":"x"})", "invalid type: integer `1`, expected variant identifier at line 1 column 20"},
    {"RepeatedTag", R"({"operation":{"op":"copy","op":"copy"},"impact":"x"})", "duplicate field `op` at line 1 column 30"},
    {"MissingKeyOfAlternative", R"({"operation":{"op":"copy","src":"a"},"impact":"x"})", "missing field `dst` at line 1 column 36"},
    {"WrongTypeInsideAlternative", R"({"operation":{"op":"mkdir","dst":7},"impact":"x"})", "invalid type: integer `7`, expected a string at line 1 column 35"},
    {"UnionAsLastMember", R"({"impact":"x","operation":{"op":"copy","src":"a"}})", "missing field `dst` at line 1 column 50"},
    {"NotAnObject", R"({"operation":"copy","impact":"x"})", "invalid type: string \"copy\", expected internally tagged enum FileOp at line 1 column 19"},
    {"ArrayFormTooShort", R"({"operation":["copy","a"],"impact":"x"})", "invalid length 1, expected struct CopyOp with 2 elements at line 1 column 25"},
    {"ArrayFormTooLong", R"({"operation":["copy","a","b","c"],"impact":"x"})", "invalid length 3, expected 2 elements in sequence at line 1 column 33"},
    {"SyntaxErrorInsideKeepsItsOwnPlace", R"({"operation":{"op":"copy","src":[1,]},"impact":"x"})", "trailing comma at line 1 column 36"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(InRecord, TaggedUnionErrors, ::testing::ValuesIn(kUnionErrors),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TaggedUnionRead, ErrorsInsideATopLevelUnionHaveNoPosition) {
  const auto op = read<FileOp>(R"({"op":"copy","src":"a"})");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().display(), "missing field `dst`");
  EXPECT_FALSE(op.error().has_position());
}

TEST(TaggedUnionRead, FromValueReadsTheSameWay) {
  const auto op = from_value<FileOp>(nlohmann::json::parse(R"({"src":"a","op":"copy","dst":"b"})"));
  ASSERT_TRUE(op) << op.error().display();
  EXPECT_EQ(*op, FileOp(CopyOp{"a", "b"}));

  const auto unknown = from_value<FileOp>(nlohmann::json::parse(R"({"op":"zap"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown variant `zap`, expected `copy` or `mkdir`");
}

}  // namespace
}  // namespace vlm::json::testing
