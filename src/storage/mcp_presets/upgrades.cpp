#include "storage/mcp_presets/upgrades.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/mcp_presets/definitions.hpp"
#include "storage/mcp_presets/playwright.hpp"
#include "storage/mcp_presets/stored_server.hpp"
#include "storage/mcp_servers/registry.hpp"

namespace vlm::mcp_presets {

namespace {

constexpr std::string_view kDataRootMessage = "无法确定当前存储目录";

constexpr std::string_view kUpgradePlaywrightBrowserArg =
    "UPDATE mcp_servers SET args_json=?1, startup_digest=NULL\n"
    "         WHERE id='playwright' AND builtin=1 AND name='Playwright MCP'\n"
    "           AND transport='stdio' AND command='npx.cmd' AND args_json=?2\n"
    "           AND url IS NULL AND env_json='{}' AND secret_ref IS NULL";

constexpr std::string_view kUpgradeMarkitdownIndexArg =
    "UPDATE mcp_servers SET args_json=?1, startup_digest=NULL\n"
    "         WHERE id='markitdown' AND builtin=1 AND name='MarkItDown MCP'\n"
    "           AND transport='stdio' AND command='uvx' AND args_json=?2\n"
    "           AND url IS NULL AND env_json='{}' AND secret_ref IS NULL";

constexpr std::string_view kUpgradeCredentialUrl =
    "UPDATE mcp_servers SET credential_url=?2\n"
    "             WHERE id=?1 AND builtin=1 AND credential_url IS NULL";

constexpr std::string_view kUpgradeOruvoToHttp =
    "UPDATE mcp_servers SET name='Oruvo MCP', transport='streamable_http', command=NULL, args_json='[]',\n"
    "           url=?1, env_json='{}', secret_ref='mcp.marrowick_oruvo.api_key', startup_digest=NULL\n"
    "         WHERE id='marrowick_oruvo' AND builtin=1 AND plugin_slug IS NULL\n"
    "           AND name IN ('Oruvo MCP', 'Oruvo MCP (marrowick-mcp)')\n"
    "           AND transport='stdio' AND command='uvx' AND args_json='[\"marrowick-mcp\"]'\n"
    "           AND url IS NULL AND secret_ref IS NULL\n"
    "           AND env_json='{\"MARROWICK_API_KEY\":\"mcp.marrowick_oruvo.api_key\"}'";

constexpr std::string_view kUpgradeDescription =
    "UPDATE mcp_servers SET description=?2 WHERE id=?1 AND builtin=1 AND description IS NULL";

constexpr std::string_view kUpgradePinnedArgs =
    "UPDATE mcp_servers SET args_json=?1, startup_digest=NULL\n"
    "             WHERE id=?2 AND name=?3 AND command=?4 AND args_json=?5\n"
    "               AND builtin=1 AND plugin_slug IS NULL AND transport='stdio'";

constexpr std::string_view kUpgradePlaywrightFilePaths =
    "UPDATE mcp_servers SET args_json=?1, startup_digest=NULL\n"
    "         WHERE id='playwright' AND builtin=1 AND plugin_slug IS NULL AND name='Playwright MCP'\n"
    "           AND transport='stdio' AND command=?2 AND args_json=?3\n"
    "           AND url IS NULL AND env_json='{}' AND secret_ref IS NULL";

constexpr std::string_view kUpgradePlaywrightToRuntime =
    "UPDATE mcp_servers SET command=?1, args_json=?2, startup_digest=NULL,\n"
    "           description=CASE WHEN description=?5 THEN ?6 ELSE description END\n"
    "         WHERE id='playwright' AND builtin=1 AND plugin_slug IS NULL AND name='Playwright MCP'\n"
    "           AND transport='stdio' AND command=?3 AND args_json=?4\n"
    "           AND url IS NULL AND credential_url IS NULL AND env_json='{}' AND secret_ref IS NULL";

constexpr std::string_view kSetPlaywrightArgs = "UPDATE mcp_servers SET args_json=?1, startup_digest=NULL WHERE id=?2";

// The preset list of the release that brought descriptions and then dropped pinned versions: the
// current one, except that Playwright still ran through npx with the shorter description.
std::vector<PresetDefinition> npx_release_definitions() {
  auto defs = builtin_mcp_server_definitions("");
  for (auto& def : defs) {
    if (def.id != kPlaywrightId) continue;
    def.command = std::string(kPlaywrightNpxCommand);
    def.args = playwright_npx_args();
    def.description = kPlaywrightNpxDescription;
  }
  return defs;
}

// The pinned argument lists that the release before that one stored, by preset id.
const std::map<std::string_view, std::vector<std::string>>& pinned_args_by_id() {
  static const std::map<std::string_view, std::vector<std::string>> pinned = {
      {"playwright", playwright_pinned_npx_args()},
      {"markitdown", {"--with", "azure-ai-contentunderstanding==1.2.0b3", "markitdown-mcp==0.0.1a8"}},
      {"modio", {"modio-mcp==1.0.0"}},
      {"curseforge", {"curseforge-mcp==1.0.0"}},
      {"gamebanana", {"gamebanana-mcp==1.0.0"}},
      {"nexusmods", {"--from", "marrowick-nexusmods-mcp==1.0.0", "nexusmods-mcp"}},
  };
  return pinned;
}

std::vector<std::string> markitdown_with_args() {
  return {"--with", "azure-ai-contentunderstanding==1.2.0b3", "markitdown-mcp==0.0.1a8"};
}

Status run(db::Connection& conn, std::string_view sql, const db::Params& params) {
  auto changed = conn.execute(sql, params);
  if (!changed) return fail(changed.error());
  return {};
}

// Both lists as JSON texts, or the first writing failure.
Result<std::pair<std::string, std::string>> json_pair(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto first = write_json_string_array(a);
  if (!first) return fail(first.error());
  auto second = write_json_string_array(b);
  if (!second) return fail(second.error());
  return std::pair{std::move(*first), std::move(*second)};
}

}  // namespace

Result<std::filesystem::path> data_root_of_database(db::Connection& conn) {
  auto file = conn.query_optional("SELECT file FROM pragma_database_list WHERE name='main'", {},
                                  [](const db::Row& row) { return row.get<std::optional<std::string>>(0); });
  if (!file) return fail(file.error());
  if (!*file || !**file || (**file)->empty()) return fail(AppError::invalid(std::string(kDataRootMessage)));
  const std::filesystem::path path(***file);
  if (!path.has_parent_path() || !path.parent_path().is_absolute()) {
    return fail(AppError::invalid(std::string(kDataRootMessage)));
  }
  return path.parent_path();
}

Status playwright_args_with_output_dir(db::Connection& conn, std::string_view previous_dir, std::string_view new_dir) {
  auto server = mcp_servers::select_mcp_servers(conn, kPlaywrightId);
  if (!server) {
    if (server.error().kind() == ErrorKind::NotFound) return {};
    return fail(server.error());
  }
  if (previous_dir == new_dir) return {};
  if (!is_default_playwright_preset(*server, previous_dir)) return {};
  auto args = write_json_string_array(playwright_default_args(new_dir));
  if (!args) return fail(args.error());
  return run(conn, kSetPlaywrightArgs, {*args, kPlaywrightId});
}

Status upgrade_playwright_browser_arg(db::Connection& conn) {
  auto lists = json_pair(playwright_pinned_npx_args(), playwright_oldest_npx_args());
  if (!lists) return fail(lists.error());
  return run(conn, kUpgradePlaywrightBrowserArg, {lists->first, lists->second});
}

Status upgrade_markitdown_index_arg(db::Connection& conn) {
  auto with_index = markitdown_with_args();
  with_index.insert(with_index.begin(), {"--default-index", std::string(kPypiMirrorIndexUrl)});
  auto lists = json_pair(markitdown_with_args(), with_index);
  if (!lists) return fail(lists.error());
  return run(conn, kUpgradeMarkitdownIndexArg, {lists->first, lists->second});
}

Status upgrade_preset_credential_urls(db::Connection& conn) {
  if (auto ok = run(conn, kUpgradeCredentialUrl, {"marrowick_http", kMarrowickCredentialUrl}); !ok) return ok;
  return run(conn, kUpgradeCredentialUrl, {"marrowick_oruvo", kOruvoCredentialUrl});
}

Status upgrade_oruvo_preset_to_http(db::Connection& conn) { return run(conn, kUpgradeOruvoToHttp, {kOruvoMcpUrl}); }

Status upgrade_preset_descriptions(db::Connection& conn) {
  for (const auto& def : npx_release_definitions()) {
    if (auto ok = run(conn, kUpgradeDescription, {def.id, def.description}); !ok) return ok;
  }
  return {};
}

Status upgrade_pinned_preset_args(db::Connection& conn) {
  const auto& pinned = pinned_args_by_id();
  for (const auto& def : npx_release_definitions()) {
    if (def.transport != records::McpTransport::Stdio) continue;
    auto earlier = pinned.find(def.id);
    if (earlier == pinned.end()) continue;
    auto lists = json_pair(def.args, earlier->second);
    if (!lists) return fail(lists.error());
    if (auto ok = run(conn, kUpgradePinnedArgs, {lists->first, def.id, def.name, def.command, lists->second}); !ok) {
      return ok;
    }
  }
  return {};
}

Status upgrade_playwright_file_paths(db::Connection& conn) {
  const auto legacy = find_legacy_playwright_dir();
  if (!legacy) return {};
  auto lists = json_pair(legacy_playwright_args(folder_text(*legacy)), playwright_npx_args());
  if (!lists) return fail(lists.error());
  return run(conn, kUpgradePlaywrightFilePaths, {lists->first, kPlaywrightNpxCommand, lists->second});
}

Status upgrade_playwright_to_runtime(db::Connection& conn) {
  const auto legacy = find_legacy_playwright_dir();
  if (!legacy) return {};
  const auto folder = folder_text(*legacy);
  auto lists = json_pair(playwright_default_args(folder), legacy_playwright_args(folder));
  if (!lists) return fail(lists.error());
  return run(conn, kUpgradePlaywrightToRuntime,
             {kPlaywrightCommand, lists->first, kPlaywrightNpxCommand, lists->second, kPlaywrightNpxDescription,
              kPlaywrightDescription});
}

Status upgrade_playwright_output_dir(db::Connection& conn) {
  const auto legacy = find_legacy_playwright_dir();
  if (!legacy) return {};
  auto root = data_root_of_database(conn);
  if (!root) return fail(root.error());
  auto output_dir = downloads_dir_path(*root);
  if (!output_dir) return fail(output_dir.error());
  return playwright_args_with_output_dir(conn, folder_text(*legacy), *output_dir);
}

}  // namespace vlm::mcp_presets
