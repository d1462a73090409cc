/*
 * Compares a library install with the present state just before it is applied. It starts from the
 * transaction's install row and the binding in its metadata, loads entry, game, adapter and root
 * again, and holds them against what the binding and the row recorded. Only then does it go
 * through the planned entries, since their allowed sources and targets depend on the entry and
 * root found here. The first failure ends the check.
 */
#include "mods/install_library/pre_apply_check.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "games/registry/game_record.hpp"
#include "mods/install_library/install_loads.hpp"
#include "mods/install_library/install_root.hpp"
#include "mods/install_library/library_entry.hpp"
#include "mods/install_library/reviewed_mappings.hpp"
#include "mods/installs/active_install.hpp"
#include "mods/installs/file_ownership.hpp"
#include "records/install.hpp"

namespace vlm::install_library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoInstallRowText = "模组库安装事务缺少对应安装清单";
constexpr std::string_view kSourceChangedText = "模组库来源或游戏适配包已变化，请重新生成计划";
constexpr std::string_view kRootChangedText = "安装根或适配包版本已变化，请重新生成计划";
constexpr std::string_view kCopiesOnlyText = "模组库安装只能复制已验证文件";
constexpr std::string_view kOutOfScopeText = "模组库安装的来源或目标超出已审核范围";

struct InstallRow {
  std::string game_id;
  std::string install_root;
  std::string metadata_json;
};

// Finds the install through its transaction and gives none when there is no such row or the action
// is not 'install'. The database guard lives only until this returns, so it is not held during the
// later steps, which use the database themselves.
Result<std::optional<InstallRow>> read_install_row(const db::ManagerDb& db, std::string_view transaction_id) {
  auto guard = db.lock();
  return guard->query_optional(
      "SELECT i.game_id,i.install_root,i.metadata_json FROM installs i JOIN install_transactions t ON "
      "t.install_id=i.id WHERE t.transaction_id=?1 AND t.action='install'",
      {transaction_id}, [](const db::Row& r) -> Result<InstallRow> {
        auto game = r.get<std::string>(0);
        if (!game) return fail(std::move(game.error()));
        auto root = r.get<std::string>(1);
        if (!root) return fail(std::move(root.error()));
        auto metadata = r.get<std::string>(2);
        if (!metadata) return fail(std::move(metadata.error()));
        return InstallRow{std::move(*game), std::move(*root), std::move(*metadata)};
      });
}

// Below `folder`, never the folder itself.
bool strictly_inside(const fs::path& folder, const fs::path& path) {
  // The first test works on whole components: with folder /g/mods, /g/mods/a.txt passes and
  // /g/mods2/a.txt does not. The second turns away /g/mods itself.
  return paths::path_starts_with_components_exact(folder, path) && !paths::path_components_equal(folder, path);
}

AppError out_of_scope() { return AppError::denied(std::string(kOutOfScopeText)); }

Status check_entry(const records::PlannedEntry& planned, const LibraryInstallEntry& entry, bool archive_source,
                   const fs::path& install_root) {
  const auto* copy = std::get_if<records::CopyOp>(&planned.operation);
  if (copy == nullptr) return fail(AppError::denied(std::string(kCopiesOnlyText)));
  const fs::path src(copy->src);
  const fs::path dst(copy->dst);
  if (archive_source) {
    // Archive installs copy out of the extracted cache, so the source may be any path below that
    // folder.
    if (!strictly_inside(entry.payload_cache_dir(), src)) return fail(out_of_scope());
  } else {
    if (auto ok = refuse_archive_as_native_file(entry, copy->dst); !ok) return ok;
    // For a payload installed as it is, the source must be the payload file itself and the plan
    // must carry the entry's digest. A plan entry without a source record is refused, and testing
    // for that first keeps the digest comparison from reading an absent one.
    if (!paths::path_components_equal(src, entry.payload_path) || !planned.source ||
        planned.source->sha256 != entry.sha256) {
      return fail(out_of_scope());
    }
  }
  if (!strictly_inside(install_root, dst)) return fail(out_of_scope());
  // Opening the source now makes a missing or non-regular file fail during the check instead of in
  // the middle of the copying.
  auto file = safe_fs::open_file_read(copy->src);
  if (!file) return fail(std::move(file.error()));
  if (auto regular = safe_fs::query_regular_file_identity(file->get(), copy->src); !regular) {
    return fail(std::move(regular.error()));
  }
  return {};
}

}  // namespace

Status verify_library_install_before_apply(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                           const records::FilePlan& plan) {
  auto row = read_install_row(ctx.db, transaction_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::denied(std::string(kNoInstallRowText)));
  const InstallRow& install = **row;
  auto binding = records::read_install_binding(install.metadata_json);
  if (!binding) return fail(std::move(binding.error()));

  if (auto ok = installs::require_no_active_library_install(ctx.db, install.game_id, binding->library_entry_id); !ok) {
    return ok;
  }
  if (auto ok = installs::check_plan_against_other_installs(ctx.db, std::nullopt, std::nullopt, plan.entries, std::nullopt);
      !ok) {
    return ok;
  }

  auto entry = load_library_entry_for_install(ctx.paths, ctx.db, install.game_id, binding->library_entry_id);
  if (!entry) return fail(std::move(entry.error()));
  auto game = games::load_registered_game_locked(ctx.db, install.game_id);
  if (!game) return fail(std::move(game.error()));
  if (entry->sha256 != binding->artifact_sha256 || game->adapter_slug != binding->adapter_slug) {
    return fail(AppError::conflict(std::string(kSourceChangedText)));
  }

  auto adapter = load_game_adapter_for_install(ctx.db, *game);
  if (!adapter) return fail(std::move(adapter.error()));
  std::optional<records::ModType> mod_type;
  // Without a root id no mod type is looked up. With a root id but no mod type in the binding, the
  // lookup gives none and root_same below turns false.
  if (binding->root_id) {
    auto found = find_adapter_mod_type(*adapter, binding->mod_type);
    if (!found) return fail(std::move(found.error()));
    mod_type = std::move(*found);
  }
  const bool root_same = mod_type.has_value() == binding->root_id.has_value() &&
                         (!mod_type || mod_type->root == *binding->root_id);
  // Two absences count as equal. An adapter added or removed since planning fails on the has_value
  // test, which also guards the dereference after it; a version that went from 1.0 to 1.1 fails on
  // the comparison.
  const bool version_same = adapter->has_value() == binding->adapter_version.has_value() &&
                            (!*adapter || (*adapter)->version == *binding->adapter_version);
  if (!root_same || !version_same) return fail(AppError::conflict(std::string(kRootChangedText)));

  auto root = resolve_install_root(ctx.paths, ctx.db, *game, *adapter, mod_type);
  if (!root) return fail(std::move(root.error()));
  // Matching ids and versions can still resolve to another folder, so the path must also equal the
  // recorded text exactly.
  if (root->native() != install.install_root) return fail(AppError::conflict(std::string(kRootChangedText)));

  const bool archive_source = binding->source_kind == records::LibrarySourceKind::Archive;
  if (archive_source) {
    if (auto ok = storage_location::check_dir_not_relinked(ctx.paths, entry->payload_cache_dir()); !ok) return ok;
  }
  for (const auto& planned : plan.entries) {
    if (auto ok = check_entry(planned, *entry, archive_source, *root); !ok) return ok;
  }
  return {};
}

void register_library_install_check(transaction::TransactionHooks& hooks) {
  hooks.add_pre_apply_check([](const transaction::TransactionContext& ctx, std::string_view transaction_id,
                               std::string_view kind, const records::FilePlan& plan) -> Status {
    // A transaction of another kind gets an empty Status, which lets it go on as far as this check
    // is concerned.
    if (kind != transaction::kKindLibraryInstall) return {};
    return verify_library_install_before_apply(ctx, transaction_id, plan);
  });
}

}  // namespace vlm::install_library
