#include "storage/mcp_presets/playwright.hpp"

#include <cstdlib>
#include <system_error>

#include "core/paths/paths.hpp"
#include "core/platform/known_folders.hpp"
#include "core/util/utf8.hpp"

namespace vlm::mcp_presets {

namespace {

constexpr std::string_view kOutputDirMessage = "无法确定 Playwright MCP 下载目录的绝对路径";
constexpr std::string_view kLegacyAppFolder = "Velmora";
constexpr std::string_view kLegacyPlaywrightFolder = "Playwright";

std::optional<std::filesystem::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The Linux homes of the Windows known folders that older releases used.
std::vector<std::filesystem::path> legacy_known_folders() {
  std::vector<std::filesystem::path> folders;
  const auto home = env_folder("HOME");
  if (auto downloads = env_folder("XDG_DOWNLOAD_DIR")) {
    folders.push_back(*downloads);
  } else if (home) {
    folders.push_back(*home / "Downloads");
  }
  if (auto data = platform::user_data_folder()) folders.push_back(*data);
  if (home) folders.push_back(*home);
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (!ec) folders.push_back(temp);
  return folders;
}

}  // namespace

std::vector<std::string> playwright_default_args(std::string_view output_dir) {
  return {"--browser=chromium", "--headless",           "--sandbox", "--isolated", "--no-webmcp", "--file-paths=absolute",
          "--output-dir",       std::string(output_dir)};
}

std::vector<std::string> playwright_oldest_npx_args() {
  return {"--yes", "@playwright/mcp@0.0.85", "--headless", "--isolated", "--no-webmcp"};
}

std::vector<std::string> playwright_pinned_npx_args() {
  auto args = playwright_oldest_npx_args();
  args.emplace_back("--browser=msedge");
  return args;
}

std::vector<std::string> playwright_npx_args() {
  return {"--yes", "@playwright/mcp@latest", "--headless", "--isolated", "--no-webmcp", "--browser=msedge"};
}

std::vector<std::string> legacy_playwright_args(std::string_view folder) {
  auto args = playwright_npx_args();
  args.emplace_back("--file-paths=absolute");
  args.emplace_back("--output-dir");
  args.emplace_back(folder);
  return args;
}

std::string folder_text(const std::filesystem::path& folder) { return paths::validate_windows_path_text(folder).string(); }

Result<std::string> downloads_dir_path(const std::filesystem::path& data_root) {
  const auto folder = data_root / "downloads" / "Playwright";
  auto text = folder_text(folder);
  if (!util::is_valid_utf8(text) || !std::filesystem::path(text).is_absolute()) {
    return fail(AppError::invalid(std::string(kOutputDirMessage)));
  }
  return text;
}

std::optional<std::filesystem::path> find_legacy_playwright_dir() {
  for (const auto& known : legacy_known_folders()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(known, ec)) continue;
    const auto candidate = known / kLegacyAppFolder / kLegacyPlaywrightFolder;
    if (!std::filesystem::exists(candidate, ec)) continue;
    auto resolved = std::filesystem::canonical(candidate, ec);
    if (ec) continue;
    return resolved;
  }
  return std::nullopt;
}

}  // namespace vlm::mcp_presets
