// How the install tools read their call arguments: a required text, the optional organisation
// suggestion, the target game checked against the calling conversation's workspace, and the two
// strict records of inspect_install and verify_install_files. Arguments that are not a JSON object
// count as an object without keys. Only the workspace check reads manager.db (under its lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/agent_tool.hpp"
#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "mods/organizer/tags.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

inline constexpr std::string_view kMissingArgumentPrefix = "缺少参数 ";

// The argument `name` as it is (an empty text included); Invalid "缺少参数 <name>" when it is
// absent, null or not a text.
Result<std::string> require_text_argument(const nlohmann::json& arguments, std::string_view name);

// The argument `name` when it is present and a text.
std::optional<std::string> optional_text_argument(const nlohmann::json& arguments, std::string_view name);

// Whether the arguments hold the key `name`, whatever its value.
bool has_argument(const nlohmann::json& arguments, std::string_view name);

// None without the key `organization`; otherwise its value read strictly (null refused). Json error.
Result<std::optional<mod_organizer::OrganizationSuggestion>> read_organization_argument(const nlohmann::json& arguments);

// In an agent conversation the game must be one its workspace allows (Invalid
// "请明确提供当前工作区中的目标游戏 ID"; the conversation's lookup errors pass through); any other
// caller passes at once.
Status check_target_game_in_workspace(const db::ManagerDb& db, const ToolContext& context, std::string_view game_id);

// The arguments of inspect_install and verify_install_files: exactly these two texts (also as a
// two-element array).
struct InstallTargetArgs {
  std::string game_id;
  std::string install_id;

  bool operator==(const InstallTargetArgs&) const = default;
};

// Json error with the reader's message.
Result<InstallTargetArgs> read_install_target_args(const nlohmann::json& arguments);

}  // namespace vlm::agent

template <>
struct vlm::json::Record<vlm::agent::InstallTargetArgs> {
  using T = vlm::agent::InstallTargetArgs;
  static constexpr std::string_view name = "InstallTargetArgs";
  static constexpr auto fields = std::tuple{field("game_id", &T::game_id), field("install_id", &T::install_id)};
};
