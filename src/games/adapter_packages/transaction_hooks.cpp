/*
 * Ties plug-in file transactions to the registry at three points: a check before files are
 * applied, a check before a rollback, and a hook that rewrites the rows when a transaction becomes
 * committed or rolled back. The checks take the context and lock the database themselves, while
 * the hook works on the connection it is given, so its row changes belong to the caller's
 * transaction. Throughout, the stored record, the files on disk and the registered manifest are
 * compared before rows are written or deleted.
 */
#include "games/adapter_packages/transaction_hooks.hpp"

#include "core/paths/paths.hpp"
#include "core/util/time.hpp"
#include "games/adapter_packages/deployments.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/package_record.hpp"
#include "games/adapter_packages/plugin_mcp_rows.hpp"
#include "games/adapter_packages/plugin_transactions.hpp"
#include "games/adapter_packages/registration.hpp"
#include "games/adapters/package.hpp"
#include "games/registry/registration.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDraftGone = "插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿";
constexpr std::string_view kNewerOperation = "已存在更新的适配包安装或移除操作，不能直接恢复旧包";
constexpr std::string_view kUpdateUnregistered = "云适配包的本地登记已移除";
constexpr std::string_view kUpdateOvertaken = "适配包在更新后已改变，不能回滚此版本";
constexpr std::string_view kUpdateFilesMismatch = "云适配包文件与事务快照不一致";
constexpr std::string_view kBadDesktopRecord = "桌面适配包事务记录无效";
constexpr std::string_view kRegistrationGone = "适配包登记在移除期间已改变";
constexpr std::string_view kSnapshotMismatch = "适配包登记或文件与事务快照不一致";
constexpr std::string_view kOwnerChanged = "适配包归属或版本在执行期间已改变";

// Brings a stored time into the one format used for the registry. A missing or unreadable time
// gives an empty optional, not an error, so it cannot fail a commit or a rollback.
std::optional<std::string> stored_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto parsed = util::parse_timestamp(*text);
  if (!parsed) return std::nullopt;
  return util::format_timestamp(*parsed);
}

Result<records::Content> package_files(const storage_location::ManagedRoots& roots, const fs::path& dir) {
  return read_package_contents(roots, dir, std::nullopt, std::nullopt);
}

// Whether the registered manifest is exactly the adapter of `content`.
Result<bool> registered_adapter_is(const RegistrationState& state, const records::Content& content, std::string_view slug) {
  // The content is verified against the slug before it serves as the reference, so a damaged
  // record gives an error and not a plain mismatch.
  auto package = verify_package_record_sha256(content, slug);
  if (!package) return fail(std::move(package.error()));
  return adapters::parse_adapter_json(state.adapter_json, package->adapter);
}

// Deletes the slug's registry rows once the registration proves to be the record's package.
Status unregister_package(db::Connection& conn, std::string_view slug, const fs::path& dir, const RegistrationState& state,
                          const records::DeploymentRecord& record) {
  // This repeats the check made before the removal or the rollback began; a game may have taken up
  // the adapter in between.
  if (auto ok = first_game_using_adapter(conn, slug); !ok) return ok;
  auto same = registered_adapter_is(state, record.content, slug);
  if (!same) return fail(std::move(same.error()));
  // If the slug now carries another manifest, its rows belong to a different package and must not
  // be deleted.
  if (!*same) return fail(AppError::conflict(std::string(kOwnerChanged)));
  // The empty list asks for the slug's MCP server rows to go. This happens before the plugins row
  // is deleted.
  if (auto servers = sync_plugin_mcp_servers(conn, slug, {}); !servers) return fail(std::move(servers.error()));
  const std::string skill_location = (dir / adapters::kSkillFileName).string();
  // Source and location limit the delete to this folder's own skill. Deleting no row counts as
  // success, as it does for the plugins row below.
  if (auto gone = conn.execute("DELETE FROM skills WHERE name=?1 AND source='external' AND location=?2",
                               {slug, skill_location});
      !gone) {
    return fail(std::move(gone.error()));
  }
  if (auto gone = conn.execute("DELETE FROM plugins WHERE slug=?1 AND source='external' AND install_path=?2",
                               {slug, dir.string()});
      !gone) {
    return fail(std::move(gone.error()));
  }
  return {};
}

// A deployment or removal row of a plug-in transaction; `removed` is the removal's done flag (the
// rollback check reads a flag of its own into it).
struct DesktopRow {
  std::string slug;
  std::string package_json;
  std::optional<std::string> package_updated_at;
  bool removed = false;
};

// The query must return four columns in this order: slug, package text, time and flag. Callers
// with no time or flag to offer fill the places with NULL and 0.
Result<DesktopRow> read_desktop_row(db::Connection& conn, std::string_view sql, std::string_view transaction_id) {
  return conn.query_one(sql, {transaction_id}, [](const db::Row& r) -> Result<DesktopRow> {
    auto slug = r.get<std::string>(0);
    auto text = r.get<std::string>(1);
    auto updated = r.get<std::optional<std::string>>(2);
    auto removed = r.get<bool>(3);
    if (!slug) return fail(std::move(slug.error()));
    if (!text) return fail(std::move(text.error()));
    if (!updated) return fail(std::move(updated.error()));
    if (!removed) return fail(std::move(removed.error()));
    return DesktopRow{std::move(*slug), std::move(*text), std::move(*updated), *removed};
  });
}

// Moves the registration to the content that the transaction leaves on disk: the new package after
// a commit, the previous one after a rollback. The answer is the changed slug, or empty when the
// rows were already right.
Result<std::optional<std::string>> deploy_catalog_update(const storage_location::ManagedRoots& roots, db::Connection& conn,
                                                         std::string_view transaction_id, bool committed,
                                                         const std::optional<std::string>& finished_at) {
  auto step = update_catalog_plugin_step(conn, transaction_id);
  if (!step) return fail(std::move(step.error()));
  auto dir = check_adapter_slug_for_install(roots, step->slug);
  if (!dir) return fail(std::move(dir.error()));
  auto state = check_deployment_target(conn, step->slug, *dir);
  if (!state) return fail(std::move(state.error()));
  // An update only replaces an existing registration; it does not bring back a package that was
  // unregistered in the meantime.
  if (!state->adapter_json) return fail(AppError::invalid(std::string(kUpdateUnregistered)));

  // A rollback needs a record that carries both the previous content and its deployment id; the
  // two are used here without a further test.
  const records::Content& target = committed ? step->record.content : step->record.previous->content;
  std::optional<std::string> updated_at;
  if (committed) {
    updated_at = stored_timestamp(finished_at);
  } else {
    // A restored package gets back the finish time of the deployment that first put it there, not
    // the time of this rollback. Only a committed transaction can supply it.
    auto earlier = conn.query_scalar<std::optional<std::string>>(
        "SELECT finished_at FROM file_transactions WHERE id=?1 AND status='committed'",
        {*step->record.previous->deployment_id});
    if (!earlier) return fail(std::move(earlier.error()));
    updated_at = stored_timestamp(*earlier);
  }
  auto disk = package_files(roots, *dir);
  if (!disk) return fail(std::move(disk.error()));
  // The rows may describe only what is really in the folder, so the files must already match the
  // target before anything is registered.
  if (disk->hashes != target.hashes) return fail(AppError::conflict(std::string(kUpdateFilesMismatch)));
  if (!committed) {
    auto same = registered_adapter_is(*state, target, step->slug);
    if (!same) return fail(std::move(same.error()));
    // An update that never committed has not touched the rows. If manifest A is registered, the
    // update to B fails while files are applied and A is restored, then A is still registered:
    // nothing is written and no change is announced.
    if (*same) return std::optional<std::string>{};
  }
  // The switches come from the current registration and not from the record, so a package that was
  // switched off before the update stays off after it.
  auto registered = register_deployed_package(conn, step->slug, target, *dir, state->plugin_enabled, state->skill_enabled,
                                              updated_at);
  if (!registered) return fail(std::move(registered.error()));
  return std::optional<std::string>(step->slug);
}

}  // namespace

// Runs for plans of every kind. The deployment check applies to all of them, and the draft check
// only to plans that start by copying out of a plug-in draft folder.
Status check_plugin_transaction_before_apply(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                             const records::FilePlan& plan) {
  if (auto ok = check_deployment_still_active(ctx, transaction_id); !ok) return ok;
  // The first entry stands for the whole plan below, so an empty plan has to leave here before
  // front() is called.
  if (plan.entries.empty()) return {};
  const auto* copy = std::get_if<records::CopyOp>(&plan.entries.front().operation);
  if (!copy) return {};
  const fs::path source_dir = fs::path(copy->src).parent_path();
  // The source folder must lie under the drafts folder; packages copied from elsewhere do not
  // depend on a draft.
  if (!paths::path_starts_with_components(ctx.paths.staging_dir() / "plugin-drafts", source_dir)) return {};
  auto locked = ctx.db.lock();
  // Slug and path must both match, so an unavailable draft blocks only the deployment made from
  // that very folder, not one made from another draft of the same slug.
  auto gone = locked->query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM plugin_deployments p JOIN plugin_drafts d ON d.slug=p.slug AND d.path=?2 "
      "JOIN unavailable_plugin_drafts u ON u.draft_id=d.id WHERE p.transaction_id=?1)",
      {transaction_id, source_dir.string()});
  if (!gone) return fail(std::move(gone.error()));
  if (*gone) return fail(AppError::conflict(std::string(kDraftGone)));
  return {};
}

// Decides whether a transaction may be rolled back, before any file moves. Each kind has to show
// that nothing newer has taken its place and that the rows its rollback would write or delete can
// be handled; the commit hook relies on the same conditions later.
Status finish_catalog_plugin_transaction(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                         std::string_view kind) {
  if (auto ok = check_deployment_still_active(ctx, transaction_id); !ok) return ok;
  // Rolling an install back deletes the registration, so it is refused while the game check fails.
  // The slug query and the check share one lock, so they see the same state.
  if (kind == transaction::kKindCatalogPluginInstall) {
    auto locked = ctx.db.lock();
    auto slug = locked->query_scalar<std::string>("SELECT slug FROM plugin_deployments WHERE transaction_id=?1",
                                                  {transaction_id});
    if (!slug) return fail(std::move(slug.error()));
    return first_game_using_adapter(locked.conn(), *slug);
  }
  if (kind == transaction::kKindPluginRemove) {
    // The lock is held to the end of the branch, so that the queries below answer for one and the
    // same state of the database.
    auto locked = ctx.db.lock();
    db::Connection& conn = locked.conn();
    // The third column: a later removal of the slug was done, or a deployment of it committed
    // after the one this removal saw last.
    auto row = read_desktop_row(
        conn,
        "SELECT r.slug,r.package_json,NULL,"
        "EXISTS(SELECT 1 FROM plugin_removals l WHERE l.slug=r.slug AND l.sequence>r.sequence AND l.removed=1) OR "
        "EXISTS(SELECT 1 FROM plugin_deployments d JOIN file_transactions f ON f.id=d.transaction_id "
        "WHERE d.slug=r.slug AND f.status='committed' AND d.rowid>coalesce((SELECT rowid FROM plugin_deployments "
        "WHERE transaction_id=r.last_deployment_id),0)) FROM plugin_removals r WHERE r.transaction_id=?1",
        transaction_id);
    if (!row) return fail(std::move(row.error()));
    // If the removal saw the deployment at rowid 7, a committed one at rowid 8 overtakes it, while
    // the one at 7 does not. Without a known deployment the limit is 0, and any committed one
    // overtakes it.
    const bool overtaken = row->removed;
    if (overtaken) return fail(AppError::conflict(std::string(kNewerOperation)));
    auto dir = check_adapter_slug_for_install(ctx.paths, row->slug);
    if (!dir) return fail(std::move(dir.error()));
    auto state = check_deployment_target(conn, row->slug, *dir);
    if (!state) return fail(std::move(state.error()));
    // A removed package has no registration. Finding one means the slug is in use again, and
    // restoring the old folder would collide with it.
    if (state->adapter_json) return fail(AppError::conflict(std::string(kNewerOperation)));
    auto record = records::read_deployment_record(row->package_json);
    if (!record) return fail(std::move(record.error()));
    auto package = verify_package_record_sha256(record->content, row->slug);
    if (!package) return fail(std::move(package.error()));
    // The rollback will write the package's MCP server rows again, so their ids must not have been
    // taken by others since the removal.
    return check_mcp_server_id_free(conn, row->slug, package->adapter);
  }
  if (kind == transaction::kKindCatalogPluginUpdate) {
    auto locked = ctx.db.lock();
    db::Connection& conn = locked.conn();
    auto step = update_catalog_plugin_step(conn, transaction_id);
    if (!step) return fail(std::move(step.error()));
    auto dir = check_adapter_slug_for_install(ctx.paths, step->slug);
    if (!dir) return fail(std::move(dir.error()));
    auto state = check_deployment_target(conn, step->slug, *dir);
    if (!state) return fail(std::move(state.error()));
    if (!state->adapter_json) return fail(AppError::invalid(std::string(kUpdateUnregistered)));
    auto listed = query_catalog_plugin_transaction(conn, step->slug);
    if (!listed) return fail(std::move(listed.error()));
    // Updates are undone from the newest backwards: only the transaction at the front of the
    // slug's list may be rolled back.
    if (listed->empty() || listed->front().transaction_id != transaction_id) {
      return fail(AppError::conflict(std::string(kUpdateOvertaken)));
    }
    auto disk = package_files(ctx.paths, *dir);
    if (!disk) return fail(std::move(disk.error()));
    // Files edited after the update no longer match its record; rolling back would replace them
    // with the previous package, so the rollback is refused.
    if (disk->hashes != step->record.content.hashes) return fail(AppError::conflict(std::string(kUpdateOvertaken)));
    auto same = registered_adapter_is(*state, step->record.content, step->slug);
    if (!same) return fail(std::move(same.error()));
    // The registered manifest must match as well, because files and rows can change independently
    // of each other.
    if (!*same) return fail(AppError::conflict(std::string(kUpdateOvertaken)));
    // The package being returned to is verified now, while a refusal costs nothing, since the
    // commit hook will register it after the files have been put back.
    auto previous = verify_package_record_sha256(step->record.previous->content, step->slug);
    if (!previous) return fail(std::move(previous.error()));
    return check_mcp_server_id_free(conn, step->slug, previous->adapter);
  }
  // Other kinds have passed the deployment check above and need nothing more from here.
  return {};
}

// Brings the registry in line with a finished transaction. A committed install or an undone
// removal registers the package; a committed removal or an undone install unregisters it; updates
// have their own path. An error leaves the caller to drop the whole status change.
Result<std::optional<std::string>> deploy_catalog_plugin(const storage_location::ManagedRoots& roots, db::Connection& conn,
                                                         std::string_view transaction_id, std::string_view kind,
                                                         std::string_view status,
                                                         const std::optional<std::string>& finished_at) {
  const bool committed = status == transaction::kCommitted;
  // Intermediate states and other outcomes do not touch the registry, and the empty answer
  // announces no change.
  if (!committed && status != transaction::kRolledBack) return std::optional<std::string>{};
  if (kind == transaction::kKindCatalogPluginUpdate) {
    return deploy_catalog_update(roots, conn, transaction_id, committed, finished_at);
  }
  const bool install = kind == transaction::kKindCatalogPluginInstall;
  if (!install && kind != transaction::kKindPluginRemove) return std::optional<std::string>{};

  // The flag is read before it is rewritten further down, so a rollback still sees whether the
  // removal had been done. For an install it is the constant 0.
  auto row = read_desktop_row(conn,
                              install ? "SELECT slug,package_json,NULL,0 FROM plugin_deployments WHERE transaction_id=?1"
                                      : "SELECT slug,package_json,package_updated_at,removed FROM plugin_removals "
                                        "WHERE transaction_id=?1",
                              transaction_id);
  if (!row) return fail(std::move(row.error()));
  auto dir = check_adapter_slug_for_install(roots, row->slug);
  if (!dir) return fail(std::move(dir.error()));
  auto record = records::read_deployment_record(row->package_json);
  if (!record) return fail(std::move(record.error()));
  // Installs and removals deal with a single package. A record with a previous one belongs to an
  // update and is refused here.
  if (record->schema_version != records::kDeploymentRecordVersion || record->previous) {
    return fail(AppError::invalid(std::string(kBadDesktopRecord)));
  }
  auto state = check_deployment_target(conn, row->slug, *dir);
  if (!state) return fail(std::move(state.error()));

  if (!install && committed) {
    if (!state->adapter_json) return fail(AppError::conflict(std::string(kRegistrationGone)));
    // The recorded move is verified before the rows are deleted, because afterwards the registry
    // would no longer know the package.
    if (auto ok = verify_plugin_removal_move(conn, roots, transaction_id, *dir, *record); !ok) {
      return fail(std::move(ok.error()));
    }
    if (auto ok = unregister_package(conn, row->slug, *dir, *state, *record); !ok) return fail(std::move(ok.error()));
  } else if ((install && committed) || row->removed) {
    // This branch creates rows for a slug that should have none: after a new install, or after
    // undoing a removal that was done. An existing registration would be overwritten, so it counts
    // as a conflict.
    if (state->adapter_json) return fail(AppError::conflict(std::string(kSnapshotMismatch)));
    auto disk = package_files(roots, *dir);
    if (!disk) return fail(std::move(disk.error()));
    if (disk->hashes != record->content.hashes) return fail(AppError::conflict(std::string(kSnapshotMismatch)));
    // A new install takes the finish time of this transaction; a restored package gets the time
    // saved when it was removed.
    const std::optional<std::string> updated_at = install ? stored_timestamp(finished_at)
                                                          : stored_timestamp(row->package_updated_at);
    auto registered = register_deployed_package(conn, row->slug, record->content, *dir, record->plugin_enabled,
                                                record->skill_enabled, updated_at);
    if (!registered) return fail(std::move(registered.error()));
    // Only an install can carry a game registration. It is handled after the package rows are
    // written, and an error here fails the whole hook.
    if (install && record->registration) {
      auto game = games::revalidate_game_directory(*record->registration, conn, roots, row->slug);
      if (!game) return fail(std::move(game.error()));
    }
  } else if (install && state->adapter_json) {
    // Reached only for an install that is rolled back after it was registered. One rolled back
    // before its commit has no rows, and this step is skipped.
    if (auto ok = unregister_package(conn, row->slug, *dir, *state, *record); !ok) return fail(std::move(ok.error()));
  }

  if (!install) {
    // The flag becomes 1 on commit and 0 on rollback. A removal rolled back before its commit was
    // still at 0, so it registers nothing above and only has the 0 written again.
    auto marked = conn.execute("UPDATE plugin_removals SET removed=?2 WHERE transaction_id=?1", {transaction_id, committed});
    if (!marked) return fail(std::move(marked.error()));
  }
  // The slug is returned even when no row had to change, for example for an install that failed
  // before it was registered.
  return std::optional<std::string>(row->slug);
}

// Connects the functions above to the transaction engine: two checks that can refuse with an
// error, and one hook that changes rows.
void register_plugin_transaction_hooks(transaction::TransactionHooks& hooks, const storage_location::ManagedRoots& roots) {
  hooks.add_pre_apply_check(
      [](const transaction::TransactionContext& ctx, std::string_view transaction_id, std::string_view,
         const records::FilePlan& plan) { return check_plugin_transaction_before_apply(ctx, transaction_id, plan); });
  hooks.add_rollback_check([](const transaction::TransactionContext& ctx, std::string_view transaction_id,
                              std::string_view kind) -> Result<bool> {
    // A refusal travels as an error; the value false is returned whenever the check passes.
    if (auto ok = finish_catalog_plugin_transaction(ctx, transaction_id, kind); !ok) return fail(std::move(ok.error()));
    return false;
  });
  // The roots are captured by copy, because the hook is called long after this function's
  // reference may have ended.
  hooks.add_commit_hook([roots](db::Connection& conn,
                                const transaction::StatusChange& change) -> Result<transaction::CommitOutcome> {
    auto slug = deploy_catalog_plugin(roots, conn, change.transaction_id, change.kind, change.status, change.finished_at);
    if (!slug) return fail(std::move(slug.error()));
    // An empty slug tells the caller that no plug-in changed.
    return transaction::CommitOutcome{.install_recorded = false, .plugin_change = std::move(*slug)};
  });
}

}  // namespace vlm::adapter_packages
