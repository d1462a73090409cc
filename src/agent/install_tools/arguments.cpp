/*
 * Turns the raw JSON arguments of a tool call into typed values or an error result, and checks a
 * target game against the calling conversation. The readers keep no state and can be called in any
 * order.
 */
#include "agent/install_tools/arguments.hpp"

#include <nlohmann/json.hpp>

#include "agent/workspace/game_scope.hpp"
#include "agent/workspace/workspace.hpp"
#include "core/json/record.hpp"

namespace vlm::agent {

bool has_argument(const nlohmann::json& arguments, std::string_view name) {
  return arguments.is_object() && arguments.contains(name);
}

std::optional<std::string> optional_text_argument(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Result<std::string> require_text_argument(const nlohmann::json& arguments, std::string_view name) {
  auto text = optional_text_argument(arguments, name);
  if (!text) return fail(AppError::invalid(std::string(kMissingArgumentPrefix) + std::string(name)));
  return std::move(*text);
}

Result<std::optional<mod_organizer::OrganizationSuggestion>> read_organization_argument(const nlohmann::json& arguments) {
  if (!has_argument(arguments, "organization")) return std::optional<mod_organizer::OrganizationSuggestion>();
  // at() finds its key because has_argument has just confirmed it. A null value counts as present,
  // so it goes to the strict reader instead of being taken as no suggestion.
  auto read = json::record_from_value<mod_organizer::OrganizationSuggestion>(arguments.at("organization"));
  if (!read) return fail(std::move(read.error()));
  return std::optional<mod_organizer::OrganizationSuggestion>(std::move(*read));
}

Status check_target_game_in_workspace(const db::ManagerDb& db, const ToolContext& context, std::string_view game_id) {
  if (context.caller != ToolCaller::Agent) return {};
  auto workspace = load_conversation_workspace(db, context.caller_id);
  if (!workspace) return fail(std::move(workspace.error()));
  // Only success or failure matters here. The resolved id is dropped, and the caller goes on with
  // the game_id it passed in.
  auto resolved = resolve_target_game_id(*workspace, std::string(game_id));
  if (!resolved) return fail(std::move(resolved.error()));
  return {};
}

Result<InstallTargetArgs> read_install_target_args(const nlohmann::json& arguments) {
  // The accepted keys come from the Record specialisation for InstallTargetArgs in the header, so
  // a new field must be added there as well as to the struct.
  return json::record_from_value<InstallTargetArgs>(arguments);
}

}  // namespace vlm::agent
