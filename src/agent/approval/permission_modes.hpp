// Permission modes of a turn and what each allows for a tool of a given effect class. Pure.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/approval/effect_class.hpp"
#include "core/json/read_error.hpp"
#include "core/json/record.hpp"

namespace vlm::agent {

enum class PermissionMode { RequestApproval, AutoApprove, FullTrust };

enum class ApprovalNeed { Run, Ask, Refuse };

inline constexpr std::string_view kForbiddenToolText = "此工具始终禁止执行";

ApprovalNeed needs_tool_approval(std::uint8_t effect_class, PermissionMode mode);

std::string_view permission_mode_text(PermissionMode mode);
// From a JSON string equal to a mode name, or the externally tagged {"<name>": null}.
std::expected<PermissionMode, json::ReadError> parse_permission_mode(const nlohmann::json& value);

}  // namespace vlm::agent

template <>
struct vlm::json::Enum<vlm::agent::PermissionMode> {
  static constexpr std::string_view names[] = {"request_approval", "auto_approve", "full_trust"};
};
