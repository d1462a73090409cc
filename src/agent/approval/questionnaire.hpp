// Answers to the questionnaire tool: the form an answer must take (free text, or one entry per
// question) and the check that turns a submitted answer into its normalised value. Pure, apart
// from reading the system's memory figures for the size guard.
#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"

namespace vlm::agent {

struct FreeTextForm {};
struct QuestionListForm {
  std::vector<bool> accepts_several;  // one flag per question
};
using AnswerForm = std::variant<FreeTextForm, QuestionListForm>;

inline constexpr std::string_view kTextAnswerText = "请提交文本回答";
inline constexpr std::string_view kQuestionListAnswerText =
    "请按题目顺序提交回答：单选或自填用文本，多选用非空文本数组，跳过用 null";
inline constexpr std::string_view kDuplicateChoiceText = "同一题的多选回答不能重复";
inline constexpr std::string_view kAnswerTooLargeText = "可用内存不足以处理此回答";
inline constexpr std::uint64_t kFallbackAnswerLimit = 128ull * 1024 * 1024;

// Whether a question takes several answers: never without usable options; else the given flag;
// else whether the question text names multiple choice ("多选", "可多选", "可以多选").
bool question_accepts_several(std::string_view question, bool has_usable_options, std::optional<bool> multi_select);

// The form of the questionnaire tool's preview: a list of questions when it has a "questions"
// array, else free text.
AnswerForm answer_form_from_preview(const nlohmann::json& preview);

// Checks an approved answer against its form; returns the normalised answer. `limit` bounds the
// answer text in bytes (the memory budget in the running program).
Result<nlohmann::json> validate_questionnaire_answer(const AnswerForm& form, const nlohmann::json& answer,
                                                     std::uint64_t limit);

}  // namespace vlm::agent
