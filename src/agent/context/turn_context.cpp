/*
 * Builds and edits a turn's messages as two parallel vectors, the messages and their stored ids,
 * with nullopt where a message has no stored id. Whatever adds an entry has to add it to both
 * vectors at the same index, or later ids point at the wrong message.
 */
#include "agent/context/turn_context.hpp"

namespace vlm::agent {

nlohmann::json summary_message(std::string_view summary) {
  return {{"role", "assistant"}, {"content", std::string(kSummaryHeading) + "\n" + std::string(summary)}};
}

TurnContext new_turn_context(std::string system_prompt, const std::optional<std::string>& stored_summary,
                             std::vector<ModelHistoryMessage> history, LanguageEvidence evidence) {
  TurnContext context;
  push_context_message(context, {{"role", "system"}, {"content", std::move(system_prompt)}}, std::nullopt);
  context.evidence = std::move(evidence);
  // Must follow the system message: the note is inserted at begin() + 1, which is not valid on an
  // empty vector.
  set_language_evidence_note(context, false);
  if (stored_summary) push_context_message(context, summary_message(*stored_summary), std::nullopt);
  for (auto& item : history) push_context_message(context, std::move(item.message), std::move(item.id));
  return context;
}

void push_context_message(TurnContext& context, nlohmann::json message, std::optional<std::string> id) {
  context.messages.push_back(std::move(message));
  context.message_ids.push_back(std::move(id));
}

void set_language_evidence_note(TurnContext& context, bool with_current_text) {
  auto note = language_evidence_note(context.evidence, with_current_text);
  if (!note) return;
  if (context.has_evidence_note) {
    // The id slot at index 1 is already nullopt, so replacing the text is enough. A second insert
    // would push the old note past the prefix length of 2.
    context.messages[1] = std::move(*note);
    return;
  }
  context.messages.insert(context.messages.begin() + 1, std::move(*note));
  context.message_ids.insert(context.message_ids.begin() + 1, std::nullopt);
  context.has_evidence_note = true;
}

nlohmann::json context_messages(const TurnContext& context) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& message : context.messages) list.push_back(message);
  return list;
}

}  // namespace vlm::agent
