#include "files/transaction/apply.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/safe_fs/directory_handle.hpp"
#include "core/util/program_stop.hpp"
#include "files/transaction/entry.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/plan_ops.hpp"
#include "files/transaction/queries.hpp"
#include "files/transaction/steps.hpp"
#include "files/transaction/undo.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::transaction {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecoveryPendingText = "存在待恢复的文件事务，暂时不能执行新变更";
constexpr std::string_view kNotApprovedText = "计划尚未批准，或已执行";
constexpr std::string_view kCatalogKindText = "适配包事务只能由专用桌面操作提交";
constexpr std::string_view kArchiveTargetsText = "归档操作只支持桌面 Agent 的新目标";
constexpr std::string_view kSourceChangedText = "预览之后源文件已变化，请重新生成计划";
constexpr std::string_view kTargetChangedText = "预览之后目标文件已变化，请重新生成计划";
constexpr std::string_view kTrashModsText = "不能通过通用回收站移走 Mods 库目录或库文件：{}。请通过 Mods 库管理入口操作。";
constexpr std::string_view kTrashFolder = "trash";

// The moves into the trash of a transaction that is neither an uninstall nor the install half
// of a replacement may not carry the mod library away.
Status check_trash_moves(const TransactionContext& ctx, std::string_view transaction_id, const records::FilePlan& plan) {
  const fs::path trash = ctx.paths.data_root / kTrashFolder;
  std::vector<const records::MoveOp*> trashed;
  for (const auto& entry : plan.entries) {
    const auto* move = std::get_if<records::MoveOp>(&entry.operation);
    if (move && paths::path_starts_with_components(trash, fs::path(move->dst))) trashed.push_back(move);
  }
  if (trashed.empty()) return {};
  bool install_side = false;
  {
    auto guard = ctx.db.lock();
    auto allowed = guard->query_scalar<bool>(
        "SELECT EXISTS(SELECT 1 FROM install_transactions t WHERE t.transaction_id=?1 AND (t.action='uninstall' OR "
        "(t.action='install' AND EXISTS(SELECT 1 FROM install_replacements r WHERE r.transaction_id=t.transaction_id "
        "AND r.replacement_install_id=t.install_id))))",
        {transaction_id});
    if (!allowed) return fail(std::move(allowed.error()));
    install_side = *allowed;
  }
  if (install_side) return {};
  const fs::path mods = ctx.paths.mods_dir();
  for (const auto* move : trashed) {
    const fs::path src(move->src);
    if (paths::path_starts_with_components(mods, src) || paths::path_starts_with_components(src, mods)) {
      return fail(AppError::denied(fmt::format(fmt::runtime(kTrashModsText), shown_path(move->src))));
    }
  }
  return {};
}

Result<EntryPrecheck> precheck_entry(const TransactionContext& ctx, const PathList& registered,
                                     const records::PlannedEntry& entry, bool relaxed, bool library) {
  EntryPrecheck precheck;
  const auto& op = entry.operation;
  const std::string& target = operation_target(op);
  const auto source = operation_source(op);
  if (is_archive_op(op)) {
    if (relaxed || !ctx.desktop || entry.before) return fail(AppError::denied(std::string(kArchiveTargetsText)));
    if (auto ok = check_archive_target_absent(target); !ok) return fail(std::move(ok.error()));
    if (auto ok = verify_plan_path_unchanged(ctx, registered, *source, false); !ok) return fail(std::move(ok.error()));
    const auto archive_ops = ctx.hooks ? ctx.hooks->archive_ops() : std::nullopt;
    if (!archive_ops || !archive_ops->stage || !entry.source)
      return fail(AppError::conflict(std::string(kSourceChangedText)));
    auto now = archive_ops->stage(ctx, op, *source, target, false);
    if (!now) return fail(std::move(now.error()));
    if (now->size != entry.source->size || now->sha256 != entry.source->sha256) {
      return fail(AppError::conflict(std::string(kSourceChangedText)));
    }
    return precheck;
  }
  if (auto ok = verify_plan_path_unchanged(ctx, registered, target, relaxed); !ok) return fail(std::move(ok.error()));
  if (entry.before) {
    auto identity = retained_identity_error(target);
    if (!identity) return fail(std::move(identity.error()));
    precheck.target_identity = *identity;
  }
  auto before = scan_source_tree(target, false);
  if (!before) return fail(std::move(before.error()));
  if (!same_fingerprint(*before, entry.before)) return fail(AppError::conflict(std::string(kTargetChangedText)));
  if (std::holds_alternative<records::CopyOp>(op) || std::holds_alternative<records::MoveOp>(op)) {
    if (auto ok = verify_plan_path_unchanged(ctx, registered, *source, relaxed || library); !ok) {
      return fail(std::move(ok.error()));
    }
    if (std::holds_alternative<records::MoveOp>(op) || library) {
      auto identity = retained_identity_error(*source);
      if (!identity) return fail(std::move(identity.error()));
      precheck.source_identity = *identity;
    }
    auto now = scan_source_tree(*source, false);
    if (!now) return fail(std::move(now.error()));
    if (!same_fingerprint(*now, entry.source)) return fail(AppError::conflict(std::string(kSourceChangedText)));
  }
  return precheck;
}

// Records the entry's error and undoes the whole journal; the caller sees the entry's error
// when the undo succeeded. Once the program's end is asked for (the failure may be that stop,
// seen further down), nothing is recorded or undone: the transaction stays "applying" with its
// journal as a kill at this point leaves it, and the next start's recovery undoes it. Undoing it
// here could take as long as the apply did.
AppError record_failure_and_undo(const TransactionContext& ctx, std::string_view transaction_id,
                                 std::vector<records::JournalEntry> entries, AppError error, FolderFlushes& flushes) {
  if (util::program_stopping()) return AppError::cancelled();
  {
    auto guard = ctx.db.lock();
    auto stored = guard->execute("UPDATE file_transactions SET error=?1 WHERE id=?2", {error.display(), transaction_id});
    if (!stored) return std::move(stored.error());
  }
  if (auto undone = undo_transaction_journal(ctx, transaction_id, std::move(entries), flushes); !undone) {
    return std::move(undone.error());
  }
  return error;
}

Result<records::FilePlan> execute_transaction(const TransactionContext& ctx, std::string_view transaction_id,
                                              std::string_view kind) {
  // The pre-check reads each file; the step before its rename finds it untouched without a second read.
  FingerprintReuse reuse;
  // The run's paths share a volume or two: each mount root is proven once for the run.
  safe_fs::VolumeRootReuse volumes;
  auto plan = load_plan_json(ctx, transaction_id);
  if (!plan) return fail(std::move(plan.error()));
  if (ctx.hooks) {
    for (const auto& check : ctx.hooks->pre_apply_checks()) {
      if (auto ok = check(ctx, transaction_id, kind, *plan); !ok) return fail(std::move(ok.error()));
    }
  }
  if (auto ok = check_install_transaction_before_apply(ctx, transaction_id, *plan); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_trash_moves(ctx, transaction_id, *plan); !ok) return fail(std::move(ok.error()));

  const bool relaxed = kind == kKindInternal || kind == kKindPluginRemove;
  const bool library = kind == kKindLibraryInstall;
  auto registered = list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  // The pre-check reads the files it compares in plan order; the large ones are read together
  // first, each once the pre-check's own path check admits it.
  std::vector<std::string> compared;
  for (const auto& entry : plan->entries) {
    if (is_archive_op(entry.operation)) continue;
    const auto admit = [&](const std::string& path, bool system_plan) {
      if (large_regular_file(path) && verify_plan_path_unchanged(ctx, *registered, path, system_plan)) {
        compared.push_back(path);
      }
    };
    if (entry.before) admit(operation_target(entry.operation), relaxed);
    if (const auto source = operation_source(entry.operation); source && entry.source) admit(*source, relaxed || library);
  }
  std::optional<ScanAhead> ahead(std::in_place, compared);
  std::vector<EntryPrecheck> prechecks;
  prechecks.reserve(plan->entries.size());
  for (const auto& entry : plan->entries) {
    if (util::program_stopping()) return fail(AppError::cancelled());
    // The roots are checked once per entry, not once per path of it.
    const storage_location::RootCheckReuse roots;
    auto precheck = precheck_entry(ctx, *registered, entry, relaxed, library);
    if (!precheck) return fail(std::move(precheck.error()));
    prechecks.push_back(std::move(*precheck));
  }
  ahead.reset();

  auto built = build_journal_entries(ctx, *plan);
  if (!built) return fail(std::move(built.error()));
  std::vector<records::JournalEntry> entries = std::move(*built);
  if (auto ok = record_transaction_state(ctx, transaction_id, kApplying, entries); !ok) return fail(std::move(ok.error()));

  FolderFlushes flushes;
  const ApplyScope scope{std::string(transaction_id), std::move(*registered), relaxed, &flushes};
  const std::size_t count = std::min(entries.size(), prechecks.size());
  for (std::size_t i = 0; i < count; ++i) {
    // The program's end is watched between entries and within their copies and reads; it leaves
    // the transaction as record_failure_and_undo says.
    if (util::program_stopping()) return fail(AppError::cancelled());
    const storage_location::RootCheckReuse roots;
    entries[i].state = records::kEntryIntent;
    if (auto ok = persist_journal_entry(ctx.db, transaction_id, i, entries[i]); !ok) return fail(std::move(ok.error()));
    auto ran = run_file_transaction(ctx, scope, i, plan->entries[i].operation, entries[i], prechecks[i]);
    if (!ran) {
      return fail(record_failure_and_undo(ctx, transaction_id, std::move(entries), std::move(ran.error()), flushes));
    }
    entries[i].state = records::kEntryDone;
    if (auto ok = persist_journal_entry(ctx.db, transaction_id, i, entries[i]); !ok) return fail(std::move(ok.error()));
  }

  // Every folder a rename changed reaches the disk before the record that says the change is made.
  if (auto flushed = flushes.flush_all(); !flushed) {
    return fail(record_failure_and_undo(ctx, transaction_id, std::move(entries), std::move(flushed.error()), flushes));
  }
  if (auto committed = record_transaction_state(ctx, transaction_id, kCommitted, entries); !committed) {
    if (!is_catalog_plugin_kind(kind)) return fail(std::move(committed.error()));
    return fail(record_failure_and_undo(ctx, transaction_id, std::move(entries), std::move(committed.error()), flushes));
  }
  return plan;
}

}  // namespace

Result<records::FilePlan> apply_approved_transaction(const TransactionContext& ctx, std::string_view transaction_id,
                                                     bool catalog) {
  struct Row {
    std::string status;
    std::string kind;
  };
  Row row;
  {
    auto guard = ctx.db.lock();
    auto unresolved = guard->query_scalar<std::int64_t>(
        "SELECT count(*) FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed')");
    if (!unresolved) return fail(std::move(unresolved.error()));
    if (*unresolved > 0) return fail(AppError::denied(std::string(kRecoveryPendingText)));
  }
  {
    auto guard = ctx.db.lock();
    auto read = guard->query_one("SELECT status,kind FROM file_transactions WHERE id=?1", {transaction_id},
                                 [](const db::Row& r) -> Result<Row> {
                                   auto status = r.get<std::string>(0);
                                   auto kind = r.get<std::string>(1);
                                   if (!status) return fail(std::move(status.error()));
                                   if (!kind) return fail(std::move(kind.error()));
                                   return Row{std::move(*status), std::move(*kind)};
                                 });
    if (!read) return fail(std::move(read.error()));
    row = std::move(*read);
  }
  if (row.status != kApproved) return fail(AppError::denied(std::string(kNotApprovedText)));
  if (is_catalog_plugin_kind(row.kind) != catalog) return fail(AppError::denied(std::string(kCatalogKindText)));
  auto origin = check_transaction_origin(ctx, row.kind);
  if (!origin) return fail(std::move(origin.error()));
  return execute_transaction(*origin, transaction_id, row.kind);
}

Result<records::FilePlan> apply_transaction_locked(const TransactionContext& ctx, std::string_view transaction_id) {
  auto lock = storage_location::lock_global_state();
  return apply_approved_transaction(ctx, transaction_id, false);
}

}  // namespace vlm::transaction
