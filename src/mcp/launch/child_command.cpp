/*
 * Builds the command line and environment of a stdio server from its record. road_command picks
 * the program and the leading arguments, preparing the script runtime where one is needed.
 * build_mcp_child_command then appends the record's arguments and layers the environment through
 * set_child_env. The layers go on in a fixed order and a later one replaces an earlier one of the
 * same name, so moving a step changes which value the server sees.
 */
#include "mcp/launch/child_command.hpp"

#include <unistd.h>

#include "core/util/ascii_text.hpp"

namespace vlm::mcp {
namespace {

// Copied from the program's environment for every road.
constexpr std::string_view kInheritedNames[] = {"HOME", "USERPROFILE", "SYSTEMROOT", "WINDIR", "TMPDIR", "TEMP", "TMP"};

std::optional<std::string> program_variable(const ChildCommandInputs& inputs, std::string_view name) {
  for (const auto& [key, value] : inputs.program_env) {
    // Names are compared exactly here, case included, unlike in set_child_env.
    if (key == name) return value;
  }
  return std::nullopt;
}

bool is_nexus_road(const records::ServerConfig& config) {
  return config.builtin && config.id == "nexusmods" && records::preset_download_dir_variable(config).has_value();
}

Result<platform::ChildCommand> runtime_launcher(web_search::RuntimeLauncher launcher, const ChildCommandInputs& inputs,
                                                std::stop_token cancel, std::filesystem::path* folder_out = nullptr) {
  auto folder = web_search::prepare_mcp_runtime(inputs.runtime, web_search::ensure_mcp_runtime, cancel);
  if (!folder) return fail(std::move(folder.error()));
  // The folder is handed out because the Nexus road also needs it to find its wheel.
  if (folder_out) *folder_out = *folder;
  return web_search::prepare_runtime_launcher_command(launcher, *folder, program_variable(inputs, "PATH"));
}

Result<platform::ChildCommand> road_command(const records::ServerConfig& config, const ChildCommandInputs& inputs,
                                            std::stop_token cancel) {
  // Dereferenced without a check: build_mcp_child_command has already refused a record without a
  // command.
  const std::string& command = *config.command;
  if (command == kPlaywrightCommand) {
    auto folder = web_search::prepare_mcp_runtime(inputs.runtime, web_search::prepare_playwright_runtime, cancel);
    if (!folder) return fail(std::move(folder.error()));
    auto node = web_search::prepare_node_runtime_command(*folder, web_search::kPlaywrightCliPath);
    if (!node) return node;
    node->args.push_back("mcp");
    return node;
  }
  // Tested before the launcher classes, because this preset needs arguments of its own that the
  // general uvx road does not add.
  if (is_nexus_road(config)) {
    std::filesystem::path folder;
    auto uvx = runtime_launcher(web_search::RuntimeLauncher::Uvx, inputs, cancel, &folder);
    if (!uvx) return uvx;
    // A missing or unusable wheel fails here, before any process is started.
    if (auto wheel = web_search::check_runtime_file(folder / kNexusWheelPath); !wheel) return fail(std::move(wheel.error()));
    // This assignment replaces the argument list; the record's own arguments are appended later
    // and so follow these options.
    uvx->args = {"--isolated", "--find-links", (folder / "nexus").string()};
    return uvx;
  }
  switch (classify_runtime_launcher(command)) {
    case LauncherClass::Npx: return runtime_launcher(web_search::RuntimeLauncher::Npx, inputs, cancel);
    case LauncherClass::Uvx: return runtime_launcher(web_search::RuntimeLauncher::Uvx, inputs, cancel);
    case LauncherClass::Plain: break;
  }
  platform::ChildCommand plain;
  plain.program = command;
  // If the program has no PATH, the child gets none from here, and spawn_mcp_child then finds no
  // program for a bare name.
  if (auto path = program_variable(inputs, "PATH")) plain.env.emplace_back("PATH", *path);
  return plain;
}

}  // namespace

LauncherClass classify_runtime_launcher(std::string_view command) {
  // The whole string is compared, so "NPX.CMD" is Npx, while "/usr/bin/npx" is Plain and runs as
  // configured.
  const std::string lower = util::ascii_lowercase(command);
  if (lower == "npx" || lower == "npx.exe" || lower == "npx.cmd") return LauncherClass::Npx;
  if (lower == "uvx" || lower == "uvx.exe") return LauncherClass::Uvx;
  return LauncherClass::Plain;
}

void set_child_env(platform::ChildCommand& command, std::string_view name, std::string value) {
  for (auto& [key, existing] : command.env) {
    if (util::equal_ignoring_ascii_case(key, name)) {
      // The name takes the new spelling as well: setting "PATH" over an existing "Path" leaves one
      // entry, called "PATH".
      key = std::string(name);
      existing = std::move(value);
      return;
    }
  }
  command.env.emplace_back(std::string(name), std::move(value));
}

Result<platform::ChildCommand> build_mcp_child_command(const records::ServerConfig& config, const ChildCommandInputs& inputs,
                                                       std::stop_token cancel) {
  if (config.transport != records::McpTransport::Stdio || !config.command) {
    return fail(AppError::invalid("Invalid stdio MCP configuration"));
  }
  auto command = road_command(config, inputs, cancel);
  if (!command) return command;
  // Appended, not assigned, so that what the road put first, such as "mcp" for Playwright, stays
  // in front.
  command->args.insert(command->args.end(), config.args.begin(), config.args.end());
  for (auto& [name, value] : records::builtin_stdio_launch_hint(*config.command).env) set_child_env(*command, name, value);
  command->stdin_mode = platform::ChildOutput::Pipe;
  command->stdout_mode = platform::ChildOutput::Pipe;
  command->stderr_mode = platform::ChildOutput::Null;
  for (const std::string_view name : kInheritedNames) {
    // A variable the program does not have is left out, not set to an empty value.
    if (auto value = program_variable(inputs, name)) set_child_env(*command, name, *value);
  }
  if (auto variable = records::preset_download_dir_variable(config); variable && inputs.downloads_dir) {
    set_child_env(*command, *variable, *inputs.downloads_dir);
  }
  // Applied last, so a secret binding wins over any earlier value: one named "HOME" replaces the
  // inherited HOME.
  for (const auto& [name, value] : inputs.secret_env) set_child_env(*command, name, value);
  return command;
}

}  // namespace vlm::mcp
