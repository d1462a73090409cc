#include "app/launch_mode.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/util/utf8.hpp"
#include "mcp/stdio/proxy.hpp"

namespace vlm::app {
namespace {

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

int bridge_failed() {
  write_error_line(kBridgeFailureText);
  return kBridgeFailureStatus;
}

}  // namespace

void write_error_line(const char* text) {
  std::string line(text);
  line.push_back('\n');
  // Standard error is unbuffered: one call, one write.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LaunchMode choose_launch_mode(const std::vector<std::string>& args) {
  bool bridge = false;
  for (const auto& arg : args) bridge = bridge || arg == kMcpStdioSwitch;
  if (!bridge) return LaunchMode::Desktop;
  return args.size() == 1 ? LaunchMode::StdioBridge : LaunchMode::BridgeMisused;
}

int run_bridge_mode() {
  const auto endpoint = unicode_env("VLM_MCP_ENDPOINT");
  if (!endpoint) return bridge_failed();
  const auto token = unicode_env("VLM_MCP_TOKEN");
  if (!token) return bridge_failed();
  // A host that closes our output must give an error, not end the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (!mcp_stdio::run_desktop_mcp_proxy(*endpoint, *token)) return bridge_failed();
  } catch (...) {
    // Threads that cannot be started are the bridge's "runtime cannot be built".
    return bridge_failed();
  }
  return 0;
}

}  // namespace vlm::app
