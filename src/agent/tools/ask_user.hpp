// The questionnaire tool: the model asks the user one or more questions. It does no work of its
// own: the preview turns the arguments into a checked, normalised questionnaire, which the turn
// shows as an approval request of class 7; the user's checked answer is the call's result.
#pragma once

#include <memory>

#include "agent/tools/agent_tool.hpp"

namespace vlm::agent {

inline constexpr std::string_view kQuestionnaireListText = "请提供有效的 questions 问题列表";
inline constexpr std::string_view kNoQuestionsText = "请至少提交一个问题";
inline constexpr std::string_view kDuplicateOptionText = "同一题的选项不能重复";
inline constexpr std::string_view kQuestionnaireTooLargeText = "可用内存不足以显示此问卷，请分批提问";

// The normalised questionnaire, or the refusal; `budget` bounds the arguments' compact JSON size.
Result<nlohmann::json> normalize_questionnaire(const nlohmann::json& arguments, std::uint64_t budget);

std::shared_ptr<const AgentTool> make_ask_user_tool();

}  // namespace vlm::agent
