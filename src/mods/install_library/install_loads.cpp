/*
 * Gathers the database facts an install starts from and turns them into checked values. The
 * library row is read and matched to the game under one lock; the folder checks and the layout
 * follow after the lock is released, and check_library_entry has the last word on the assembled
 * entry. The adapter load is separate and treats a game without an adapter as a normal answer.
 */
#include "mods/install_library/install_loads.hpp"

#include "games/adapters/registry.hpp"
#include "mods/library/belonging.hpp"
#include "mods/library/entry.hpp"

namespace vlm::install_library {

namespace {

// A download from a mod source carries the exact project and version it was saved from.
std::optional<records::DownloadOrigin> origin_of(const mod_library::LibraryEntry& entry) {
  // Both ids are needed: with only one of them the entry is treated as having no exact origin.
  if (!entry.project_id || !entry.version_id) return std::nullopt;
  return records::new_exact_download_ref(entry.id, entry.source_id, *entry.project_id, *entry.version_id);
}

}  // namespace

Result<LibraryInstallEntry> load_library_entry_for_install(const storage_location::ManagedRoots& roots,
                                                           const db::ManagerDb& db, std::string_view game_id,
                                                           std::string_view entry_id) {
  // Declared outside the block so that the row survives while the guard ends with it; the folder
  // work below then does not hold up other users of the database.
  mod_library::LibraryEntry row;
  {
    auto guard = db.lock();
    auto loaded = mod_library::load_ready_library_entry(guard.conn(), entry_id);
    if (!loaded) return fail(std::move(loaded.error()));
    // Checked under the same guard as the load, so both queries see the database within one hold
    // of the lock.
    if (auto ok = mod_library::check_entry_belongs_to_game(guard.conn(), game_id, *loaded); !ok) {
      return fail(std::move(ok.error()));
    }
    row = std::move(*loaded);
  }
  if (auto ok = storage_location::check_dir_not_relinked(roots, roots.mods_dir()); !ok) return fail(std::move(ok.error()));
  auto layout = mod_library::resolve_library_layout(roots, row);
  if (!layout) return fail(std::move(layout.error()));

  LibraryInstallEntry entry;
  entry.entry_id = row.id;
  entry.game_id = std::string(game_id);
  entry.name = row.name;
  entry.filename = row.filename;
  entry.sha256 = row.sha256;
  entry.payload_path = std::move(layout->archive);
  entry.payload_cache_base = std::move(layout->payload);
  entry.version = row.version;
  entry.source_id = row.source_id;
  entry.download_origin = origin_of(row);
  return check_library_entry(std::move(entry));
}

Result<std::optional<records::GameAdapter>> load_game_adapter_for_install(const db::ManagerDb& db,
                                                                          const games::GameRecord& game) {
  // An empty optional inside a success, which callers can tell apart from an adapter that is bound
  // but refused.
  if (!game.adapter_slug) return std::optional<records::GameAdapter>();
  auto adapter = adapters::with_enabled_adapter_registry(db, *game.adapter_slug);
  if (!adapter) return fail(std::move(adapter.error()));
  return std::optional<records::GameAdapter>(std::move(*adapter));
}

}  // namespace vlm::install_library
