/*
 * Moves a draft's folder to the trash as a stored plan of one move, and finds the agent drafts
 * that can go the same way on their own. trash_plugin_draft does the work for both the user's
 * deletion and the clean-up, and relies on its caller for the workflow and file-transaction locks.
 * The clean-up selects candidates by SQL, loads each one, asks draft_used_up about its consumers
 * and only then trashes it. After an applied plan the registry is reconciled first, and the
 * clean-up follows for the one draft the plan copied from. The database lock is taken last and for
 * short stretches.
 */
#include "games/adapter_packages/draft_removal.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/logging/logging.hpp"
#include "core/paths/paths.hpp"
#include "core/util/program_stop.hpp"
#include "files/transaction/apply.hpp"
#include "files/transaction/plan.hpp"
#include "files/trash/move.hpp"
#include "games/adapter_packages/draft_validation.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "games/adapters/package.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vlm::adapter_packages::draft_cleanup";
constexpr std::string_view kOnlyCommitted = "只能删除已提交的插件草稿";
constexpr std::string_view kPathMismatch = "草稿路径与登记 ID/slug 不一致";
constexpr std::string_view kMissingFolder = "插件草稿目录不存在，无法移入回收站";
constexpr std::string_view kNotPlainDir = "草稿路径不是普通目录";
constexpr std::string_view kOneItem = "插件草稿删除必须对应唯一的回收站项";
constexpr std::string_view kOneMove = "插件草稿删除必须对应唯一的移动操作";
constexpr std::string_view kPathsChanged = "草稿或回收站路径已改变，不能移动草稿";
constexpr std::string_view kEditedDraft = "草稿内容与已审查的原文不符，已保留";
// Both labels end in a space because the draft id is appended directly to them.
constexpr std::string_view kManualLabel = "删除插件草稿 ";
constexpr std::string_view kAutomaticLabel = "自动清理已用完的 Agent 插件草稿 ";

// Agent drafts still to consider: committed, and no deletion of them applied, under way or
// rolled back cleanly (a clean rollback means the user wanted the draft back).
constexpr std::string_view kCandidates = R"sql(
SELECT a.draft_id FROM agent_plugin_drafts a
JOIN plugin_drafts d ON d.id=a.draft_id
JOIN file_transactions w ON w.id=d.write_transaction_id AND w.status='committed'
WHERE (?1 IS NULL OR a.draft_id=?1)
  AND NOT EXISTS (
    SELECT 1 FROM plugin_draft_deletions x JOIN file_transactions t ON t.id=x.transaction_id
    WHERE x.draft_id=a.draft_id
      AND (t.status IN ('committed','applying','rolling_back','recovery_failed')
           OR (t.status='rolled_back' AND t.error IS NULL)))
ORDER BY d.created_at, d.rowid)sql";

// The state of every consumer of the draft: its installs (by the first copy's source), and the
// manager and adapter publications made from it.
constexpr std::string_view kConsumerStates = R"sql(
SELECT CASE WHEN f.status='committed' AND EXISTS (
           SELECT 1 FROM plugins p WHERE p.slug=pd.slug AND p.validated=1 AND p.source='external'
             AND p.install_path=pd.install_path) THEN 'completed'
       ELSE coalesce(f.status,'unknown') END
FROM plugin_deployments pd LEFT JOIN file_transactions f ON f.id=pd.transaction_id
WHERE pd.slug=?1 AND json_extract(f.plan_json,'$.entries[0].operation.src')=?2
UNION ALL
SELECT state FROM manager_publications
WHERE slug=?1 AND json_valid(preview_json) AND json_extract(preview_json,'$.source.draftId')=?3
  AND json_extract(preview_json,'$.source.writeTransactionId')=?4
UNION ALL
SELECT state FROM plugin_publications
WHERE json_valid(preview_json) AND json_extract(preview_json,'$.source.draftId')=?3
  AND json_extract(preview_json,'$.source.writeTransactionId')=?4)sql";

// States in which a consumer may still need the draft's files. A state outside the list, such as
// 'rolled_back', or 'committed' for an install whose plugins row does not match, does not block,
// but does not count as completed either.
bool blocks(std::string_view state) {
  for (std::string_view pending :
       {"planned", "approved", "applying", "rolling_back", "recovery_failed", "intended", "pending", "unknown"}) {
    if (state == pending) return true;
  }
  return false;
}

// One blocking state answers false at once; otherwise at least one 'completed' is needed, so a
// draft nobody has used is kept. For example, completed and rolled_back give true, completed and
// applying give false, and rolled_back alone or no state at all gives false.
Result<bool> draft_used_up(const transaction::TransactionContext& ctx, const DraftInfo& draft) {
  // Compared as plain text with the source of the plan's first entry, so an install is found only
  // if that entry copies adapter.json and spells the path as the draft's row does.
  const std::string adapter_path = (fs::path(draft.path) / adapters::kAdapterFileName).string();
  auto locked = ctx.db.lock();
  auto states = locked->query_all(kConsumerStates, {draft.slug, adapter_path, draft.id, draft.write_transaction_id},
                                  [](const db::Row& r) { return r.get<std::string>(0); });
  if (!states) return fail(std::move(states.error()));
  bool completed = false;
  for (const auto& state : *states) {
    if (blocks(state)) return false;
    completed = completed || state == "completed";
  }
  return completed;
}

void log_skipped(std::string_view draft_id, const AppError& error) {
  // A draft the program's end cut short failed at nothing: a kill there would log nothing.
  if (util::program_stopping()) return;
  logging::log(logging::Level::Warn, kLogTarget, "未能自动回收 Agent 草稿",
               {{"draft_id", std::string(draft_id)}, {"error", display_app_error(error)}});
}

// The draft id of a plan whose first operation copies out of staging/plugin-drafts.
std::optional<std::string> source_draft_id(const transaction::TransactionContext& ctx, const records::FilePlan& plan) {
  // A plan without entries, or one that starts with something other than a copy, has no draft to
  // reclaim; the caller then skips the clean-up.
  if (plan.entries.empty()) return std::nullopt;
  const auto* copy = std::get_if<records::CopyOp>(&plan.entries.front().operation);
  if (!copy) return std::nullopt;
  const fs::path drafts = ctx.paths.staging_dir() / "plugin-drafts";
  const fs::path src(copy->src);
  // Compared by whole components, so a sibling folder whose name merely begins with
  // "plugin-drafts" does not pass.
  if (!paths::path_starts_with_components_exact(drafts, src)) return std::nullopt;
  const fs::path rest = src.lexically_relative(drafts);
  // The first component below the drafts folder is taken as the id: a remainder of
  // a1/x/adapter.json gives "a1". An empty remainder or one that climbs out with ".." names no
  // draft.
  if (rest.empty() || rest.begin()->empty() || *rest.begin() == "..") return std::nullopt;
  // The name is not checked as an id here. It only narrows kCandidates, so a name that belongs to
  // no agent draft selects no row.
  return rest.begin()->string();
}

}  // namespace

// All checks come before the database rows are written, and the rows come before the approval and
// the apply. A refused check therefore leaves no plugin_draft_deletions row behind.
Result<records::FilePlan> trash_plugin_draft(const transaction::TransactionContext& ctx, std::string_view draft_id,
                                             bool automatic) {
  auto draft = load_plugin_draft(ctx, draft_id);
  if (!draft) return fail(std::move(draft.error()));
  {
    // The inner scope gives the database lock back before load_transaction_status, which takes it
    // itself.
    auto locked = ctx.db.lock();
    if (auto ok = ensure_draft_available(locked.conn(), draft_id); !ok) return fail(std::move(ok.error()));
  }
  auto status = load_transaction_status(ctx, draft->write_transaction_id);
  if (!status) return fail(std::move(status.error()));
  // Without a committed write the folder may be incomplete or already undone, so there is no
  // finished draft to move.
  if (*status != transaction::kCommitted) return fail(AppError::conflict(std::string(kOnlyCommitted)));
  auto draft_dir = draft_dir_for(ctx.paths, draft->id, draft->slug);
  if (!draft_dir) return fail(std::move(draft_dir.error()));
  // The folder is worked out again from id and slug, and the path stored in the row must agree
  // with it. A row with a different path cannot direct the move at another folder.
  if (!paths::path_components_equal(*draft_dir, fs::path(draft->path))) {
    return fail(AppError::denied(std::string(kPathMismatch)));
  }
  auto write_plan = transaction::load_plan_json(ctx, draft->write_transaction_id);
  if (!write_plan) return fail(std::move(write_plan.error()));
  auto scratch = draft_scratch_dir_for(ctx.paths, draft->id);
  if (!scratch) return fail(std::move(scratch.error()));
  // Only the outcome matters here: the stored plan must be the two copies from the scratch folder
  // into this draft folder, overwriting nothing. This looks at the plan, not at the present files,
  // so an edited draft still passes.
  if (auto entries = find_package_plan_entries(*write_plan, draft->write_transaction_id, *scratch, *draft_dir, true);
      !entries) {
    return fail(std::move(entries.error()));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link standing in the draft's place is refused by
  // the directory test below, even if it points at a folder.
  if (::lstat(draft_dir->c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(AppError::not_found(std::string(kMissingFolder)));
    return fail(AppError::io_from_errno(errno, "read metadata of " + paths::display_path(*draft_dir)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(AppError::denied(std::string(kNotPlainDir)));
  if (auto ok = storage_location::check_dir_not_relinked(ctx.paths, ctx.paths.trash_dir()); !ok) {
    return fail(std::move(ok.error()));
  }

  const std::string label = std::string(automatic ? kAutomaticLabel : kManualLabel) + draft->id;
  records::TrashRequest request{{draft_dir->string()}, std::nullopt, label};
  auto entries = trash::trash_paths_checked(ctx, request);
  if (!entries) return fail(std::move(entries.error()));
  // The deletion row has room for one trash item and one transaction, so the single requested path
  // must give exactly one item.
  if (entries->size() != 1) return fail(AppError::invalid(std::string(kOneItem)));
  (*entries)[0].item.label = label;
  const std::string summary = "移入回收站：插件草稿 " + draft->slug + " (" + draft->id + ")";
  auto plan = transaction::validate_file_plan(ctx, {(*entries)[0].move}, summary, true, std::nullopt);
  if (!plan) return fail(std::move(plan.error()));
  if (plan->entries.size() != 1) return fail(AppError::invalid(std::string(kOneMove)));
  // Set before the plan is handed to insert_planned_transaction, so that the plan being stored
  // already requires review.
  plan->requires_review = true;
  const auto* move = std::get_if<records::MoveOp>(&plan->entries[0].operation);
  // Compares the validated plan with what was asked for: from the draft folder, to the chosen
  // trash path, nothing present at the target, and a directory as source. A difference ends in
  // Conflict before anything is stored.
  if (!move || !paths::path_components_equal(fs::path(move->src), *draft_dir) ||
      !paths::path_components_equal(fs::path(move->dst), fs::path((*entries)[0].move.dst)) || plan->entries[0].before ||
      !plan->entries[0].source || plan->entries[0].source->kind != "dir") {
    return fail(AppError::conflict(std::string(kPathsChanged)));
  }
  // Only the automatic form insists on unedited content; a user may delete a draft they have
  // changed. An edited draft comes back as a report with `valid` false, not as an error, so both
  // are tested. validate_draft takes the database lock itself and so runs before the transaction
  // below.
  if (automatic) {
    auto report = validate_draft(ctx, draft_id);
    if (!report) return fail(std::move(report.error()));
    if (!report->valid) return fail(AppError::conflict(std::string(kEditedDraft)));
  }
  // The planned move, its trash item and the deletion row belong together: one database
  // transaction keeps a failed insert from leaving a move that no draft is linked to.
  auto stored = ctx.db.transaction([&](db::Connection& conn) -> Status {
    if (auto ok = transaction::insert_planned_transaction(conn, *plan, transaction::kKindInternal); !ok) return ok;
    if (auto ok = trash::record_trash_items(conn, ctx, plan->id, *entries); !ok) return ok;
    // kCandidates joins this row with its transaction's status to pass over drafts whose deletion
    // is applied or under way.
    auto inserted = conn.execute(
        "INSERT INTO plugin_draft_deletions(draft_id,transaction_id,trash_item_id) VALUES (?1,?2,?3)",
        {draft->id, plan->id, (*entries)[0].item.id});
    if (!inserted) return fail(std::move(inserted.error()));
    return {};
  });
  if (!stored) return fail(std::move(stored.error()));
  // A failure from here on does not remove the rows just stored. For an agent draft the
  // transaction's outcome then decides: rolled back with an error it stays a candidate, rolled
  // back without one it does not.
  if (auto ok = transaction::approve_file_plan(ctx, plan->id); !ok) return fail(std::move(ok.error()));
  return transaction::apply_approved_transaction(ctx, plan->id, false);
}

Status delete_plugin_draft_locked(const transaction::TransactionContext& ctx, std::string_view draft_id) {
  if (auto ok = validate_draft_id(draft_id); !ok) return ok;
  // The same order as in reclaim_agent_plugin_drafts and validate_draft_locked. Taking the two
  // locks the other way round in one place could deadlock.
  auto workflow = plugin_workflow_lock();
  auto files = storage_location::lock_global_state();
  auto applied = trash_plugin_draft(ctx, draft_id, false);
  if (!applied) return fail(std::move(applied.error()));
  return {};
}

void reclaim_agent_plugin_drafts(const transaction::TransactionContext& ctx, const std::optional<std::string>& draft_id) {
  // Both locks stay held over the whole loop, so that other holders of them cannot step in between
  // the check of a draft's consumers and its move.
  auto workflow = plugin_workflow_lock();
  auto files = storage_location::lock_global_state();
  // The lambda limits the database lock to this query; draft_used_up and trash_plugin_draft take
  // it again for each draft.
  Result<std::vector<std::string>> candidates = [&] {
    auto locked = ctx.db.lock();
    // Without a draft id, NULL is bound and the first condition of kCandidates lets every agent
    // draft through; with one, only that draft can match.
    return locked->query_all(kCandidates, {draft_id}, [](const db::Row& r) { return r.get<std::string>(0); });
  }();
  if (!candidates) {
    logging::log(logging::Level::Warn, kLogTarget, "无法检查 Agent 草稿清理状态",
                 {{"error", display_app_error(candidates.error())}});
    return;
  }
  for (const std::string& id : *candidates) {
    // No draft is taken up once the program's end is asked for: each would plan a move the end
    // stops before it runs.
    if (util::program_stopping()) return;
    auto draft = load_plugin_draft(ctx, id);
    if (!draft) {
      log_skipped(id, draft.error());
      // One unreadable draft does not keep the others from being considered.
      continue;
    }
    auto used_up = draft_used_up(ctx, *draft);
    if (!used_up) {
      log_skipped(id, used_up.error());
      continue;
    }
    // A draft still needed or never used is an ordinary case and is passed over without a log
    // entry.
    if (!*used_up) continue;
    if (auto trashed = trash_plugin_draft(ctx, id, true); !trashed) log_skipped(id, trashed.error());
  }
}

Result<PluginReconciliation> reconcile_after_plugin_plan(const transaction::TransactionContext& ctx,
                                                         const records::FilePlan& plan) {
  // Reconciliation has to come first: an install counts as 'completed' only when its plugins row
  // is external, validated and points at the install path. If it fails, no draft is reclaimed.
  auto report = run_under_plugin_locks(ctx);
  if (!report) return fail(std::move(report.error()));
  // Both locks are released again here: the clean-up takes them itself.
  if (auto draft_id = source_draft_id(ctx, plan)) reclaim_agent_plugin_drafts(ctx, *draft_id);
  return report;
}

// The clean-up has already run when the slugs are handed back. Only a failed reconciliation is
// reported as an error, since the clean-up returns nothing.
Result<std::vector<std::string>> reclaim_plugin_drafts_after_apply(const transaction::TransactionContext& ctx,
                                                                   const records::FilePlan& plan) {
  auto report = reconcile_after_plugin_plan(ctx, plan);
  if (!report) return fail(std::move(report.error()));
  return std::move(report->registered);
}

}  // namespace vlm::adapter_packages
