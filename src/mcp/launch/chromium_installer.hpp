// Playwright's own browser installer, run from the script runtime before the built-in Playwright
// server starts when its arguments ask for the Chromium Playwright manages. The installer runs in
// a process group of its own with every stream discarded, gets the program's proxy settings (the
// server itself never does), and never outlives the call: cancelled, timed out or finished, its
// whole group is killed and reaped before the call returns. Blocking.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error/app_error.hpp"

namespace vlm::mcp {

inline constexpr std::chrono::seconds kChromiumInstallWait{600};

// True when the arguments choose the browser "chromium" (the last "--browser", as "--browser=x" or
// followed by its value) and name no endpoint, extension, CDP endpoint or executable path.
bool needs_runtime_chromium(const std::vector<std::string>& args);

// Runs "cli.js install --no-shell --no-remove --no-progress chromium" of the runtime folder on the
// system's Node.js and waits at most `wait`; `program_env` is the program's environment, of which
// only the proxy variables are passed on (the eight of HTTPS_PROXY, HTTP_PROXY, NO_PROXY, ALL_PROXY
// in either case, then the user's own setting of web_search::apply_system_proxy). Cancelled when the token is raised; a failed start, a
// time-out, an unreadable or non-zero exit are Other errors with their texts.
Status run_chromium_installer(const std::filesystem::path& runtime,
                              const std::vector<std::pair<std::string, std::string>>& program_env, std::stop_token cancel,
                              std::chrono::milliseconds wait = kChromiumInstallWait);

}  // namespace vlm::mcp
