// The built-in MCP server presets: eight servers that need no setup beyond an API key, and the
// fixed addresses they use. Pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/mcp_server.hpp"

namespace vlm::mcp_presets {

// The addresses of the presets. The maker platform and its mod site are reached at the same
// hosts by every part of the program; the other credential pages belong to the mod sites.
inline constexpr std::string_view kMarrowickMcpUrl = "https://www.marrowick.com/api/v1/mcp";
inline constexpr std::string_view kMarrowickCredentialUrl = "https://www.marrowick.com/creator/ai";
inline constexpr std::string_view kOruvoMcpUrl = "https://www.oruvo.com/mcp";
inline constexpr std::string_view kOruvoCredentialUrl = "https://www.oruvo.com/Workshop/Api";
inline constexpr std::string_view kModioCredentialUrl = "https://mod.io/me/access";
inline constexpr std::string_view kCurseforgeCredentialUrl = "https://console.curseforge.com/#/api-keys";
inline constexpr std::string_view kNexusmodsCredentialUrl = "https://www.nexusmods.com/settings/api-keys";
// The public mirror of the Python package index that the MCP runtime hands to uvx.
inline constexpr std::string_view kPypiMirrorIndexUrl = "https://pypi.tuna.tsinghua.edu.cn/simple";

inline constexpr std::string_view kPlaywrightId = "playwright";
inline constexpr std::string_view kPlaywrightName = "Playwright MCP";
inline constexpr std::string_view kPlaywrightCommand = "vlm-playwright";
inline constexpr std::string_view kPlaywrightDescription =
    "在独立的浏览器会话中打开、浏览和操作网页。首次连接时自动下载 Chromium（若尚未安装），后续复用。";

struct PresetDefinition {
  std::string id;
  std::string name;
  records::McpTransport transport = records::McpTransport::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::optional<std::string> credential_url;
  // Environment variable name -> secret reference key.
  std::map<std::string, std::string> env_secret_refs;
  std::optional<std::string> bearer_secret_ref;
  std::string description;
};

// The eight presets in their fixed order; `playwright_output_dir` is the folder text that the
// Playwright preset writes its files to. Every preset is switched off and owned by no plug-in.
std::vector<PresetDefinition> builtin_mcp_server_definitions(std::string_view playwright_output_dir);

// An argument list as stored in mcp_servers.args_json: a compact JSON array of strings with the
// standard escapes. Stored lists are compared with this text byte for byte. A text that is not
// valid UTF-8 cannot be written: Json error.
Result<std::string> write_json_string_array(const std::vector<std::string>& items);

}  // namespace vlm::mcp_presets
