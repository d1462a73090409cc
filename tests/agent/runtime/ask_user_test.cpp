// The questionnaire tool's preview: the two argument forms, the normalisation of texts and
// options, the inferred multiple choice and the refusals.
#include "agent/tools/ask_user.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vlm::agent {
namespace {

using nlohmann::json;

// 1 MiB, far above the size of the arguments used here, so that the budget decides nothing except
// where a test passes its own.
constexpr std::uint64_t kBudget = 1 << 20;

// Folds both outcomes into one string, so a case that is wrongly accepted shows up as "<accepted>"
// in the comparison.
std::string refusal(const json& arguments, std::uint64_t budget = kBudget) {
  auto normalized = normalize_questionnaire(arguments, budget);
  return normalized ? std::string("<accepted>") : normalized.error().text();
}

TEST(AskUserPreview, TheLegacyFormIsOneTrimmedQuestion) {
  EXPECT_EQ(normalize_questionnaire({{"question", "  路径？ "}}, kBudget).value(), json({{"question", "路径？"}}));
  // The single-question form takes no title; with one, the arguments match neither form.
  EXPECT_EQ(refusal({{"question", "路径？"}, {"title", "t"}}), "请提供有效的 questions 问题列表");
  // The ideographic space U+3000 is trimmed like an ordinary one, which leaves an empty question.
  EXPECT_EQ(refusal({{"question", " \u3000 "}}), "问题不能为空或包含空字符");
}

TEST(AskUserPreview, QuestionsAreNormalised) {
  const json arguments = {{"title", " 安装 "},
                          {"questions",
                           {{{"question", "要装哪些补丁（可多选）"}, {"options", {"A", " B "}}},
                            {{"question", "这是多选题吗"}, {"options", {"是", "否"}}},
                            {{"question", "选择（可多选）"}, {"options", {"A"}}, {"multiSelect", false}},
                            {{"question", "路径"}, {"multiSelect", true}}}}};
  // The first question becomes multiple choice because its text says 可多选. The second merely
  // mentions 多选 and gets no flag. In the third an explicit false outweighs the hint in the text,
  // and in the fourth true turns into false because there are no options to choose from.
  const json expected = {{"title", "安装"},
                         {"questions",
                          {{{"question", "要装哪些补丁（可多选）"}, {"options", {"A", "B"}}, {"multiSelect", true}},
                           {{"question", "这是多选题吗"}, {"options", {"是", "否"}}},
                           {{"question", "选择（可多选）"}, {"options", {"A"}}, {"multiSelect", false}},
                           {{"question", "路径"}, {"multiSelect", false}}}}};
  EXPECT_EQ(normalize_questionnaire(arguments, kBudget).value(), expected);
}

struct RefusalCase {
  std::string name;
  json arguments;
  std::string text;
};

class AskUserRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AskUserRefusals, NameTheirReason) { EXPECT_EQ(refusal(GetParam().arguments), GetParam().text); }

// Options are compared after trimming, so "a" and " a" are the same. The title with a zero
// character needs the explicit length 3, since a string built from the bare literal would end at
// "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, AskUserRefusals,
    ::testing::Values(
        RefusalCase{"NoQuestions", {{"questions", json::array()}}, "请至少提交一个问题"},
        RefusalCase{"UnknownKey", {{"questions", {{{"question", "q"}}}}, {"extra", 1}}, "请提供有效的 questions 问题列表"},
        RefusalCase{
            "WrongType", {{"questions", {{{"question", "q"}, {"multiSelect", "yes"}}}}}, "请提供有效的 questions 问题列表"},
        RefusalCase{
            "SameOptionTwice", {{"questions", {{{"question", "q"}, {"options", {"a", " a"}}}}}}, "同一题的选项不能重复"},
        RefusalCase{"EmptyOption", {{"questions", {{{"question", "q"}, {"options", {" "}}}}}}, "选项不能为空或包含空字符"},
        RefusalCase{"ZeroInTitle",
                    {{"title", std::string("a\0b", 3)}, {"questions", {{{"question", "q"}}}}},
                    "标题不能为空或包含空字符"}),
    [](const auto& info) { return info.param.name; });

TEST(AskUserPreview, ArgumentsPastTheBudgetAreRefusedWithoutBeingRead) {
  const json arguments = {{"questions", {{{"question", std::string(200, 'q')}}}}};
  EXPECT_EQ(refusal(arguments, 100), "可用内存不足以显示此问卷，请分批提问");
  // The budget is measured against the dumped JSON and is inclusive: a budget equal to its size
  // accepts the arguments, one byte less refuses them.
  EXPECT_EQ(refusal(arguments, arguments.dump().size()), "<accepted>");
  EXPECT_EQ(refusal(arguments, arguments.dump().size() - 1), "可用内存不足以显示此问卷，请分批提问");
}

TEST(AskUserTool, DeclaresTheQuestionnaireClass) {
  const auto definition = make_ask_user_tool()->definition();
  EXPECT_EQ(definition.name, "ask_user");
  // Class 7 is the one that asks for approval even under FullTrust, so the user gets to see the
  // questions in every mode.
  EXPECT_EQ(definition.effect, 7);
  EXPECT_EQ(definition.parameters["required"], json({"questions"}));
  EXPECT_EQ(definition.parameters["properties"]["questions"]["items"]["properties"]["multiSelect"]["default"], false);
}

}  // namespace
}  // namespace vlm::agent
