/*
 * Decides whether an install's files may go to the trash, and later proves that a stored plan
 * still fits. check_uninstall_manifest refuses on status and overwritten files first, then hands
 * over to the scope check, which returns the manifest's paths in order. For the later proof, one
 * map of trash rows and one of manifest files, both keyed by original path, are used up against
 * the planned entries. Broken rules come back as Conflict with a fixed text; errors from the
 * lookups are passed on unchanged.
 */
#include "mods/mod_installs/uninstall_checks.hpp"

#include <algorithm>
#include <set>

#include "core/paths/paths.hpp"
#include "files/trash/move.hpp"
#include "games/registry/game_record.hpp"
#include "games/roots/user_roots.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;

AppError conflict(std::string_view text) { return AppError::conflict(std::string(text)); }

// A path counts as starting with itself, so the second test is what shuts out the root: for
// /g/mods, /g/mods/a.pak passes and /g/mods does not.
bool strictly_inside(const fs::path& root, const fs::path& path) {
  return paths::path_starts_with_components_exact(root, path) && !paths::path_components_equal(root, path);
}

bool same_file(const std::optional<records::Fingerprint>& fingerprint, const records::InstalledFile& file) {
  return fingerprint && fingerprint->kind == "file" && fingerprint->size == file.size && fingerprint->sha256 == file.sha256;
}

}  // namespace

ManifestByPath manifest_by_path(const std::vector<records::InstalledFile>& files) {
  ManifestByPath out;
  // emplace keeps the first record of a repeated path; refusing such a manifest is left to
  // check_install_manifest_scope.
  for (const auto& file : files) out.emplace(file.path, file);
  return out;
}

Result<std::vector<fs::path>> registered_game_roots(const transaction::TransactionContext& ctx, std::string_view game_id) {
  auto game = games::load_registered_game_locked(ctx.db, game_id);
  if (!game) return fail(std::move(game.error()));
  auto user_roots = game_roots::load_game_user_roots(ctx.db, game_id);
  if (!user_roots) return fail(std::move(user_roots.error()));
  std::vector<fs::path> roots{fs::path(game->root_path)};
  for (const auto& [id, path] : *user_roots) roots.emplace_back(path);
  return roots;
}

Result<std::vector<std::string>> check_install_manifest_scope(const transaction::TransactionContext& ctx,
                                                              const UninstallSubject& install) {
  auto roots = registered_game_roots(ctx, install.game_id);
  if (!roots) return fail(std::move(roots.error()));
  const std::vector<fs::path>& allowed = *roots;

  const fs::path root(install.install_root);
  // A root that overlaps the manager's own data would let an uninstall move the program's files.
  if (root.empty() || storage_location::overlaps_manager_data(ctx.paths, root)) {
    return fail(conflict(kRootOutOfScopeText));
  }
  auto resolved_root = storage_location::check_registered_root_intact(ctx.paths, root, allowed, false);
  if (!resolved_root) return fail(std::move(resolved_root.error()));
  const bool in_allowed = std::ranges::any_of(
      allowed, [&](const fs::path& base) { return paths::path_starts_with_components_exact(base, root); });
  // The stored root must resolve to itself, so one that leads elsewhere through a link is refused
  // even when its target is allowed. It may equal a registered root; only the files must lie
  // strictly below theirs.
  if (!paths::path_components_equal(*resolved_root, root) || !in_allowed) return fail(conflict(kRootOutOfScopeText));

  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const auto& file : install.files) {
    const fs::path path(file.path);
    if (!strictly_inside(root, path)) return fail(conflict(kManifestScopeText));
    // The test above sees only the text; resolving each file also catches a link further down that
    // points somewhere else.
    auto resolved = storage_location::check_registered_root_intact(ctx.paths, path, allowed, false);
    if (!resolved) return fail(std::move(resolved.error()));
    if (!paths::path_components_equal(*resolved, path)) return fail(conflict(kManifestScopeText));
    // Duplicates are judged by path_key, so two spellings that share a key count as one file,
    // which could not be moved twice.
    if (!keys.insert(download_tasks::path_key(path.native())).second) {
      return fail(conflict(kManifestScopeText));
    }
    out.push_back(file.path);
  }
  return out;
}

Result<std::vector<std::string>> check_uninstall_manifest(const transaction::TransactionContext& ctx,
                                                          const UninstallSubject& install) {
  if (install.status != "enabled" || install.files.empty()) return fail(conflict(kNotUninstallableText));
  for (const auto& file : install.files) {
    // A file with a before record replaced something, and moving it to the trash would not bring
    // the earlier content back.
    if (file.before) return fail(conflict(kOverwroteFilesText));
  }
  return check_install_manifest_scope(ctx, install);
}

Status check_uninstall_still_valid(const std::vector<records::PlannedEntry>& entries, ManifestByPath manifest,
                                   TrashByOriginal trash) {
  // Both maps are private copies and each match is erased, which makes the pairing one to one.
  // With a manifest of a and b, entries a, a fail at the second lookup, and a single entry a
  // leaves b for the final test.
  for (const auto& entry : entries) {
    const auto* move = std::get_if<records::MoveOp>(&entry.operation);
    if (move == nullptr) return fail(conflict(kUninstallChangedText));
    const auto file = manifest.find(move->src);
    if (file == manifest.end()) return fail(conflict(kUninstallChangedText));
    // Compares the fingerprint stored in the plan with the manifest's size and hash, without
    // reading the disk. A missing fingerprint counts as changed.
    if (!same_file(entry.source, file->second) || entry.before) return fail(conflict(kUninstallChangedText));
    manifest.erase(file);
    const auto item = trash.find(move->src);
    if (item == trash.end() || !paths::path_components_equal(fs::path(item->second), fs::path(move->dst))) {
      return fail(conflict(kUninstallChangedText));
    }
    trash.erase(item);
  }
  if (!manifest.empty() || !trash.empty()) return fail(conflict(kUninstallChangedText));
  return {};
}

Result<TrashByOriginal> read_uninstall_trash_records(db::Connection& conn, const storage_location::ManagedRoots& roots,
                                                     std::string_view transaction_id, std::string_view game_id) {
  struct Row {
    std::string id;
    std::string original;
    std::string trash_path;
    std::optional<std::string> game;
    bool is_dir = false;
  };
  auto rows = conn.query_all(
      "SELECT id,original_path,trash_path,game_id,is_dir FROM trash_items WHERE transaction_id=?1",
      {std::string(transaction_id)}, [](const db::Row& r) -> Result<Row> {
        Row out;
        auto id = r.get<std::string>(0);
        auto original = r.get<std::string>(1);
        auto trash_path = r.get<std::string>(2);
        auto game = r.get<std::optional<std::string>>(3);
        auto is_dir = r.get<bool>(4);
        if (!id) return fail(std::move(id.error()));
        if (!original) return fail(std::move(original.error()));
        if (!trash_path) return fail(std::move(trash_path.error()));
        if (!game) return fail(std::move(game.error()));
        if (!is_dir) return fail(std::move(is_dir.error()));
        return Row{std::move(*id), std::move(*original), std::move(*trash_path), std::move(*game), *is_dir};
      });
  if (!rows) return fail(std::move(rows.error()));
  const fs::path trash_dir = roots.trash_dir();
  TrashByOriginal out;
  for (const auto& row : *rows) {
    const fs::path stored(row.trash_path);
    const fs::path expected = trash::item_folder(roots, row.id) / trash::kPayloadName;
    const bool two_below = stored.lexically_relative(trash_dir) == fs::path(row.id) / trash::kPayloadName;
    // For id 7f the stored path must be 7f/payload below the trash folder. emplace stands last, so
    // a row is kept only after its other tests pass, and a repeated original path fails there.
    if (!row.game || row.game->empty() || *row.game != game_id || row.is_dir || !two_below ||
        !paths::path_components_equal(stored, expected) || !out.emplace(row.original, row.trash_path).second) {
      return fail(conflict(kTrashRecordsText));
    }
  }
  return out;
}

}  // namespace vlm::mod_installs
