#include "storage/mcp_presets/definitions.hpp"

#include <nlohmann/json.hpp>

#include "storage/mcp_presets/playwright.hpp"

namespace vlm::mcp_presets {

namespace {

// The child-process presets that the MCP runtime starts through uvx.
struct UvxPreset {
  std::string_view id;
  std::string_view name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env_secret_refs;
  std::optional<std::string_view> credential_url;
  std::string_view description;
};

PresetDefinition from_uvx(const UvxPreset& preset) {
  PresetDefinition def;
  def.id = preset.id;
  def.name = preset.name;
  def.transport = records::McpTransport::Stdio;
  def.command = "uvx";
  def.args = preset.args;
  def.env_secret_refs = preset.env_secret_refs;
  if (preset.credential_url) def.credential_url = std::string(*preset.credential_url);
  def.description = preset.description;
  return def;
}

PresetDefinition http_preset(std::string_view id, std::string_view name, std::string_view url, std::string_view secret_ref,
                             std::string_view credential_url, std::string_view description) {
  PresetDefinition def;
  def.id = id;
  def.name = name;
  def.transport = records::McpTransport::StreamableHttp;
  def.url = std::string(url);
  def.bearer_secret_ref = std::string(secret_ref);
  def.credential_url = std::string(credential_url);
  def.description = description;
  return def;
}

}  // namespace

std::vector<PresetDefinition> builtin_mcp_server_definitions(std::string_view playwright_output_dir) {
  std::vector<PresetDefinition> defs;
  defs.push_back(http_preset("marrowick_http", "Marrowick", kMarrowickMcpUrl, "mcp.marrowick_http.api_key",
                             kMarrowickCredentialUrl, "搜索 Marrowick 的模组，查看项目与下载信息。"));
  defs.push_back(http_preset("marrowick_oruvo", "Oruvo MCP", kOruvoMcpUrl, "mcp.marrowick_oruvo.api_key",
                             kOruvoCredentialUrl, "搜索 Oruvo Mod 站的模组，查看项目与下载信息。"));

  PresetDefinition playwright;
  playwright.id = kPlaywrightId;
  playwright.name = kPlaywrightName;
  playwright.transport = records::McpTransport::Stdio;
  playwright.command = std::string(kPlaywrightCommand);
  playwright.args = playwright_default_args(playwright_output_dir);
  playwright.description = kPlaywrightDescription;
  defs.push_back(std::move(playwright));

  const UvxPreset uvx_presets[] = {
      {"markitdown",
       "MarkItDown MCP",
       {"--prerelease", "allow", "markitdown-mcp@latest"},
       {},
       std::nullopt,
       "将 PDF、Office 文档和网页等内容转换为 Markdown 文本。"},
      {"modio",
       "mod.io MCP",
       {"modio-mcp@latest"},
       {{"MODIO_API_BASE_URL", "mcp.modio.api_base_url"}, {"MODIO_API_KEY", "mcp.modio.api_key"}},
       kModioCredentialUrl,
       "查找 mod.io 上的游戏与模组，查看模组和文件详情。"},
      {"curseforge",
       "CurseForge MCP",
       {"curseforge-mcp@latest"},
       {{"CURSEFORGE_API_KEY", "mcp.curseforge.api_key"}},
       kCurseforgeCredentialUrl,
       "搜索 CurseForge 模组，查询项目、版本与文件信息。"},
      {"gamebanana",
       "GameBanana MCP",
       {"gamebanana-mcp@latest"},
       {},
       std::nullopt,
       "浏览和搜索 GameBanana 模组，查看条目与下载文件。"},
      {"nexusmods",
       "Nexus Mods MCP",
       {"--upgrade", "--from", "marrowick-nexusmods-mcp", "nexusmods-mcp"},
       {{"NEXUSMODS_API_KEY", "mcp.nexusmods.api_key"}},
       kNexusmodsCredentialUrl,
       "查找 Nexus Mods 模组，查看项目和文件信息。"},
  };
  for (const auto& preset : uvx_presets) defs.push_back(from_uvx(preset));
  return defs;
}

Result<std::string> write_json_string_array(const std::vector<std::string>& items) {
  try {
    return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::json(e.what()));
  }
}

}  // namespace vlm::mcp_presets
