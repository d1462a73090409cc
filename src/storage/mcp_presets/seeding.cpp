#include "storage/mcp_presets/seeding.hpp"

#include "storage/mcp_presets/playwright.hpp"
#include "storage/mcp_presets/stored_server.hpp"
#include "storage/mcp_presets/upgrades.hpp"
#include "storage/mcp_servers/registry.hpp"

namespace vlm::mcp_presets {
namespace {

// The data root's Playwright output folder, read under the lock the caller holds.
Result<std::string> output_dir_of(db::Connection& conn) {
  auto root = data_root_of_database(conn);
  if (!root) return fail(std::move(root.error()));
  return downloads_dir_path(*root);
}

}  // namespace

records::ServerConfig preset_server_config(const PresetDefinition& preset) {
  records::ServerConfig config;
  config.id = preset.id;
  config.name = preset.name;
  config.description = preset.description;
  config.transport = preset.transport;
  config.command = preset.command;
  config.args = preset.args;
  config.url = preset.url;
  config.credential_url = preset.credential_url;
  config.env_secret_refs = preset.env_secret_refs;
  config.bearer_secret_ref = preset.bearer_secret_ref;
  config.enabled = false;
  config.builtin = true;
  return config;
}

Status seed_builtin_mcp_servers(const db::ManagerDb& db) {
  auto output_dir = [&] {
    auto guard = db.lock();
    return output_dir_of(guard.conn());
  }();
  if (!output_dir) return fail(std::move(output_dir.error()));
  // One transaction for them all: each commit is a sync of the log, and a first start inserts
  // every preset.
  return db.transaction([&](db::Connection& conn) -> Status {
    for (const PresetDefinition& preset : builtin_mcp_server_definitions(*output_dir)) {
      // A row under the preset's id is the preset as the user left it, or the user's own server.
      auto exists = conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1)", {preset.id});
      if (!exists) return fail(std::move(exists.error()));
      if (*exists) continue;
      if (auto saved = mcp_servers::save_mcp_server_record(conn, preset_server_config(preset), true); !saved) {
        return saved;
      }
    }
    return {};
  });
}

Result<std::optional<std::string>> default_playwright_output_dir(const db::ManagerDb& db) {
  auto guard = db.lock();
  auto output_dir = output_dir_of(guard.conn());
  if (!output_dir) return fail(std::move(output_dir.error()));
  auto row = mcp_servers::select_mcp_servers(guard.conn(), kPlaywrightId);
  if (!row) {
    if (row.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
    return fail(std::move(row.error()));
  }
  if (!is_default_playwright_preset(*row, *output_dir)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*output_dir));
}

Status relocate_playwright_output_dir(db::Connection& conn, const std::filesystem::path& old_root,
                                      const std::filesystem::path& new_root) {
  auto previous = downloads_dir_path(old_root);
  if (!previous) return fail(std::move(previous.error()));
  auto next = downloads_dir_path(new_root);
  if (!next) return fail(std::move(next.error()));
  return playwright_args_with_output_dir(conn, *previous, *next);
}

}  // namespace vlm::mcp_presets
