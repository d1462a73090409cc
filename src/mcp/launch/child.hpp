// A running stdio MCP server: the spawned child (in a process group of its own, so its whole tree
// is killed with it) and its two pipes. A bare program name is looked up in the PATH the child
// receives, never in ours. Blocking spawn; no lock.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/child_process.hpp"

namespace vlm::mcp {

inline constexpr std::string_view kProgramNotFoundText =
    "找不到 MCP 启动程序。请确认已安装，并在应用的 PATH 中，或将命令设置为绝对路径。";
inline constexpr std::string_view kSpawnFailedText = "无法启动 MCP 进程，请检查启动程序及其执行权限。";
inline constexpr std::string_view kMissingStdoutText = "Missing MCP stdout";
inline constexpr std::string_view kMissingStdinText = "Missing MCP stdin";

// The error of a failed start from the system's error number: not found, or anything else. The
// system's own text is not shown.
AppError mcp_spawn_error(int system_error);

// Starts the server. Its standard output and input must be pipes ("Missing MCP stdout" / "Missing
// MCP stdin" otherwise; the child is then killed). A program without a folder part is found in
// the child's PATH.
Result<platform::Child> spawn_mcp_child(platform::ChildCommand command);

}  // namespace vlm::mcp
