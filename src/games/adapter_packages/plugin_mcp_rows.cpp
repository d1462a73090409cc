/*
 * Turns the MCP servers a package declares into rows of mcp_servers and brings the stored rows of
 * that slug in line with them. The sync works in two passes: it checks the whole declaration
 * against the reserved ids, the table and itself, then inserts, updates and deletes. It opens no
 * transaction of its own, so when a write fails, undoing the earlier ones is up to the caller's
 * transaction.
 */
#include "games/adapter_packages/plugin_mcp_rows.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "games/adapters/validate.hpp"
#include "storage/mcp_servers/registry.hpp"

namespace vlm::adapter_packages {
namespace {

// The ids of the program's own presets and of the local endpoint; no package may take one.
constexpr std::array<std::string_view, 9> kReservedServerIds = {"modio",      "vlm_local",       "nexusmods",
                                                                "playwright", "markitdown",      "curseforge",
                                                                "gamebanana", "marrowick_oruvo", "marrowick_http"};

// Equal in everything that decides what runs. The switch is the user's: a re-declaration of the
// same server keeps it (registration runs at every start and before every connect of a plug-in's
// server, and must not switch the user's servers off each time).
bool same_server(const records::ServerConfig& stored, const records::ServerConfig& declared) {
  records::ServerConfig compared = declared;
  compared.enabled = stored.enabled;
  return records::eq_mcp_server_config(stored, compared);
}

}  // namespace

// Stops at the first server that fails to convert, so a caller gets the full list or an error.
Result<std::vector<records::ServerConfig>> plugin_server_configs(std::string_view slug,
                                                                 const std::vector<records::PluginMcpServer>& servers) {
  std::vector<records::ServerConfig> configs;
  for (const auto& server : servers) {
    auto config = records::convert_plugin_mcp_server(
        slug, server, [](const records::ServerConfig&) { return std::optional<std::string>{}; });
    if (!config) return fail(std::move(config.error()));
    configs.push_back(std::move(*config));
  }
  return configs;
}

Result<bool> sync_plugin_mcp_servers(db::Connection& conn, std::string_view slug,
                                     const std::vector<records::ServerConfig>& declared) {
  if (auto ok = adapters::validate_adapter_slug(slug); !ok) return fail(std::move(ok.error()));
  // An empty declaration means the package owns no servers, so all its rows go and the checks
  // below are not needed.
  if (declared.empty()) {
    auto deleted = mcp_servers::delete_all_plugin_mcp_servers(conn, slug);
    if (!deleted) return fail(std::move(deleted.error()));
    return *deleted > 0;
  }
  auto rows = mcp_servers::list_plugin_mcp_servers(conn, slug);
  if (!rows) return fail(std::move(rows.error()));
  std::map<std::string, records::ServerConfig> existing;
  for (auto& row : *rows) existing.emplace(row.id, std::move(row));

  // Every declaration is accepted before anything is written.
  std::map<std::string, records::ServerConfig> wanted;
  for (const auto& config : declared) {
    if (auto valid = records::validate_mcp_server_config(config); !valid) return fail(std::move(valid.error()));
    // A config without a plugin_slug passes and is given the slug below; one naming another slug
    // is refused.
    if (config.builtin || (config.plugin_slug && *config.plugin_slug != slug)) {
      return fail(AppError::invalid("插件 MCP 配置的归属无效"));
    }
    if (std::ranges::find(kReservedServerIds, config.id) != kReservedServerIds.end()) {
      return fail(AppError::conflict("插件工具 ID 已被占用: " + config.id));
    }
    // An id the slug already holds would be found in the table as its own row, so just new ids are
    // looked up.
    if (!existing.contains(config.id)) {
      auto taken = conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1)", {config.id});
      if (!taken) return fail(std::move(taken.error()));
      if (*taken) return fail(AppError::conflict("插件工具 ID 已被占用: " + config.id));
    }
    records::ServerConfig owned = config;
    owned.plugin_slug = std::string(slug);
    // The emplace fails on a second config with the same id; the message reads config.id because
    // owned may already be moved from.
    if (!wanted.emplace(owned.id, std::move(owned)).second) {
      return fail(AppError::conflict("重复的插件工具 ID: " + config.id));
    }
  }

  // With rows a and b stored and b and c declared, c is inserted, b is compared and a is deleted
  // by the last loop.
  bool changed = false;
  for (const auto& [id, config] : wanted) {
    const auto found = existing.find(id);
    if (found == existing.end()) {
      if (auto inserted = mcp_servers::insert_mcp_server_row(conn, config, false); !inserted) {
        return fail(std::move(inserted.error()));
      }
      changed = true;
      continue;
    }
    Result<std::int64_t> done = 0;
    if (same_server(found->second, config)) {
      // The description is compared apart from same_server, so a new text alone is stored without
      // going through the redeclaration and its fresh confirmation.
      if (found->second.description == config.description) continue;
      done = mcp_servers::update_plugin_mcp_server_description(conn, id, config.description, slug);
    } else {
      // A changed server is switched off and needs the user's confirmation again.
      done = mcp_servers::redeclare_plugin_mcp_server(conn, config);
    }
    if (!done) return fail(std::move(done.error()));
    changed = changed || *done > 0;
  }
  for (const auto& [id, config] : existing) {
    if (wanted.contains(id)) continue;
    auto deleted = mcp_servers::delete_plugin_mcp_server(conn, id, slug);
    if (!deleted) return fail(std::move(deleted.error()));
    changed = changed || *deleted > 0;
  }
  return changed;
}

// The rows stay in the table, unlike after a sync with an empty list.
Result<bool> disable_plugin_mcp_servers(db::Connection& conn, std::string_view slug) {
  auto changed = mcp_servers::disable_plugin_mcp_servers(conn, slug);
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

}  // namespace vlm::adapter_packages
