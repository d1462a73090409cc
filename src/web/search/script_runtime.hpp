// The script runtime of the web search and the script-based MCP servers (`McpRuntime`): the folder
// "script-runtime" installed beside the executable, holding the node scripts the program ships
// ("bin/bing-search.cjs", the Playwright package under "bin/node_modules") and optionally uv's
// "bin/uvx". Scripts run on the system's Node.js; npx is the system's; uvx is the runtime's own,
// else the one on PATH. The folder is checked once per run and then reused: it must be a real
// folder (no link on the way), and each file a caller needs a regular file whose canonical path is
// its own. Blocking; preparation is single-flight under the runtime's lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/platform/child_process.hpp"

namespace vlm::web_search {

inline constexpr std::string_view kScriptRuntimeFolderName = "script-runtime";
inline constexpr std::string_view kSearchScriptPath = "bin/bing-search.cjs";
inline constexpr std::string_view kPlaywrightCliPath = "bin/node_modules/playwright-core/cli.js";
inline constexpr std::string_view kRuntimeIncompleteText = "内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。";
inline constexpr std::string_view kRuntimeMissingText =
    "缺少内置 MCP 运行时资源，请重新安装应用；从源码运行时请先准备运行时资源。";
inline constexpr std::string_view kRuntimeRedirectedText = "内置运行时缓存被重定向";
inline constexpr std::string_view kNoRuntimeText = "未配置应用内置的 MCP 启动程序";
inline constexpr std::string_view kRuntimePathText = "内置运行时路径无法加入子进程 PATH";
inline constexpr std::string_view kNodeMissingText = "未找到 Node.js；请安装系统的 nodejs 软件包";
// The public mirrors the runtime's launchers download packages from.
inline constexpr std::string_view kNpmMirrorRegistryUrl = "https://registry.npmmirror.com";

class McpRuntime {
 public:
  // `folder`: the installed runtime folder, absolute.
  explicit McpRuntime(std::filesystem::path folder) : folder_(std::move(folder)) {}
  McpRuntime(const McpRuntime&) = delete;
  McpRuntime& operator=(const McpRuntime&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend Result<std::filesystem::path> ensure_mcp_runtime(const McpRuntime& runtime);
  std::filesystem::path folder_;
  mutable std::mutex lock_;
  mutable std::optional<std::filesystem::path> prepared_;
};

// The runtime folder, checked on the first call of a run and cached after: missing, NotFound (the
// reinstall text); a link or a folder whose canonical path differs, Denied "内置运行时缓存被重定向".
Result<std::filesystem::path> ensure_mcp_runtime(const McpRuntime& runtime);

// `ensure_mcp_runtime`, then the Playwright command line must be a plain runtime file.
Result<std::filesystem::path> prepare_playwright_runtime(const McpRuntime& runtime);
// `ensure_mcp_runtime`, then the search script and the Playwright package files it loads.
Result<std::filesystem::path> prepare_web_search_runtime(const McpRuntime& runtime);

// Runs one of the preparations above for a caller: no runtime, NotFound "未配置应用内置的 MCP
// 启动程序"; a raised token, Cancelled.
using RuntimePreparation = Result<std::filesystem::path> (*)(const McpRuntime&);
Result<std::filesystem::path> prepare_mcp_runtime(const McpRuntime* runtime, RuntimePreparation prepare,
                                                  std::stop_token cancel);

// The web search's preparation: `prepare_mcp_runtime` with `prepare_web_search_runtime`.
Result<std::filesystem::path> resolve_web_search_runtime(const McpRuntime& runtime, std::stop_token cancel);

// A regular file whose canonical path is its own path (no link anywhere on the way); else Other
// with the incomplete-runtime text. A failed resolution is Io.
Status check_runtime_file(const std::filesystem::path& file);

// The command that runs a script of the runtime: the system's `node` with
// "--no-global-search-paths" and the script's full path, the runtime's "bin" as working folder and
// only PATH, HOME, TMPDIR and LANG in its environment.
Result<platform::ChildCommand> prepare_node_runtime_command(const std::filesystem::path& runtime, std::string_view script);

// The command of a runtime launcher, before the server's own arguments: the environment holds only
// PATH (the runtime's "bin" first, then `program_path`'s entries); npx is the system's with
// "npm_config_registry" set to the npm mirror; uvx is the runtime's "bin/uvx" when it is a plain
// runtime file, else the one on that PATH, with "UV_DEFAULT_INDEX" set to the package index mirror.
// A folder that cannot stand in a PATH list is Invalid "内置运行时路径无法加入子进程 PATH".
enum class RuntimeLauncher { Npx, Uvx };
Result<platform::ChildCommand> prepare_runtime_launcher_command(RuntimeLauncher launcher,
                                                                const std::filesystem::path& runtime,
                                                                const std::optional<std::string>& program_path);

// Hands a child the user's own proxy setting when the program has none of its own ("HTTPS_PROXY"
// or "ALL_PROXY" in `program_env`): on this desktop that setting is the lower-case "https_proxy"
// of the session's environment. Its value ("http://" put in front when it names no scheme) must be
// an http or https URL with a host; the child then gets it as "HTTPS_PROXY" in the URL's
// normalised form, and, unless the program has "NO_PROXY", the session's "no_proxy" as "NO_PROXY"
// (";" separators become ","). Anything else adds nothing.
void apply_system_proxy(platform::ChildCommand& command,
                        const std::vector<std::pair<std::string, std::string>>& program_env);

// base/Velmora/Playwright for an absolute base folder whose path is valid UTF-8; none otherwise.
std::optional<std::string> playwright_dir_for_base(std::string_view base);

}  // namespace vlm::web_search
