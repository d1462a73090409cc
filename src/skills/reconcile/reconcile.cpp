/*
 * Brings the skills table in line with the deployment rows and the documents on disk, one name at
 * a time. Rows are grouped by name, and each group ends as registered, uninstalled or an issue,
 * depending on whether the document is present and which committed deployment explains it. An
 * issue also switches the name's row off, unless another owner holds the name. Errors travel on
 * two levels: inside a NameOutcome they concern one name, as a failed Result they end the run.
 */
#include "skills/reconcile/reconcile.hpp"

#include <map>

#include "core/util/time.hpp"
#include "skills/deployments/deployment_checks.hpp"
#include "skills/deployments/skill_paths.hpp"
#include "skills/records/skill_record.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPendingTransaction = "Skill 文件事务待恢复，拒绝使用中间状态";
constexpr std::string_view kNoConfirmedUninstall = "Skill 文件不存在且没有匹配的已提交卸载";
constexpr std::string_view kUnownedDocument = "磁盘 Skill 不匹配任何已提交、完整验证的部署";
constexpr std::string_view kRegistrationConflict = "Skill 注册发生来源冲突";

// Counts one row when it inserts or refreshes this workflow's own row, and none when a guard
// blocks it. A package deployment blocks the name in any status but rolled_back and failed, so a
// committed one blocks too. On a refresh only the description and the switch change; created_at
// keeps its first value.
constexpr std::string_view kRegisterSql =
    "INSERT INTO skills(name,description,location,source,enabled,created_at) SELECT ?1,?2,?3,'external',?4,?5 WHERE "
    "NOT EXISTS(SELECT 1 FROM plugins WHERE slug=?1) AND NOT EXISTS(SELECT 1 FROM active_plugin_deployments p JOIN "
    "file_transactions f ON f.id=p.transaction_id WHERE p.slug=?1 AND f.status NOT IN ('rolled_back','failed')) ON "
    "CONFLICT(name) DO UPDATE SET description=excluded.description,enabled=excluded.enabled WHERE "
    "skills.source='external' AND skills.location=excluded.location";

bool mid_change(std::string_view status) {
  return status == transaction::kApplying || status == transaction::kRollingBack || status == transaction::kRecoveryFailed;
}

// What one name came to: registered, uninstalled (with whether its row was switched off), or
// stopped by an error that becomes its issue. A failure of the whole run is kept apart.
struct NameOutcome {
  // Issue is the default, so an outcome built with just `.issue` is already complete.
  enum class Kind { Registered, Uninstalled, Issue } kind = Kind::Issue;
  bool disabled = false;
  std::optional<AppError> issue;
};

// A missing document is explained only by a committed uninstall whose trash entry still holds the
// text it removed; the newest such uninstall is tried first.
Result<NameOutcome> reconcile_missing(const transaction::TransactionContext& ctx, const std::string& name,
                                      const std::vector<const SkillDeploymentRow*>& group) {
  for (const SkillDeploymentRow* row : group) {
    // Rows that cannot explain the absence are passed over: uncommitted ones, unreadable records
    // and installs. With a planned install, a committed uninstall and an older install, the second
    // row decides.
    if (row->status != transaction::kCommitted) continue;
    auto record = load_deployment_record(ctx, *row);
    if (!record || record->action != DeploymentAction::Uninstall) continue;
    auto payload = verify_skill_trash_binding(ctx, *row, *record);
    // From here on a failure ends the search with an issue; an older uninstall is not tried in
    // place of one whose trash entry fails its checks.
    if (!payload) return NameOutcome{.issue = std::move(payload.error())};
    auto text = check_import_file_plain(ctx.paths, *payload, false);
    if (!text) return NameOutcome{.issue = std::move(text.error())};
    auto content = prepare_skill_content(*text, name);
    if (!content) return NameOutcome{.issue = std::move(content.error())};
    // The trash entry holds another text than the record removed, so this row proves nothing and
    // the next older one is tried.
    if (content->sha256 != record->content.sha256) continue;
    auto disabled = disable_external_skill(ctx, name);
    // A database failure ends the whole run, unlike the issues above.
    if (!disabled) return fail(std::move(disabled.error()));
    return NameOutcome{.kind = NameOutcome::Kind::Uninstalled, .disabled = *disabled};
  }
  return NameOutcome{.issue = AppError::not_found(std::string(kNoConfirmedUninstall))};
}

NameOutcome reconcile_present(const transaction::TransactionContext& ctx, const std::string& name, const fs::path& document,
                              const std::vector<const SkillDeploymentRow*>& group) {
  auto content = read_installed_skill(ctx.paths, name);
  if (!content) return NameOutcome{.issue = std::move(content.error())};
  auto owner = skill_transaction_committed(ctx, name, content->sha256);
  if (!owner) return NameOutcome{.issue = std::move(owner.error())};
  // The document is there, but no committed deployment matches its hash, for example after an edit
  // by hand.
  if (!*owner) return NameOutcome{.issue = AppError::conflict(std::string(kUnownedDocument))};
  auto front = check_skill_record_hash(*content, name);
  if (!front) return NameOutcome{.issue = std::move(front.error())};
  // The group has at least one row, since it is created by adding one. The newest row sets the
  // switch even when an older deployment owns the text, the same rule that desired_enabled applies
  // to new plans.
  const bool desired = group.front()->desired_enabled;
  auto changed = ctx.db.transaction([&](db::Connection& conn) -> Result<std::int64_t> {
    auto count = conn.execute(kRegisterSql, {name, front->description, document.string(), desired, util::now_timestamp()});
    if (!count) return count;
    // Anything but one row: the name belongs to a package or a pending package deployment, or its
    // row has another source or place. The transaction is left uncommitted and rolls back.
    if (*count != 1) return fail(AppError::conflict(std::string(kRegistrationConflict)));
    return count;
  });
  // A failed registration, even one caused by the database, stays an issue of this name and the
  // run goes on.
  if (!changed) return NameOutcome{.issue = std::move(changed.error())};
  return NameOutcome{.kind = NameOutcome::Kind::Registered};
}

Result<NameOutcome> reconcile_name(const transaction::TransactionContext& ctx, const std::string& name,
                                   const std::vector<const SkillDeploymentRow*>& group) {
  if (auto free = check_skill_name_free(ctx, name); !free) return NameOutcome{.issue = std::move(free.error())};
  // Looked at before the disk, because during a change a missing or present document says nothing
  // reliable about the outcome.
  for (const SkillDeploymentRow* row : group) {
    if (mid_change(row->status)) return NameOutcome{.issue = AppError::conflict(std::string(kPendingTransaction))};
  }
  auto document = skill_md_path(ctx.paths, name);
  if (!document) return NameOutcome{.issue = std::move(document.error())};
  auto vacant = skill_dir_vacant(ctx.paths, *document);
  if (!vacant) return NameOutcome{.issue = std::move(vacant.error())};
  if (*vacant) return reconcile_missing(ctx, name, group);
  return reconcile_present(ctx, name, *document, group);
}

}  // namespace

Result<bool> disable_external_skill(const transaction::TransactionContext& ctx, std::string_view name) {
  auto guard = ctx.db.lock();
  // Matching source and location leaves rows of packages, or of the same name at another place,
  // alone. The test on `enabled` makes the count mean a real switch: a second call in a row
  // changes nothing and answers false.
  auto changed = guard->execute(
      "UPDATE skills SET enabled=0 WHERE name=?1 AND source='external' AND location=?2 AND enabled<>0",
      {std::string(name), skill_md_place(ctx.paths, name).string()});
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

Result<SkillReconciliation> reconcile_skills(const transaction::TransactionContext& ctx) {
  auto rows = list_skill_deployments(ctx.db);
  if (!rows) return fail(std::move(rows.error()));
  // Newest first inside each name, names in byte order.
  std::map<std::string, std::vector<const SkillDeploymentRow*>> groups;
  // The groups point into `rows`, which must stay alive and unchanged until the loop below ends.
  // Appending keeps the list's order within each name.
  for (const auto& row : *rows) groups[row.name].push_back(&row);

  SkillReconciliation report;
  for (const auto& [name, group] : groups) {
    auto outcome = reconcile_name(ctx, name, group);
    if (!outcome) return fail(std::move(outcome.error()));
    // `continue` goes on to the next name, while `break` leaves only the switch and falls through
    // to the issue handling below it.
    switch (outcome->kind) {
      case NameOutcome::Kind::Registered: report.registered.push_back(name); continue;
      case NameOutcome::Kind::Uninstalled:
        // The first run after an uninstall lists the name as both disabled and uninstalled; later
        // runs list it only as uninstalled, since its row is already off.
        if (outcome->disabled) report.disabled.push_back(name);
        report.uninstalled.push_back(name);
        continue;
      case NameOutcome::Kind::Issue: break;
    }
    // A name that another owner holds keeps its row as that owner left it.
    if (check_skill_name_free(ctx, name)) {
      auto disabled = disable_external_skill(ctx, name);
      if (!disabled) return fail(std::move(disabled.error()));
      if (*disabled) report.disabled.push_back(name);
    }
    // `issue` is set on each path that leaves the kind at Issue, so it can be read without a test.
    report.issues.push_back(SkillReconciliationIssue{name, std::string(kUnverifiedSkillCode), outcome->issue->display()});
  }
  return report;
}

Result<SkillReconciliation> reconcile_skills_locked(const transaction::TransactionContext& ctx) {
  // For callers that hold neither lock; the plan functions already hold both and call
  // reconcile_skills directly. The report is complete before the locks are released, in reverse
  // order.
  auto skills_lock = lock_skill_state();
  auto transaction_lock = storage_location::lock_global_state();
  return reconcile_skills(ctx);
}

}  // namespace vlm::skills
