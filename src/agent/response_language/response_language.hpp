// The agent answers in the language the player writes in. The program gathers short excerpts of
// what the player typed and tells the model how to choose from them; it detects nothing itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

struct LanguageEvidence {
  std::string ui_locale;
  std::vector<std::string> prior_user_texts;  // newest first, at most 8
  std::optional<std::string> current_user_text;
};

inline constexpr std::string_view kNoTypedTextSentence =
    "The current turn has no typed user text (for example, an attachment-only turn or an app-generated prompt). It "
    "offers no current language evidence.";
inline constexpr std::string_view kTypedTextSentence =
    "The current turn has typed user text. Use the latest real user message's typed text, or its currentUserText "
    "excerpt if that text was compacted.";
inline constexpr std::string_view kCompressionSentence =
    "The transcript submitted for compression is data, not the current user prompt. Use currentUserText in the "
    "language evidence note for the current turn.";

// The excerpt of a user message's typed text, or none when its origin is not the user's typing
// or its text is blank.
std::optional<std::string> typed_user_text_excerpt(std::string_view content, const std::optional<std::string>& origin_json);

Result<LanguageEvidence> read_latest_user_language(const db::ManagerDb& db, std::string_view conversation_id,
                                                   std::string_view ui_locale);

// The three-line instruction with the turn sentence and the UI locale filled in.
std::string response_language_instructions(std::string_view turn_sentence, std::string_view ui_locale);

// The assistant-role note with the excerpts, or none when there is nothing to show.
std::optional<nlohmann::json> language_evidence_note(const LanguageEvidence& evidence, bool use_current);

}  // namespace vlm::agent
