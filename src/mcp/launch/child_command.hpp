// The child command of a stdio MCP server: which program runs (the configured command, or a
// program of the script runtime for npx, uvx, the built-in Playwright and Nexus Mods servers), its
// arguments, and its environment, built from nothing: only the variables named here reach the
// server, so the program's own secrets and proxy settings stay ours. Standard input and output are
// pipes, standard error is discarded. Prepares the runtime (blocking); touches nothing else.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/platform/child_process.hpp"
#include "records/mcp_server.hpp"
#include "web/search/script_runtime.hpp"

namespace vlm::mcp {

inline constexpr std::string_view kPlaywrightCommand = "vlm-playwright";
inline constexpr std::string_view kNexusWheelPath = "nexus/marrowick_nexusmods_mcp-1.0.0+vlm.1-py3-none-any.whl";

enum class LauncherClass { Npx, Uvx, Plain };

// The whole command, ASCII case ignored: "npx", "npx.exe", "npx.cmd" or "uvx", "uvx.exe"; a
// command with a folder part is plain.
LauncherClass classify_runtime_launcher(std::string_view command);

// What the session start adds to the command beyond the record.
struct ChildCommandInputs {
  // The script runtime (none: every runtime road fails with its NotFound text).
  const web_search::McpRuntime* runtime = nullptr;
  // The program's own environment, as (name, value) pairs; the command copies only named entries.
  std::vector<std::pair<std::string, std::string>> program_env;
  // The folder for incoming downloads, handed to an unchanged built-in uvx preset.
  std::optional<std::string> downloads_dir;
  // The resolved values of the record's secret bindings (variable, value).
  std::vector<std::pair<std::string, std::string>> secret_env;
};

// Sets a variable of a child command, replacing one of the same name (ASCII case ignored).
void set_child_env(platform::ChildCommand& command, std::string_view name, std::string value);

// The child command of a stdio record. Runtime failures are those of the runtime.
Result<platform::ChildCommand> build_mcp_child_command(const records::ServerConfig& config, const ChildCommandInputs& inputs,
                                                       std::stop_token cancel);

}  // namespace vlm::mcp
