#include "agent/tools/ask_user.hpp"

#include <algorithm>

#include "agent/approval/questionnaire.hpp"
#include "core/platform/memory_status.hpp"
#include "core/util/unicode_text.hpp"

namespace vlm::agent {
namespace {

constexpr std::uint8_t kQuestionnaireClass = kQuestionnaireEffectClass;
constexpr std::uint64_t kFallbackBudget = 134217728;

constexpr std::string_view kDescription =
    "When the player needs to clarify or choose, use questions with one topic per item. Write the title, questions "
    "and option labels in this turn's reply language. Provide concise options where possible; paths and other open "
    "questions may omit them. Default to single choice. Set multiSelect:true for options that may be chosen together; "
    "put mutually exclusive groups in separate single-choice questions. Answers are in question order: nonempty text "
    "arrays for multi-select, text for single choice or free input, and null for skipped (not consent).";

nlohmann::json parameters() {
  const nlohmann::json text = {{"type", "string"}, {"minLength", 1}};
  nlohmann::json question = {
      {"type", "object"},
      {"required", {"question"}},
      {"additionalProperties", false},
      {"properties",
       {{"question", text},
        {"options", {{"type", "array"}, {"uniqueItems", true}, {"items", text}}},
        {"multiSelect",
         {{"type", "boolean"},
          {"default", false},
          {"description",
           "Set true only when options are provided and more than one can be selected together. Defaults to single "
           "choice."}}}}}};
  return {{"type", "object"},
          {"required", {"questions"}},
          {"additionalProperties", false},
          {"properties",
           {{"title", text},
            {"questions", {{"type", "array"}, {"minItems", 1}, {"items", std::move(question)}}},
            {"question",
             {{"type", "string"},
              {"minLength", 1},
              {"description",
               "Legacy single question only. Use questions for new requests. Do not combine this field with "
               "questions or title."}}}}}};
}

// The compact JSON size of `value`, counted until it passes `budget` (then false).
bool fits(const nlohmann::json& value, std::uint64_t budget, std::uint64_t& used) {
  auto take = [&](std::uint64_t bytes) {
    used += bytes;
    return used <= budget;
  };
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (!take(2 + (value.empty() ? 0 : value.size() - 1))) return false;
      for (const auto& [key, member] : value.items()) {
        if (!take(nlohmann::json(key).dump().size() + 1) || !fits(member, budget, used)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (!take(2 + (value.empty() ? 0 : value.size() - 1))) return false;
      for (const auto& element : value) {
        if (!fits(element, budget, used)) return false;
      }
      return true;
    }
    default: return take(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size());
  }
}

Result<std::string> checked_text(const nlohmann::json& value, std::string_view label) {
  const std::string_view trimmed = util::trim_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    return fail(AppError::invalid(std::string(label) + "不能为空或包含空字符"));
  }
  return std::string(trimmed);
}

bool only_keys(const nlohmann::json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(allowed, key) == allowed.end()) return false;
  }
  return true;
}

// Whether the value reads as the questionnaire form (types only; the texts are checked later).
bool questionnaire_form(const nlohmann::json& arguments) {
  if (!arguments.is_object() || !only_keys(arguments, {"questions", "title"})) return false;
  const auto questions = arguments.find("questions");
  if (questions == arguments.end() || !questions->is_array()) return false;
  if (auto title = arguments.find("title"); title != arguments.end() && !title->is_string()) return false;
  return std::ranges::all_of(*questions, [](const nlohmann::json& question) {
    if (!question.is_object() || !only_keys(question, {"question", "options", "multiSelect"})) return false;
    const auto text = question.find("question");
    if (text == question.end() || !text->is_string()) return false;
    if (auto options = question.find("options"); options != question.end()) {
      if (!options->is_array() || !std::ranges::all_of(*options, [](const auto& o) { return o.is_string(); })) {
        return false;
      }
    }
    if (auto multi = question.find("multiSelect"); multi != question.end() && !multi->is_boolean()) return false;
    return true;
  });
}

bool legacy_form(const nlohmann::json& arguments) {
  return arguments.is_object() && arguments.size() == 1 && arguments.contains("question") &&
         arguments["question"].is_string();
}

class AskUserTool final : public AgentTool {
 public:
  ToolDefinition definition() const override {
    return {"ask_user", std::string(kDescription), parameters(), kQuestionnaireClass};
  }
  Result<ToolPreview> preview(const ToolContext&, const nlohmann::json& arguments) const override {
    auto normalized = normalize_questionnaire(arguments, platform::memory_budget(kFallbackBudget));
    if (!normalized) return fail(std::move(normalized.error()));
    return ToolPreview{std::move(*normalized), kQuestionnaireClass};
  }
  // The turn answers a class-7 call with the user's answer; a direct run has none to give.
  Result<nlohmann::json> execute(const ToolContext&, const nlohmann::json&, const ToolPreview&) const override {
    return nlohmann::json{{"answer", nullptr}};
  }
};

}  // namespace

Result<nlohmann::json> normalize_questionnaire(const nlohmann::json& arguments, std::uint64_t budget) {
  std::uint64_t used = 0;
  if (!fits(arguments, budget, used)) return fail(AppError::other(std::string(kQuestionnaireTooLargeText)));
  if (!questionnaire_form(arguments)) {
    if (!legacy_form(arguments)) return fail(AppError::invalid(std::string(kQuestionnaireListText)));
    auto question = checked_text(arguments["question"], "问题");
    if (!question) return fail(std::move(question.error()));
    return nlohmann::json{{"question", *question}};
  }
  const auto& questions = arguments["questions"];
  if (questions.empty()) return fail(AppError::invalid(std::string(kNoQuestionsText)));
  nlohmann::json normalized = nlohmann::json::object();
  if (arguments.contains("title")) {
    auto title = checked_text(arguments["title"], "标题");
    if (!title) return fail(std::move(title.error()));
    normalized["title"] = *title;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& question : questions) {
    auto text = checked_text(question["question"], "问题");
    if (!text) return fail(std::move(text.error()));
    nlohmann::json entry = {{"question", *text}};
    std::vector<std::string> options;
    for (const auto& option : question.value("options", nlohmann::json::array())) {
      auto checked = checked_text(option, "选项");
      if (!checked) return fail(std::move(checked.error()));
      if (std::ranges::find(options, *checked) != options.end()) {
        return fail(AppError::invalid(std::string(kDuplicateOptionText)));
      }
      options.push_back(std::move(*checked));
    }
    std::optional<bool> multi;
    if (question.contains("multiSelect")) multi = question["multiSelect"].get<bool>();
    if (options.empty()) {
      if (multi) entry["multiSelect"] = false;
    } else {
      entry["options"] = options;
      if (multi) {
        entry["multiSelect"] = *multi;
      } else if (question_accepts_several(*text, true, std::nullopt)) {
        entry["multiSelect"] = true;
      }
    }
    list.push_back(std::move(entry));
  }
  normalized["questions"] = std::move(list);
  return normalized;
}

std::shared_ptr<const AgentTool> make_ask_user_tool() { return std::make_shared<AskUserTool>(); }

}  // namespace vlm::agent
