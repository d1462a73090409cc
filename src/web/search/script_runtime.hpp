// The script runtime: the folder of node scripts the program ships beside its executable
// ("script-runtime", with "bin/bing-search.cjs" and the scripts' node_modules under "bin"), run on
// the system's own Node.js. The locator says where the runtime is; the web search checks its own
// files before every run and builds the node command that runs a script of it.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/child_process.hpp"

namespace vlm::web_search {

inline constexpr std::string_view kScriptRuntimeFolderName = "script-runtime";
inline constexpr std::string_view kSearchScriptPath = "bin/bing-search.cjs";
inline constexpr std::string_view kRuntimeIncompleteText =
    "内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。";
inline constexpr std::string_view kNodeMissingText = "未找到 Node.js；请安装系统的 nodejs 软件包";

// Where the prepared script runtime is. Until the program prepares a runtime of its own, the
// installed folder is the runtime.
class ScriptRuntimeLocator {
 public:
  virtual ~ScriptRuntimeLocator() = default;
  // The runtime folder (absolute). Blocking; Cancelled when the token is raised.
  virtual Result<std::filesystem::path> prepare_runtime(std::stop_token cancel) const = 0;
};

// The runtime installed at a fixed folder.
class InstalledScriptRuntime final : public ScriptRuntimeLocator {
 public:
  explicit InstalledScriptRuntime(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Result<std::filesystem::path> prepare_runtime(std::stop_token cancel) const override;

 private:
  std::filesystem::path folder_;
};

// The runtime folder once the web search's files are there: the search script and the package
// it drives the browser with, each a regular file whose canonical path is its own path (no link
// anywhere on the way). Reads the disk on every call.
Result<std::filesystem::path> resolve_web_search_runtime(const ScriptRuntimeLocator& locator, std::stop_token cancel);

// The command that runs a script of the runtime: the system's `node` with
// "--no-global-search-paths" and the script's full path, the runtime's "bin" as working folder and
// only PATH, HOME, TMPDIR and LANG in its environment.
Result<platform::ChildCommand> prepare_node_runtime_command(const std::filesystem::path& runtime,
                                                            std::string_view script);

// base/Velmora/Playwright for an absolute base folder whose path is valid UTF-8; none otherwise.
std::optional<std::string> playwright_dir_for_base(std::string_view base);

}  // namespace vlm::web_search
