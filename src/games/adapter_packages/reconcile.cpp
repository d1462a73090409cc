/*
 * Decides for each slug with deployment rows whether the package folder on disk may be registered,
 * and makes the registry agree. A slug passes through ownership, unfinished transactions, disk
 * contents and then the search for a baseline whose digests match the disk. The first step that
 * fails switches the package off or, for ownership, removes its MCP rows, and adds an issue to the
 * report. A database error during the switch-off or the registration ends the run instead. The
 * listener is told after the database lock is released.
 */
#include "games/adapter_packages/reconcile.hpp"

#include <algorithm>
#include <map>

#include "core/paths/paths.hpp"
#include "core/util/time.hpp"
#include "games/adapter_packages/deployments.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/package_record.hpp"
#include "games/adapter_packages/plugin_mcp_rows.hpp"
#include "games/adapter_packages/registration.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecoveryRequired = ": 文件事务尚未恢复；不读取中间包状态";
constexpr std::string_view kNoBaseline = "磁盘包与已提交部署/已恢复基线不匹配；未注册";

// What the folder may be registered as: texts and switches from a verified record, with the
// finishing time of the deployment when there is one.
struct Baseline {
  records::Content content;
  bool plugin_enabled = false;
  bool skill_enabled = false;
  std::optional<std::string> package_updated_at;
};

// In these states the folder may be half written, so one such row blocks the slug even when
// another row is committed.
bool is_unfinished(std::string_view status) {
  return status == transaction::kApplying || status == transaction::kRollingBack || status == transaction::kRecoveryFailed;
}

// States in which the deployment's own files may not be in place, so the folder can still hold the
// package that was there before it.
bool may_hold_restored_baseline(std::string_view status) {
  return status == transaction::kFailed || status == transaction::kPlanned || status == transaction::kApproved ||
         status == transaction::kRolledBack;
}

void tell_listener(const transaction::TransactionContext& ctx, bool changed, std::string_view slug) {
  if (changed && ctx.hooks) ctx.hooks->notify_plugin_change(std::string(slug));
}

// Reports the switch-off with its issue; an error of the switch-off ends the run.
Status disable_with_issue(const transaction::TransactionContext& ctx, PluginReconciliation& report, const std::string& slug,
                          const fs::path& install_path, std::string code, std::string message) {
  auto disabled = disable_deployment_registration(ctx, slug, install_path);
  if (!disabled) return fail(std::move(disabled.error()));
  if (*disabled) report.disabled.push_back(slug);
  report.issues.push_back(ReconciliationIssue{std::move(code), std::move(message)});
  return {};
}

// A missing or unreadable time gives no value instead of an error, so a bad finished_at does not
// block registration.
std::optional<std::string> normalised_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto parsed = util::parse_timestamp(*text);
  if (!parsed) return std::nullopt;
  return util::format_timestamp(*parsed);
}

// Steps 8 and 9 for one slug: the re-check, then the registry write in one database transaction.
Result<bool> register_baseline(const transaction::TransactionContext& ctx, const std::string& slug,
                               const fs::path& install_path, const Baseline& baseline) {
  if (auto ok = check_slug_ownership(ctx.db, slug); !ok) return fail(std::move(ok.error()));
  auto locked = ctx.db.lock();
  db::Connection& conn = locked.conn();
  auto state = check_deployment_target(conn, slug, install_path);
  if (!state) return fail(std::move(state.error()));
  // The baseline's switches are the fallback. A row switched off by
  // disable_deployment_registration has validated=0, so after a recovery the package gets the
  // switches of its record back instead of staying off.
  bool plugin_enabled = baseline.plugin_enabled;
  bool skill_enabled = baseline.skill_enabled;
  if (state->adapter_json && state->plugin_validated) {
    plugin_enabled = state->plugin_enabled;  // the user's current choice survives re-registration
    skill_enabled = state->skill_enabled;
  }
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(std::move(tx.error()));
  auto changed = register_deployed_package(conn, slug, baseline.content, install_path, plugin_enabled, skill_enabled,
                                           normalised_timestamp(baseline.package_updated_at));
  if (!changed) return fail(std::move(changed.error()));  // the transaction rolls back as it goes
  if (auto ok = tx->commit(); !ok) return fail(std::move(ok.error()));
  return *changed;
}

Status reconcile_slug(const transaction::TransactionContext& ctx, PluginReconciliation& report, const std::string& slug,
                      const std::vector<ActiveDeploymentRow>& rows) {
  const fs::path install_path = installed_package_dir(ctx.paths, slug);

  // Ownership.
  Status owned = check_slug_ownership(ctx.db, slug);
  if (owned) {
    auto target = check_deployment_target_locked(ctx, slug, install_path);
    if (!target) owned = fail(std::move(target.error()));
  }
  if (!owned) {
    // Without ownership just the MCP rows tied to the slug go; the plugins and skills rows are
    // left alone. The lambda ends the lock before the listener is told.
    Result<std::int64_t> deleted = [&] {
      auto locked = ctx.db.lock();
      return locked->execute("DELETE FROM mcp_servers WHERE plugin_slug=?1", {slug});
    }();
    if (!deleted) return fail(std::move(deleted.error()));
    tell_listener(ctx, *deleted > 0, slug);
    report.issues.push_back(ReconciliationIssue{"ownership", slug + ": " + display_app_error(owned.error())});
    return {};
  }

  // A transaction still under way or awaiting recovery: the folder is not read at all.
  if (std::ranges::any_of(rows, [](const auto& row) { return is_unfinished(row.status); })) {
    return disable_with_issue(ctx, report, slug, install_path, "recovery_required", slug + std::string(kRecoveryRequired));
  }

  // Disk.
  Result<records::Content> disk = read_package_contents(ctx.paths, install_path, std::nullopt, std::nullopt);
  if (disk) {
    // A folder that reads well but does not load as a package is turned into the same failure, so
    // the tests of disk below cover both.
    if (auto verified = verify_package_record_sha256(*disk, slug); !verified) disk = fail(std::move(verified.error()));
  }

  std::optional<Baseline> baseline;
  if (disk) {
    // The match is by digest, not by age: if deployments A and B are committed and the folder
    // holds A's texts, A's record is the baseline. A record that cannot be verified is reported
    // and passed over, so it does not hide a good one.
    for (const auto& row : rows) {
      if (row.status != transaction::kCommitted) continue;
      auto record = load_verified_deployment(ctx, row);
      if (!record) {
        report.issues.push_back(
            ReconciliationIssue{"invalid_record", row.transaction_id + ": " + display_app_error(record.error())});
        continue;
      }
      if (record->content.hashes == disk->hashes) {
        baseline = Baseline{record->content, record->plugin_enabled, record->skill_enabled, row.finished_at};
        break;
      }
    }
  }
  if (disk && !baseline) {
    for (const auto& row : rows) {
      if (!may_hold_restored_baseline(row.status)) continue;
      auto record = load_verified_deployment(ctx, row);
      // Here unverifiable records are skipped without an issue, and just a previous package that
      // has no deployment id can serve as the baseline.
      if (!record || !record->previous || record->previous->deployment_id) continue;
      if (record->previous->content.hashes == disk->hashes) {
        baseline = Baseline{record->previous->content, record->previous->plugin_enabled, record->previous->skill_enabled,
                            std::nullopt};
        break;
      }
    }
  }
  if (!baseline) {
    const std::string detail = disk ? std::string(kNoBaseline) : display_app_error(disk.error());
    return disable_with_issue(ctx, report, slug, install_path, "unregistered_disk_state", slug + ": " + detail);
  }

  auto changed = register_baseline(ctx, slug, install_path, *baseline);
  if (!changed) {
    // A conflict concerns this slug alone, so the package is switched off and the run goes on;
    // other errors end it.
    if (changed.error().kind() != ErrorKind::Conflict) return fail(std::move(changed.error()));
    return disable_with_issue(ctx, report, slug, install_path, "registration_conflict",
                              slug + ": " + changed.error().text());
  }
  tell_listener(ctx, *changed, slug);
  report.registered.push_back(slug);
  return {};
}

}  // namespace

// The result is true whenever the plugins row was matched, even if it was already off; changes to
// the skill and MCP rows do not show in it.
Result<bool> disable_deployment_registration(const transaction::TransactionContext& ctx, std::string_view slug,
                                             const fs::path& install_path) {
  bool plugin_changed = false;
  bool servers_changed = false;
  {
    // The transaction is declared after the lock, so on an early return it rolls back while the
    // lock is still held.
    auto locked = ctx.db.lock();
    db::Connection& conn = locked.conn();
    auto state = check_deployment_target(conn, slug, install_path);
    if (!state) return fail(std::move(state.error()));
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    // The rows are matched by what they name, not by how the path is spelt: a trailing separator
    // must not leave a half-installed package enabled.
    auto plugin_path = conn.query_optional("SELECT install_path FROM plugins WHERE slug=?1 AND source='external'", {slug},
                                           [](const db::Row& r) { return r.get<std::string>(0); });
    if (!plugin_path) return fail(std::move(plugin_path.error()));
    if (*plugin_path && paths::path_components_equal(fs::path(**plugin_path), install_path)) {
      // SQL compares text exactly, so the stored spelling is bound: a row ending in foo/ would be
      // missed by a path ending in foo.
      auto updated = conn.execute(
          "UPDATE plugins SET enabled=0,validated=0,updated_at=?3 WHERE slug=?1 AND source='external' "
          "AND install_path=?2",
          {slug, **plugin_path, util::now_timestamp()});
      if (!updated) return fail(std::move(updated.error()));
      plugin_changed = *updated > 0;
    }
    auto skill_location = conn.query_optional("SELECT location FROM skills WHERE name=?1 AND source='external'", {slug},
                                              [](const db::Row& r) { return r.get<std::string>(0); });
    if (!skill_location) return fail(std::move(skill_location.error()));
    if (*skill_location && paths::path_components_equal(fs::path(**skill_location), install_path / "SKILL.md")) {
      auto updated = conn.execute("UPDATE skills SET enabled=0 WHERE name=?1 AND source='external' AND location=?2",
                                  {slug, **skill_location});
      if (!updated) return fail(std::move(updated.error()));
    }
    // An empty declaration deletes the slug's servers outright, so an unregistered package leaves
    // no command behind in the table.
    auto servers = sync_plugin_mcp_servers(conn, slug, {});
    if (!servers) return fail(std::move(servers.error()));
    servers_changed = *servers;
    if (auto ok = tx->commit(); !ok) return fail(std::move(ok.error()));
  }
  tell_listener(ctx, servers_changed, slug);
  return plugin_changed;
}

Result<PluginReconciliation> reconcile_plugin_deployments(const transaction::TransactionContext& ctx) {
  auto rows = list_active_plugin_deployments(ctx);
  if (!rows) return fail(std::move(rows.error()));
  std::map<std::string, std::vector<ActiveDeploymentRow>> by_slug;
  for (auto& row : *rows) by_slug[row.slug].push_back(std::move(row));
  PluginReconciliation report;
  for (const auto& [slug, slug_rows] : by_slug) {
    // Each slug commits on its own: an error here loses the report but not the registrations
    // already written for earlier slugs.
    if (auto ok = reconcile_slug(ctx, report, slug, slug_rows); !ok) return fail(std::move(ok.error()));
  }
  return report;
}

Result<PluginReconciliation> run_under_plugin_locks(const transaction::TransactionContext& ctx) {
  // Both locks are held until the reconciliation returns. Code that needs both must take them in
  // this order, or two threads could each wait for the other.
  auto workflow = plugin_workflow_lock();
  auto files = storage_location::lock_global_state();
  return reconcile_plugin_deployments(ctx);
}

}  // namespace vlm::adapter_packages
