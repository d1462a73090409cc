/*
 * Plans the install or uninstall of a standalone skill in two halves. The first half, under both
 * locks, reconciles the stored state, proves who owns the document on disk and fills a deployment
 * record; an install also writes its scratch file there. The second half, shared by both, turns
 * the record into a file transaction, verifies the pair and inserts the deployment row last. The
 * record's operation id links the halves, because the scratch path is derived from it.
 */
#include "skills/plans/plans.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/platform/fd_io.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/time.hpp"
#include "files/transaction/plan.hpp"
#include "files/trash/move.hpp"
#include "skills/deployments/deployment_checks.hpp"
#include "skills/deployments/skill_paths.hpp"
#include "skills/reconcile/reconcile.hpp"
#include "skills/records/skill_record.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnregisteredFiles = "不接管未通过此工作流登记的既有文件";
constexpr std::string_view kUnownedUninstall = "不能卸载未验证归属的 Skill";
constexpr std::string_view kInstallSummary = "安装声明式 Skill ";
constexpr std::string_view kUninstallLabel = "卸载独立 Skill ";

// The switch of a new deployment follows the newest row of the name, whatever its status.
Result<bool> desired_enabled(const transaction::TransactionContext& ctx, std::string_view name) {
  auto rows = list_skill_deployments(ctx.db);
  if (!rows) return fail(std::move(rows.error()));
  // The first match decides, which relies on the list giving the newest row of a name first: with
  // a newest row switched off and an older one switched on, the answer is false.
  for (const auto& row : *rows) {
    if (row.name == name) return row.desired_enabled;
  }
  // A name that was never deployed starts switched on.
  return true;
}

// The scratch copy, created new at every level below the operation's folder and flushed.
Status write_scratch(const transaction::TransactionContext& ctx, const fs::path& scratch, std::string_view text) {
  // For a scratch path a/b/c the skill folder is a/b and the operation folder is a.
  const fs::path skill_folder = scratch.parent_path();
  const fs::path operation_folder = skill_folder.parent_path();
  if (auto ok = check_skill_path(ctx.paths, operation_folder); !ok) return ok;
  if (auto ok = safe_fs::ensure_dir_path(operation_folder.string()); !ok) return ok;
  // Checked a second time because the folder may exist only since the line above; the first check
  // could then see only its parents.
  if (auto ok = check_skill_path(ctx.paths, operation_folder); !ok) return ok;
  // Unlike the operation folder, which may already exist, this folder and the file in it must be
  // new, so a leftover of the same name is an error and not overwritten.
  if (auto ok = safe_fs::create_dir_new(skill_folder.string()); !ok) return ok;
  if (auto ok = check_skill_path(ctx.paths, scratch); !ok) return ok;
  auto file = safe_fs::create_file_new(scratch.string());
  if (!file) return fail(std::move(file.error()));
  if (auto ok = platform::write_all(file->get(), text); !ok) return ok;
  // Flushed before the plan that copies this file is created, so a write error that shows up late
  // stops the install here.
  if (::fsync(file->get()) != 0) return fail(AppError::io_from_errno(errno, "flush " + scratch.string()));
  return platform::close_checked(*file, scratch);
}

}  // namespace

Result<SkillPlan> plan_install_skill(const transaction::TransactionContext& ctx, std::string_view name,
                                     std::string_view markdown) {
  // Held until the function returns, so also during build_skill_plan. It is taken before the
  // file-transaction lock, as in reconcile_skills_locked; the opposite order in one place could
  // let two callers wait on each other.
  auto skills_lock = lock_skill_state();
  auto content = prepare_skill_content(markdown, name);
  if (!content) return fail(std::move(content.error()));
  // The operation id is needed this early because the scratch path is built from it. The content
  // is moved into the record, so the code below reads record.content.
  DeploymentRecord record{
      .operation_id = new_skill_operation_id(), .action = DeploymentAction::Install, .content = std::move(*content)};
  bool desired = true;
  {
    auto transaction_lock = storage_location::lock_global_state();
    if (auto free = check_skill_name_free(ctx, name); !free) return fail(std::move(free.error()));
    // Only a failure of the whole run stops the plan. Issues in the report, even one for this
    // name, are not looked at here; the ownership checks below decide.
    if (auto reconciled = reconcile_skills(ctx); !reconciled) return fail(std::move(reconciled.error()));
    auto document = skill_md_path(ctx.paths, name);
    if (!document) return fail(std::move(document.error()));
    auto wanted = desired_enabled(ctx, name);
    if (!wanted) return fail(std::move(wanted.error()));
    desired = *wanted;
    auto vacant = skill_dir_vacant(ctx.paths, *document);
    if (!vacant) return fail(std::move(vacant.error()));
    // A vacant place leaves `previous` empty, which marks a first install. An occupied one needs
    // an owner for the exact text on disk, and that text is kept in the record together with the
    // owner's id.
    if (!*vacant) {
      auto installed = read_installed_skill(ctx.paths, name);
      if (!installed) return fail(std::move(installed.error()));
      auto owner = skill_transaction_committed(ctx, name, installed->sha256);
      if (!owner) return fail(std::move(owner.error()));
      if (!*owner) return fail(AppError::conflict(std::string(kUnregisteredFiles)));
      record.previous = Previous{std::move(**owner), std::move(*installed)};
    }
    // Written after the refusals above, so an install refused by them leaves no scratch file
    // behind.
    auto scratch = skill_scratch_path(ctx.paths, record.operation_id, name);
    if (!scratch) return fail(std::move(scratch.error()));
    if (auto ok = write_scratch(ctx, *scratch, record.content.markdown); !ok) return fail(std::move(ok.error()));
  }
  // The file-transaction lock ended with the block above; only the skills lock is still held here.
  return build_skill_plan(ctx, name, std::move(record), desired);
}

Result<SkillPlan> plan_uninstall_skill(const transaction::TransactionContext& ctx, std::string_view name) {
  auto skills_lock = lock_skill_state();
  DeploymentRecord record{.action = DeploymentAction::Uninstall};
  bool desired = true;
  {
    auto transaction_lock = storage_location::lock_global_state();
    auto existing = check_skill_name_free(ctx, name);
    if (!existing) return fail(std::move(existing.error()));
    // The check has two answers: an error when the name is not available to this workflow, and a
    // value telling whether it has a row. An install needs only the first, an uninstall needs
    // both.
    if (!*existing) return fail(AppError::not_found(std::string(name)));
    if (auto reconciled = reconcile_skills(ctx); !reconciled) return fail(std::move(reconciled.error()));
    auto installed = read_installed_skill(ctx.paths, name);
    if (!installed) return fail(std::move(installed.error()));
    auto owner = skill_transaction_committed(ctx, name, installed->sha256);
    if (!owner) return fail(std::move(owner.error()));
    if (!*owner) return fail(AppError::conflict(std::string(kUnownedUninstall)));
    auto wanted = desired_enabled(ctx, name);
    if (!wanted) return fail(std::move(wanted.error()));
    desired = *wanted;
    // Copied here and moved on the next line; in the other order the copy would read a moved-from
    // value. For an uninstall, `content` and the content of `previous` are the same text.
    record.content = *installed;
    record.previous = Previous{std::move(**owner), std::move(*installed)};
  }
  record.operation_id = new_skill_operation_id();
  return build_skill_plan(ctx, name, std::move(record), desired);
}

Result<SkillPlan> build_skill_plan(const transaction::TransactionContext& ctx, std::string_view name,
                                   DeploymentRecord record, bool desired) {
  auto document = skill_md_path(ctx.paths, name);
  if (!document) return fail(std::move(document.error()));
  // Runs before a transaction is created, so a record that fails its check leaves none behind. The
  // description in the answer comes from here.
  auto front = check_skill_record_hash(record.content, name);
  if (!front) return fail(std::move(front.error()));

  std::string transaction_id;
  if (record.action == DeploymentAction::Install) {
    // Derived again from the operation id, so the record must carry the same id under which
    // plan_install_skill wrote the file.
    auto scratch = skill_scratch_path(ctx.paths, record.operation_id, name);
    if (!scratch) return fail(std::move(scratch.error()));
    auto created = transaction::create_generic_file_plan(ctx, {records::CopyOp{scratch->string(), document->string()}},
                                                         std::string(kInstallSummary) + std::string(name));
    if (!created) return fail(std::move(created.error()));
    transaction_id = created->id;
  } else {
    // The trash folder is checked before a move into it is planned: first its path, then that it
    // has not been relinked.
    if (auto ok = check_skill_path(ctx.paths, ctx.paths.trash_dir()); !ok) return fail(std::move(ok.error()));
    if (auto ok = storage_location::check_dir_not_relinked(ctx.paths, ctx.paths.trash_dir()); !ok) {
      return fail(std::move(ok.error()));
    }
    auto created = trash::move_paths_to_trash_guarded(ctx, records::TrashRequest{{document->string()}, std::nullopt, ""},
                                                      std::string(kUninstallLabel) + std::string(name));
    if (!created) return fail(std::move(created.error()));
    transaction_id = created->id;
    // The binding needs the id of the transaction just created, so it can only follow it. The size
    // passed is the byte length of the recorded text.
    auto bound = bind_skill_trash(ctx, transaction_id, *document, record.content.markdown.size());
    if (!bound) return fail(std::move(bound.error()));
    record.trash = std::move(bound->binding);
  }
  // Serialised only now because the uninstall branch sets `trash` just above; written earlier, the
  // stored record would silently lack the binding, as the field is left out when empty.
  const std::string record_json = write_skill_deployment_record(record);

  // This answer, not the plan returned at creation, is what gets verified and handed to the
  // caller, so both see the review requirement.
  auto plan = transaction::set_plan_review_requirement(ctx, transaction_id);
  if (!plan) return fail(std::move(plan.error()));
  // Exists only in memory and carries the id, name, path and switch that the insert below stores,
  // so the deployment is verified before the table holds it.
  const SkillDeploymentRow row{transaction_id, std::string(name), document->string(), desired, std::string()};
  if (auto ok = verify_skill_deployment(ctx, row, record, *plan); !ok) return fail(std::move(ok.error()));
  // Asked again because the file-transaction lock was released after the first check, and the name
  // may have been taken since.
  if (auto free = check_skill_name_free(ctx, name); !free) return fail(std::move(free.error()));
  {
    // The database lock covers just this insert; the calls above run without this guard.
    auto guard = ctx.db.lock();
    auto inserted = guard->execute(
        "INSERT INTO skills_deployments(transaction_id,name,record_json,install_path,desired_enabled,created_at) "
        "VALUES (?1,?2,?3,?4,?5,?6)",
        {transaction_id, std::string(name), record_json, document->string(), desired, util::now_timestamp()});
    if (!inserted) return fail(std::move(inserted.error()));
  }
  return SkillPlan{.name = std::string(name),
                   .description = std::move(front->description),
                   .location = document->string(),
                   .action = record.action,
                   .sha256 = record.content.sha256,
                   .plan = std::move(*plan),
                   .warnings = {std::string(kSkillReviewWarning)}};
}

}  // namespace vlm::skills
