#include "agent/context/turn_context.hpp"

namespace vlm::agent {

nlohmann::json summary_message(std::string_view summary) {
  return {{"role", "assistant"}, {"content", std::string(kSummaryHeading) + "\n" + std::string(summary)}};
}

TurnContext new_turn_context(std::string system_prompt, const std::optional<std::string>& stored_summary,
                             std::vector<ModelHistoryMessage> history, LanguageEvidence evidence) {
  TurnContext context;
  push_context_message(context, {{"role", "system"}, {"content", std::move(system_prompt)}}, std::nullopt);
  if (auto note = language_evidence_note(evidence, false)) push_context_message(context, std::move(*note), std::nullopt);
  if (stored_summary) push_context_message(context, summary_message(*stored_summary), std::nullopt);
  for (auto& item : history) push_context_message(context, std::move(item.message), std::move(item.id));
  context.evidence = std::move(evidence);
  return context;
}

void push_context_message(TurnContext& context, nlohmann::json message, std::optional<std::string> id) {
  context.messages.push_back(std::move(message));
  context.message_ids.push_back(std::move(id));
}

nlohmann::json context_messages(const TurnContext& context) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& message : context.messages) list.push_back(message);
  return list;
}

}  // namespace vlm::agent
