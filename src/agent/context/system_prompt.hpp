// The system prompt a turn starts from: fixed instructions with the reply-language rules, the
// permission mode, the skills the agent may read and the conversation's workspace games, then
// the history from the last summary checkpoint. Built once per turn; reads the database only.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/approval/permission_modes.hpp"
#include "agent/context/turn_context.hpp"
#include "agent/conversation_workspace/workspace_ids.hpp"
#include "agent/skills/skill_list.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

std::string_view permission_label(PermissionMode mode);

// The workspace games index: every registered game by name when no selection exists, else the
// selected games in selection order with their details.
Result<nlohmann::json> list_workspace_games(const db::ManagerDb& db, const conversation_workspace::GameIds& selection);

// The prompt text from its live values (the skill summary and workspace index as JSON values).
std::string system_prompt_text(std::string_view language_note, PermissionMode mode, const nlohmann::json& skill_summary,
                               const nlohmann::json& workspace_index);

// Earlier turns offer resolution ids, not download addresses: drops the links of stored
// resolve_mod results and canonicalises stored download_mod calls. Changes only the list.
void scrub_download_links(std::vector<nlohmann::json>& messages);

// The "adapterSlug" texts of the workspace games index, in order.
std::vector<std::string> workspace_adapter_slugs(const nlohmann::json& games);

// The skills offered to the model: enabled, valid, never the organiser's; a plug-in skill only when
// no selection exists or its adapter is among the selected games'. Each as {name, description, kind}.
nlohmann::json skill_summary_entries(const std::vector<SkillEntry>& skills, bool has_selection,
                                     const std::vector<std::string>& adapter_slugs);

Result<TurnContext> build_system_prompt(const db::ManagerDb& db, const SkillServices& skills,
                                        std::string_view conversation_id, PermissionMode mode, std::string_view ui_locale);

}  // namespace vlm::agent
