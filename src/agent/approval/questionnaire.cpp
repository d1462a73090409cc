/*
 * Works out which form a questionnaire answer must take and turns a submitted answer into that
 * form. answer_form_from_preview reduces the preview to one flag per question, in order;
 * validate_questionnaire_answer matches the entries of the answer to those flags by position. Both
 * use clean_text, so options and answers count as blank by the same rule.
 */
#include "agent/approval/questionnaire.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/util/unicode_text.hpp"

namespace vlm::agent {
namespace {

const std::string kEmptyAnswerText = std::string("回答") + "不能为空或包含空字符";

bool is_question_separator(char32_t c) {
  static constexpr std::u32string_view kMarks = U"()（）【】[]，,。.!！?？:：;；、\uFEFF";
  return util::is_unicode_white_space(c) || kMarks.find(c) != std::u32string_view::npos;
}

// Trimmed answer text, or none when it is empty or holds U+0000.
std::optional<std::string> clean_text(const std::string& text) {
  const auto trimmed = util::trim_white_space(text);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Splits the text at separators and compares whole pieces: "选择颜色（可多选）" yields the piece "可多选" and
// returns true, while "不可多选" is one piece that matches nothing.
bool question_accepts_several(std::string_view question, bool has_usable_options, std::optional<bool> multi_select) {
  if (!has_usable_options) return false;
  if (multi_select) return *multi_select;
  std::size_t piece_start = 0;
  auto piece_names_choice = [&](std::size_t end) {
    const auto piece = question.substr(piece_start, end - piece_start);
    return piece == "多选" || piece == "可多选" || piece == "可以多选";
  };
  for (std::size_t i = 0; i < question.size();) {
    std::size_t len = 0;
    const char32_t c = util::decode_utf8_at(question, i, len);
    if (is_question_separator(c)) {
      if (piece_names_choice(i)) return true;
      piece_start = i + len;
    }
    i += len;
  }
  // The loop tests a piece only on reaching a separator, so the text after the last one is tested
  // here.
  return piece_names_choice(question.size());
}

AnswerForm answer_form_from_preview(const nlohmann::json& preview) {
  if (!preview.is_object() || !preview.contains("questions") || !preview["questions"].is_array()) return FreeTextForm{};
  QuestionListForm form;
  for (const auto& question : preview["questions"]) {
    bool usable = false;
    if (question.is_object() && question.contains("options") && question["options"].is_array()) {
      for (const auto& option : question["options"]) {
        if (option.is_string() && clean_text(option.get<std::string>())) usable = true;
      }
    }
    std::string text;
    std::optional<bool> multi;
    if (question.is_object()) {
      if (question.contains("question") && question["question"].is_string()) text = question["question"].get<std::string>();
      // A multiSelect that is present but not a boolean counts as false, so the question's text is
      // then not consulted.
      if (question.contains("multiSelect"))
        multi = question["multiSelect"].is_boolean() && question["multiSelect"].get<bool>();
    }
    // Even a malformed question adds a flag; skipping it would shift later answers onto the wrong
    // questions.
    form.accepts_several.push_back(question_accepts_several(text, usable, multi));
  }
  return form;
}

Result<nlohmann::json> validate_questionnaire_answer(const AnswerForm& form, const nlohmann::json& answer,
                                                     std::uint64_t limit) {
  const bool free_text = std::holds_alternative<FreeTextForm>(form);
  if (!answer.is_string()) {
    return fail(AppError::invalid(std::string(free_text ? kTextAnswerText : kQuestionListAnswerText)));
  }
  const auto& text = answer.get_ref<const std::string&>();
  // The size is checked before the text is copied or parsed.
  if (text.size() > limit) return fail(AppError::other(std::string(kAnswerTooLargeText)));
  if (free_text) {
    auto cleaned = clean_text(text);
    if (!cleaned) return fail(AppError::invalid(kEmptyAnswerText));
    return nlohmann::json(*cleaned);
  }
  const auto& flags = std::get<QuestionListForm>(form).accepts_several;
  const auto shape_error = [] { return fail(AppError::invalid(std::string(kQuestionListAnswerText))); };
  auto parsed = json::read_json_value(text);
  if (!parsed || !parsed->is_array() || parsed->size() != flags.size()) return shape_error();
  // This pass settles the types, so the get<std::string>() calls below cannot meet another type
  // and throw.
  for (const auto& entry : *parsed) {
    const bool ok = entry.is_null() || entry.is_string() ||
                    (entry.is_array() && std::ranges::all_of(entry, [](const auto& e) { return e.is_string(); }));
    if (!ok) return shape_error();
  }
  nlohmann::json normalised = nlohmann::json::array();
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const auto& entry = (*parsed)[i];
    if (entry.is_null()) {
      normalised.push_back(nullptr);
    } else if (entry.is_string()) {
      auto cleaned = clean_text(entry.get<std::string>());
      if (!cleaned) return fail(AppError::invalid(kEmptyAnswerText));
      // A single text is accepted where several are allowed and is wrapped: " A " becomes ["A"],
      // so the normalised entry of such a question is an array or null.
      if (flags[i]) {
        normalised.push_back(nlohmann::json::array({*cleaned}));
      } else {
        normalised.push_back(*cleaned);
      }
    } else {
      // An empty array does not count as skipping the question; null does.
      if (!flags[i] || entry.empty()) return shape_error();
      nlohmann::json choices = nlohmann::json::array();
      std::set<std::string> seen;
      for (const auto& choice : entry) {
        auto cleaned = clean_text(choice.get<std::string>());
        if (!cleaned) return fail(AppError::invalid(kEmptyAnswerText));
        // Choices are compared after trimming, so ["A"," A "] is refused as a duplicate.
        if (!seen.insert(*cleaned).second) return fail(AppError::invalid(std::string(kDuplicateChoiceText)));
        choices.push_back(*cleaned);
      }
      normalised.push_back(std::move(choices));
    }
  }
  return normalised;
}

}  // namespace vlm::agent
