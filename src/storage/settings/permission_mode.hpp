// Permission modes: how freely the agent may act in a conversation. The settings store them as
// their texts; the rules each mode implies belong to the agent runtime.
#pragma once

#include <array>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::settings {

inline constexpr std::string_view kRequestApproval = "request_approval";
inline constexpr std::string_view kAutoApprove = "auto_approve";
inline constexpr std::string_view kFullTrust = "full_trust";
inline constexpr std::array<std::string_view, 3> kPermissionModes{kRequestApproval, kAutoApprove, kFullTrust};

inline constexpr std::string_view kInvalidPermissionModeText = "无效的 permission_mode";

// Nothing when `text` is one of the three modes (exact comparison), else Invalid
// "无效的 permission_mode".
Status check_permission_mode_value(std::string_view text);

}  // namespace vlm::settings
