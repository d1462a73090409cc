// The Playwright preset's argument lists, its output folder in the data root, and the folder
// that releases before the data root kept its files in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"

namespace vlm::mcp_presets {

// The current default: Chromium, headless, sandboxed, isolated, absolute file paths, and the
// output folder as the eighth argument.
std::vector<std::string> playwright_default_args(std::string_view output_dir);

// Argument lists of earlier releases, recognised by the upgrades.
std::vector<std::string> playwright_oldest_npx_args();  // the first release's npx list
std::vector<std::string> playwright_pinned_npx_args();  // the oldest list with "--browser=msedge"
std::vector<std::string> playwright_npx_args();         // the same with "@latest"
// The npx list followed by "--file-paths=absolute", "--output-dir" and the folder.
std::vector<std::string> legacy_playwright_args(std::string_view folder);

// The command and description of the releases that started Playwright through npx.
inline constexpr std::string_view kPlaywrightNpxCommand = "npx.cmd";
inline constexpr std::string_view kPlaywrightNpxDescription = "在独立的浏览器会话中打开、浏览和操作网页。";

// The data root joined with "downloads" and "Playwright", as plain text. A text that is not
// valid UTF-8 or not absolute: Invalid "无法确定 Playwright MCP 下载目录的绝对路径".
Result<std::string> downloads_dir_path(const std::filesystem::path& data_root);

// The first existing "Velmora/Playwright" folder below the user's downloads folder, the local
// application-data folder ($XDG_DATA_HOME), the home folder and then the temporary folder, fully
// resolved; none when there is none. Reads the environment and the file system.
std::optional<std::filesystem::path> find_legacy_playwright_dir();

// A folder as the text that argument lists hold.
std::string folder_text(const std::filesystem::path& folder);

}  // namespace vlm::mcp_presets
