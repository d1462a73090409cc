/*
 * Builds a checked preview from a catalog choice. A lookup by plug-in and release id walks a
 * freshly fetched games list, and the entry it finds is verified: its two files are downloaded,
 * loaded as an adapter package and compared with what the catalog declares. The installed version
 * is read from the database last, and a separate step repacks the preview into the form the
 * installer takes.
 */
#include "model/manager_catalog/catalog_release.hpp"

#include <fmt/format.h>

#include "games/adapters/package.hpp"
#include "model/texts/publication_display.hpp"
#include "records/deployment.hpp"

namespace vlm::manager_catalog {

Result<records::CatalogPreview> verify_catalog_release(const CatalogClient& client, const records::CatalogPlugin& entry,
                                                       std::string_view game_name, std::stop_token stop) {
  auto texts = fetch_catalog_release_files(client, entry.release_id.text, stop);
  if (!texts) return fail(std::move(texts.error()));
  auto package = adapters::load_adapter_package(entry.slug, texts->adapter_json, texts->skill_markdown);
  if (!package) return fail(std::move(package.error()));
  const records::GameAdapter& adapter = package->adapter;

  // Stays unset when the skill text has no intro and the adapter has no cover; with a cover alone
  // the description is an empty string.
  std::optional<records::CatalogDisplay> display;
  auto description = agent::read_publication_intro_from_skill(texts->skill_markdown);
  if (description || adapter.cover_url) {
    display = records::CatalogDisplay{description.value_or(""), adapter.cover_url};
  }

  // A package without a Steam id counts as "", so it agrees with an entry whose id is empty but
  // not with one that names an id.
  if (adapter.version != entry.version || adapter.name != entry.name || adapter.platforms != entry.platforms ||
      adapter.steam_app_id.value_or("") != entry.steam_app_id) {
    return fail(AppError::conflict("云端目录与指定版本的适配包或 Skill 声明不一致"));
  }

  records::CatalogPreview preview;
  // The package's own game name wins; the catalog's is the fallback.
  preview.game_name = adapter.game_name ? *adapter.game_name : std::string(game_name);
  preview.plugin = entry;
  preview.source = fmt::format("{}/manager-plugins", kCatalogBaseAddress);
  // The hashes must be taken before the two moves below, which empty the texts.
  preview.hashes = records::package_hashes(texts->adapter_json, texts->skill_markdown);
  preview.adapter_json = std::move(texts->adapter_json);
  preview.skill_markdown = std::move(texts->skill_markdown);
  preview.mcp_servers = adapter.mcp_servers;
  preview.display = std::move(display);
  return preview;
}

Result<records::CatalogPreview> load_catalog_release(const CatalogClient& client, const db::ManagerDb& db,
                                                     std::string_view plugin_id, std::string_view release_id,
                                                     std::stop_token stop) {
  if (!records::is_catalog_id_text(plugin_id) || !records::is_catalog_id_text(release_id)) {
    return fail(AppError::invalid("云插件 ID 与版本 ID 必须是正整数"));
  }
  auto read = fetch_catalog_games(client, stop);
  if (!read) return fail(std::move(read.error()));
  // Both pointers reach into `read`, which therefore has to stay alive and unchanged until
  // verification has copied the entry into the preview.
  const records::CatalogPlugin* entry = nullptr;
  const std::string* game_name = nullptr;
  for (const auto& game : read->list.games) {
    for (const auto& plugin : game.plugins) {
      if (plugin.id.text == plugin_id && plugin.release_id.text == release_id) {
        entry = &plugin;
        game_name = &game.name;
        break;
      }
    }
    // The inner break leaves only the plug-in loop; this one ends the walk over the games.
    if (entry) break;
  }
  if (!entry) {
    // With refused records in the list, the wanted release may be one of them, so the message
    // gives their count instead of saying it was withdrawn.
    if (read->list.skipped_entries > 0) {
      return fail(AppError::not_found(
          fmt::format("未找到可用的所选版本，目录有 {} 项数据无效或不兼容，请刷新目录", read->list.skipped_entries)));
    }
    return fail(AppError::not_found("所选云插件版本已更新、已下架或不存在，请刷新目录"));
  }
  auto preview = verify_catalog_release(client, *entry, *game_name, stop);
  if (!preview) return fail(std::move(preview.error()));
  // Taken only after the downloads are done, so the database is not locked during network
  // requests.
  auto locked = db.lock();
  auto installed = locked->query_optional("SELECT version FROM plugins WHERE slug=?1", {preview->plugin.slug},
                                          [](const db::Row& row) { return row.get<std::string>(0); });
  if (!installed) return fail(std::move(installed.error()));
  preview->installed_version = std::move(*installed);
  return preview;
}

records::CatalogReleasePackage release_package_of(const records::CatalogPreview& preview) {
  return records::CatalogReleasePackage{preview.plugin.id.text, preview.plugin.slug, preview.plugin.version,
                                        records::Content{preview.adapter_json, preview.skill_markdown, preview.hashes}};
}

}  // namespace vlm::manager_catalog
