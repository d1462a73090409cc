/*
 * Writes a deployed package into the registry, checking the content against its slug before the
 * first write. The manifest then feeds the plugins row, the skills row, an optional game rename
 * and finally the MCP server rows, whose changed flag is the answer. A failing step returns at
 * once and undoes nothing itself, so the earlier writes go only if the caller rolls its
 * transaction back.
 */
#include "games/adapter_packages/registration.hpp"

#include "core/util/time.hpp"
#include "games/adapter_packages/package_record.hpp"
#include "games/adapter_packages/plugin_mcp_rows.hpp"
#include "games/registry/binding.hpp"

namespace vlm::adapter_packages {

Result<bool> register_deployed_package(db::Connection& conn, std::string_view slug, const records::Content& content,
                                       const std::filesystem::path& package_dir, bool plugin_enabled, bool skill_enabled,
                                       const std::optional<std::string>& package_updated_at) {
  auto package = verify_package_record_sha256(content, slug);
  if (!package) return fail(std::move(package.error()));
  const records::GameAdapter& adapter = package->adapter;
  const std::string now = util::now_timestamp();
  const std::string game_name = adapter.game_name.value_or(adapter.name);

  // An existing row keeps its source and created_at, because the update list leaves both out; the
  // rest is replaced. validated can be set to 1 here since the content has just passed its check.
  auto plugin = conn.execute(
      "INSERT INTO plugins(slug,name,game_name,version,description,source,enabled,validated,install_path,adapter_json,"
      "created_at,updated_at,package_updated_at) VALUES (?1,?2,?3,?4,?5,'external',?6,1,?7,?8,?9,?9,?10) "
      "ON CONFLICT(slug) DO UPDATE SET name=excluded.name,game_name=excluded.game_name,version=excluded.version,"
      "description=excluded.description,enabled=excluded.enabled,validated=1,install_path=excluded.install_path,"
      "adapter_json=excluded.adapter_json,updated_at=excluded.updated_at,"
      "package_updated_at=excluded.package_updated_at",
      {slug, adapter.name, game_name, adapter.version, package->skill_description, plugin_enabled, package_dir.string(),
       content.adapter_json, now, package_updated_at});
  if (!plugin) return fail(std::move(plugin.error()));

  // The skill is keyed by the slug, not by the adapter's display name. On conflict its source and
  // created_at stay.
  auto skill = conn.execute(
      "INSERT INTO skills(name,description,location,source,enabled,created_at) VALUES (?1,?2,?3,'external',?4,?5) "
      "ON CONFLICT(name) DO UPDATE SET description=excluded.description,location=excluded.location,"
      "enabled=excluded.enabled",
      {slug, package->skill_description, (package_dir / "SKILL.md").string(), skill_enabled, now});
  if (!skill) return fail(std::move(skill.error()));

  // Without a game name of its own, the adapter's name fills the plugins column but no game is
  // renamed.
  if (adapter.game_name) {
    if (auto ok = games::rename_game(conn, adapter); !ok) return fail(std::move(ok.error()));
  }
  auto servers = plugin_server_configs(slug, adapter.mcp_servers);
  if (!servers) return fail(std::move(servers.error()));
  return sync_plugin_mcp_servers(conn, slug, *servers);
}

}  // namespace vlm::adapter_packages
