/*
 * Compares a draft with its reviewed package by going from its row to the write transaction, the
 * stored plan and then the files on disk. validate_draft treats failures in two ways: those met
 * before the report exists are returned as errors, while the first refusal in run_checks becomes
 * an issue in a report that is itself returned successfully. The plan checks take their folders as
 * arguments, and draft removal uses find_package_plan_entries as well. Functions that query
 * through the context lock the database themselves; ensure_draft_available expects the lock to be
 * held.
 */
#include "games/adapter_packages/draft_validation.hpp"

#include "core/paths/paths.hpp"
#include "files/transaction/plan.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/package_record.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "games/adapters/package.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnavailable = "插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿";
constexpr std::string_view kNotTwoFilePlan = "持久计划不是已要求审查的双文件包事务";
constexpr std::string_view kMismatchedEntry = "持久计划包含不匹配的源或目标";
constexpr std::string_view kOverwrites = "新草稿不能覆盖既存文件";
constexpr std::string_view kNoSourceSnapshot = "草稿计划缺少文件源快照";
constexpr std::string_view kSnapshotMismatch = "包哈希与批准计划的源快照不一致";
constexpr std::string_view kPathMismatch = "草稿路径与登记 ID/slug 不一致";
constexpr std::string_view kNotCommitted = "草稿写入事务尚未提交或已回滚";
constexpr std::string_view kInvalidDraft = "invalid_draft";
constexpr std::size_t kPackagePlanEntries = 2;

// Source and target must both match, and the position in the plan does not matter. The answer
// points into `plan.entries`, so the plan must outlive it and stay unchanged.
Result<const records::PlannedEntry*> find_copy(const records::FilePlan& plan, const fs::path& src, const fs::path& dst,
                                               bool new_draft) {
  for (const auto& entry : plan.entries) {
    const auto* copy = std::get_if<records::CopyOp>(&entry.operation);
    if (!copy || !paths::path_components_equal(fs::path(copy->src), src) ||
        !paths::path_components_equal(fs::path(copy->dst), dst)) {
      continue;
    }
    // A recorded `before` means that something already stood at the target, which a new draft must
    // not replace.
    if (new_draft && entry.before) return fail(AppError::invalid(std::string(kOverwrites)));
    return &entry;
  }
  return fail(AppError::invalid(std::string(kMismatchedEntry)));
}

// The size is compared with the text's length in bytes, and the digest must be equal as text. An
// entry without a source snapshot, or whose source is not a file, does not match.
bool snapshot_matches(const records::PlannedEntry& entry, std::string_view text, std::string_view sha256) {
  return entry.source && entry.source->kind == "file" && entry.source->sha256 == sha256 && entry.source->size == text.size();
}

// Gives the size recorded for the reviewed file, which run_checks passes to read_package_contents.
Result<std::uint64_t> draft_plan_source_size(const records::PlannedEntry& entry) {
  if (!entry.source || entry.source->kind != "file") return fail(AppError::invalid(std::string(kNoSourceSnapshot)));
  return entry.source->size;
}

// Checks b to l; the first refusal becomes the report's issue.
Result<VerifiedPackage> run_checks(const transaction::TransactionContext& ctx, PluginValidation& report) {
  // A reference, so that refresh_draft_updated_at below works on the report's own draft and not on
  // a copy.
  DraftInfo& draft = report.draft;
  if (auto ok = check_slug_ownership(ctx.db, draft.slug); !ok) return fail(std::move(ok.error()));
  auto draft_dir = draft_dir_for(ctx.paths, draft.id, draft.slug);
  if (!draft_dir) return fail(std::move(draft_dir.error()));
  if (!paths::path_components_equal(*draft_dir, fs::path(draft.path))) {
    return fail(AppError::denied(std::string(kPathMismatch)));
  }
  // Tested here and not in validate_draft, so an uncommitted or rolled-back draft still gets a
  // report that shows its transaction status.
  if (report.transaction_status != transaction::kCommitted) return fail(AppError::conflict(std::string(kNotCommitted)));
  refresh_draft_updated_at(ctx, draft);
  auto plan = transaction::load_plan_json(ctx, draft.write_transaction_id);
  if (!plan) return fail(std::move(plan.error()));
  auto scratch = draft_scratch_dir_for(ctx.paths, draft.id);
  if (!scratch) return fail(std::move(scratch.error()));
  auto entries = find_package_plan_entries(*plan, draft.write_transaction_id, *scratch, *draft_dir, true);
  if (!entries) return fail(std::move(entries.error()));
  auto adapter_size = draft_plan_source_size(*entries->adapter);
  if (!adapter_size) return fail(std::move(adapter_size.error()));
  auto skill_size = draft_plan_source_size(*entries->skill);
  if (!skill_size) return fail(std::move(skill_size.error()));
  auto content = read_package_contents(ctx.paths, *draft_dir, *adapter_size, *skill_size);
  if (!content) return fail(std::move(content.error()));
  // Size alone would miss an edit of the same length: changing one letter keeps the size but
  // changes the SHA-256, which is compared here.
  if (auto ok = check_plan_source_snapshot(*plan, draft.write_transaction_id, *scratch, *draft_dir, *content, true); !ok) {
    return fail(std::move(ok.error()));
  }
  // The package is interpreted only after its text has matched the plan's snapshot, so the adapter
  // and skill in the report come from the reviewed text.
  auto package = verify_package_record_sha256(*content, draft.slug);
  if (!package) return fail(std::move(package.error()));
  // Set after the last check, so hashes stand for a package that passed them all.
  report.hashes = content->hashes;
  return VerifiedPackage{std::move(package->adapter),
                         records::SkillIdentity{std::move(package->skill_name), std::move(package->skill_description)},
                         std::move(package->skill_markdown)};
}

}  // namespace

Status ensure_draft_available(db::Connection& conn, std::string_view draft_id) {
  // EXISTS yields one row in every case, so an unknown id reads as false and not as a missing
  // result.
  auto unavailable = conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM unavailable_plugin_drafts WHERE draft_id=?1)",
                                             {draft_id});
  if (!unavailable) return fail(std::move(unavailable.error()));
  if (*unavailable) return fail(AppError::conflict(std::string(kUnavailable)));
  return {};
}

Result<std::string> load_transaction_status(const transaction::TransactionContext& ctx, std::string_view id) {
  auto locked = ctx.db.lock();
  auto status = locked->query_optional("SELECT status FROM file_transactions WHERE id=?1", {id},
                                       [](const db::Row& r) { return r.get<std::string>(0); });
  if (!status) return fail(std::move(status.error()));
  // The outer result carries a database error, the inner optional a missing row; only the second
  // becomes NotFound.
  if (!*status) return fail(AppError::not_found("文件事务: " + std::string(id)));
  return std::move(**status);
}

Result<PackagePlanEntries> find_package_plan_entries(const records::FilePlan& plan, std::string_view transaction_id,
                                                     const fs::path& source_dir, const fs::path& target_dir,
                                                     bool new_draft) {
  // With exactly two entries and two different target names to find, both entries are accounted
  // for. A plan of three is refused even if two of them are the right copies.
  if (plan.id != transaction_id || !plan.requires_review || plan.entries.size() != kPackagePlanEntries) {
    return fail(AppError::invalid(std::string(kNotTwoFilePlan)));
  }
  auto adapter = find_copy(plan, source_dir / adapters::kAdapterFileName, target_dir / adapters::kAdapterFileName,
                           new_draft);
  if (!adapter) return fail(std::move(adapter.error()));
  auto skill = find_copy(plan, source_dir / adapters::kSkillFileName, target_dir / adapters::kSkillFileName, new_draft);
  if (!skill) return fail(std::move(skill.error()));
  return PackagePlanEntries{*adapter, *skill};
}

// The digests are taken from `content` as given and not computed here, so the caller must supply
// hashes that belong to the same text.
Status check_plan_source_snapshot(const records::FilePlan& plan, std::string_view transaction_id, const fs::path& source_dir,
                                  const fs::path& target_dir, const records::Content& content, bool new_draft) {
  auto entries = find_package_plan_entries(plan, transaction_id, source_dir, target_dir, new_draft);
  if (!entries) return fail(std::move(entries.error()));
  if (!snapshot_matches(*entries->adapter, content.adapter_json, content.hashes.adapter_sha256) ||
      !snapshot_matches(*entries->skill, content.skill_markdown, content.hashes.skill_sha256)) {
    return fail(AppError::conflict(std::string(kSnapshotMismatch)));
  }
  return {};
}

Result<PluginValidation> validate_draft(const transaction::TransactionContext& ctx, std::string_view draft_id) {
  auto draft = load_plugin_draft(ctx, draft_id);
  if (!draft) return fail(std::move(draft.error()));
  {
    // The scope ends the database lock before load_transaction_status asks for it.
    auto locked = ctx.db.lock();
    if (auto ok = ensure_draft_available(locked.conn(), draft_id); !ok) return fail(std::move(ok.error()));
  }
  auto status = load_transaction_status(ctx, draft->write_transaction_id);
  if (!status) return fail(std::move(status.error()));

  PluginValidation report;
  // The draft is moved away here, so its write transaction id has to be read before this point.
  report.draft = std::move(*draft);
  report.transaction_status = std::move(*status);
  // Added before the checks run, so that valid and refused reports both carry it.
  report.warnings.emplace_back(kValidationWarning);
  auto package = run_checks(ctx, report);
  if (!package) {
    // Keeps the rule that a refused report has no hashes, wherever run_checks stopped. `valid`
    // stays false and `package` stays empty.
    report.hashes.reset();
    report.issues.push_back(ValidationIssue{std::string(kInvalidDraft), display_app_error(package.error())});
    return report;
  }
  report.valid = true;
  report.package = std::move(*package);
  return report;
}

// For callers that hold neither lock. trash_plugin_draft calls validate_draft directly because its
// own caller already holds both.
Result<PluginValidation> validate_draft_locked(const transaction::TransactionContext& ctx, std::string_view draft_id) {
  auto workflow = plugin_workflow_lock();
  auto files = storage_location::lock_global_state();
  return validate_draft(ctx, draft_id);
}

}  // namespace vlm::adapter_packages
