// The permission table of the shell's plug-in commands that the page of the window "main" may
// call: the default sets of the built-in facilities, window dragging, the dialog and the opener
// defaults, and the opener's URL scope. Pure.
#pragma once

#include "shell/acl.hpp"

namespace vlm::app {

inline constexpr std::size_t kAllowedPluginCommandCount = 98;
// The app facility's query of the shell's own version.
inline constexpr const char* kShellVersionCommand = "shell_version";

shell::CommandPermissionTable command_permission_table();

}  // namespace vlm::app
