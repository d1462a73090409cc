/*
 * Turns requested file operations into a plan that is stored as JSON and later approved.
 * Validation resolves paths, fingerprints sources and targets on disk and refuses entries that
 * touch one another, all before a row is written. Later calls find the plan by id, and their
 * UPDATE statements test the status themselves, so the affected row count tells whether the plan
 * was still waiting. Where the global state lock and the database lock are both taken, the global
 * one comes first. A plan of kind kKindLocalAgentFiles can be loaded or approved through a desktop
 * context alone.
 */
#include "files/transaction/plan.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/digest.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/plan_ops.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::transaction {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecoveryPendingText = "存在待恢复的文件事务，请先恢复一致状态";
constexpr std::string_view kEmptyPlanText = "文件计划至少需要一项操作";
constexpr std::string_view kNoMemoryText = "没有足够内存生成文件计划";
constexpr std::string_view kDesktopOnlyText = "只有桌面 Agent 的通用文件计划支持 {}";
constexpr std::string_view kLibraryCopyOnlyText = "模组库安装仅支持复制已验证文件";
constexpr std::string_view kLibraryPathChangedText = "模组库安装的来源或目标路径已变化";
constexpr std::string_view kContainEachOtherText = "源路径与目标路径不能互相包含";
constexpr std::string_view kDirExistsText = "目录已经存在: {}";
constexpr std::string_view kFolderCopyText = "目录复制必须先展开成逐文件计划";
constexpr std::string_view kFolderOverwriteText = "不能覆盖整个目录，请使用逐文件计划";
constexpr std::string_view kPathRepeatText = "同一计划不能重复修改或包含另一个操作路径";
constexpr std::string_view kTotalOverflowText = "文件计划的总字节数无法表示";
constexpr std::string_view kSourceChangedByPlanText = "复制源不能同时被本计划修改";
constexpr std::string_view kReviewText = "只能为尚未批准的计划设置审查要求";
constexpr std::string_view kApprovalText = "计划不存在或不再等待审批";
constexpr std::string_view kArchiveUnavailableText = "归档操作尚不可用";
constexpr std::string_view kArchiveProtectedText = "归档操作不能访问受保护的路径";
constexpr std::string_view kArchiveTargetExistsText = "归档操作的目标必须不存在: {}";

// Rows in these states stand for file work that began and has not settled; one such row is enough
// to block new plans.
constexpr std::string_view kUnresolvedCountSql =
    "SELECT count(*) FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed')";

// "/a/b" gives "/", "a", "b". A trailing slash adds an empty last component, dropped here so that
// "/a/b/" and "/a/b" make the same key.
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& c : path) {
    if (!c.empty()) out.push_back(c.native());
  }
  return out;
}

// The containing path comes first and the tested path second; both have the same type, so a
// swapped call still compiles and reverses the answer.
bool under(const fs::path& prefix, const fs::path& path) { return paths::path_starts_with_components_exact(prefix, path); }

bool contain_each_other(const fs::path& a, const fs::path& b) { return under(a, b) || under(b, a); }

}  // namespace

// Archive paths: no component, cut at its first ":" and stripped of trailing dots and blanks,
// may name a credential file, the retained folder or "private".
Status check_archive_op_paths(std::string_view path) {
  for (const auto& component : fs::path(std::string(path))) {
    std::string name = component.native();
    // The cut comes before the trimming: ".env. :x" first becomes ".env. " and then ".env". In the
    // other order the blank and dot before the colon would stay and the name would not match.
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    const std::string lower = util::ascii_lowercase(name);
    // The name is lowercase by now, so the constants compared with it must be lowercase too.
    // ".env.local" matches through the ".env." prefix.
    if (lower == ".env" || lower.starts_with(".env.") || lower == kRetainedFolderName || lower == "private") {
      return fail(AppError::denied(std::string(kArchiveProtectedText)));
    }
  }
  return {};
}

Status check_archive_target_absent(std::string_view target) {
  if (auto ok = check_archive_op_paths(target); !ok) return ok;
  std::error_code ec;
  // symlink_status does not follow a final link, so a dangling link counts as something being
  // there.
  const auto status = fs::symlink_status(fs::path(std::string(target)), ec);
  // A missing path may show up as an error code or as the type not_found, and both pass. Another
  // error, such as a denied permission, does not prove absence and is returned.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io_from_errno(ec.value(), shown_path(target)));
  if (!ec && status.type() != fs::file_type::not_found) {
    return fail(AppError::conflict(fmt::format(fmt::runtime(kArchiveTargetExistsText), shown_path(target))));
  }
  return {};
}

// Looks up the path and its ancestors first, then anything below it. With "/a/b" in the set,
// "/a/b/c" is caught by the loop, "/a" by the lower_bound step, and "/a/bc" by neither.
bool PathSet::conflicts(const fs::path& path) const {
  auto key = components_of(path);
  std::vector<std::string> prefix;
  for (const auto& c : key) {
    prefix.push_back(c);
    if (members_.contains(prefix)) return true;
  }
  // Vectors sort lexicographically, so a path below the key sorts directly after it and one lookup
  // is enough. The size test keeps std::equal from running past a shorter member. An empty key
  // matches as soon as the set has a member.
  auto next = members_.lower_bound(key);
  return next != members_.end() && next->size() >= key.size() && std::equal(key.begin(), key.end(), next->begin());
}

void PathSet::insert(const fs::path& path) { members_.insert(components_of(path)); }

// A source under the downloads or staging folder calls for review. Entries without a source, mkdir
// and write_text, do not trigger it.
bool plan_requires_review(const std::vector<records::PlannedEntry>& entries, const storage_location::ManagedRoots& paths) {
  for (const auto& entry : entries) {
    const auto source = operation_source(entry.operation);
    if (!source) continue;
    const fs::path src(*source);
    if (under(paths.downloads_dir(), src) || under(paths.staging_dir(), src)) return true;
  }
  return false;
}

// True as soon as one target or source lies outside the data root and the registered roots. An
// empty list answers false without a query.
Result<bool> plan_leaves_managed_roots(const TransactionContext& ctx, const std::vector<records::PlannedEntry>& entries) {
  if (entries.empty()) return false;
  auto registered = list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  PathList managed{ctx.paths.data_root};
  managed.insert(managed.end(), registered->begin(), registered->end());
  const auto inside = [&](const std::string& p) {
    for (const auto& root : managed) {
      if (under(root, fs::path(p))) return true;
    }
    return false;
  };
  for (const auto& entry : entries) {
    if (!inside(operation_target(entry.operation))) return true;
    if (auto source = operation_source(entry.operation); source && !inside(*source)) return true;
  }
  return false;
}

// Refusals that need no disk scan come first, then large sources are read ahead, then one loop
// resolves, fingerprints and rewrites each operation. Checks that need the whole list follow the
// loop. The first failure returns and drops the partial result.
Result<records::FilePlan> validate_file_plan(const TransactionContext& ctx, std::vector<records::FileOp> operations,
                                             std::string summary, bool system_plan,
                                             const std::optional<PathList>& verified_copies) {
  {
    // The inner block releases the database lock before the disk reads below, which can take long.
    auto guard = ctx.db.lock();
    auto unresolved = guard->query_scalar<std::int64_t>(kUnresolvedCountSql);
    if (!unresolved) return fail(std::move(unresolved.error()));
    if (*unresolved > 0) return fail(AppError::denied(std::string(kRecoveryPendingText)));
  }
  if (operations.empty()) return fail(AppError::invalid(std::string(kEmptyPlanText)));
  std::vector<records::PlannedEntry> entries;
  try {
    entries.reserve(operations.size());
  } catch (const std::bad_alloc&) {
    return fail(AppError::invalid(std::string(kNoMemoryText)));
  }
  auto registered = list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  // Stays empty without hooks. Plans with no archive operation still work then; an archive
  // operation is refused in the loop.
  const auto archive_ops = ctx.hooks ? ctx.hooks->archive_ops() : std::nullopt;

  // touched holds the targets plus the sources of moves. targets holds destinations alone, because
  // the check after the loop looks up sources in it, and with move sources inside each move would
  // conflict with itself.
  PathSet touched;
  PathSet targets;
  std::uint64_t total = 0;
  std::vector<fs::path> resolved_sources;
  resolved_sources.reserve(operations.size());
  // The sources are read in plan order below; the large ones are read together first, each once
  // the path check below admits it.
  const ScanAhead ahead([&] {
    std::vector<std::string> sources;
    for (const auto& op : operations) {
      auto source = operation_source(op);
      // Archive sources are left out because the loop gets their fingerprint from the stage hook,
      // not from scan_source_tree.
      if (!source || is_archive_op(op) || !large_regular_file(*source)) continue;
      // A source that fails here is merely not read ahead. The loop meets it again and reports the
      // error at its place in the plan.
      const bool admitted =
          verified_copies ? verify_plan_path_unchanged(ctx, *registered, *source, true).has_value()
                          : check_managed_path_guard(ctx.paths, ctx.desktop, *source, system_plan, *registered).has_value();
      if (admitted) sources.push_back(std::move(*source));
    }
    return sources;
  }());

  for (auto& op : operations) {
    // Planning records nothing before it has read every entry: the program's end stops it here.
    if (util::program_stopping()) return fail(AppError::cancelled());
    // The roots are checked once per entry, not once per path of it.
    const storage_location::RootCheckReuse roots;
    const bool archive = is_archive_op(op);
    const bool write_text = std::holds_alternative<records::WriteTextOp>(op);
    // A system plan is refused these operations even in a desktop context, so both conditions are
    // needed.
    if ((archive || write_text) && (!ctx.desktop || system_plan)) {
      return fail(AppError::denied(fmt::format(fmt::runtime(kDesktopOnlyText), operation_name(op))));
    }
    if (archive) {
      // These are the names as requested. The target is checked again in its resolved form by
      // check_archive_target_absent, since resolving can change the spelling.
      if (auto ok = check_archive_op_paths(operation_target(op)); !ok) return fail(std::move(ok.error()));
      if (auto ok = check_archive_op_paths(*operation_source(op)); !ok) return fail(std::move(ok.error()));
      if (!archive_ops || !archive_ops->stage) return fail(AppError::unsupported(std::string(kArchiveUnavailableText)));
    }
    std::optional<records::Fingerprint> source_fingerprint;
    if (const auto* text = std::get_if<records::WriteTextOp>(&op)) {
      // Text has no source file, so its fingerprint is built from the content; its byte count then
      // enters the total like the size of a copied file.
      source_fingerprint = records::Fingerprint{"file", text->content.size(),
                                                util::sha256_hex_of_reader_range(text->content)};
    }

    auto target = check_managed_path_guard(ctx.paths, ctx.desktop, operation_target(op), system_plan, *registered);
    if (!target) return fail(std::move(target.error()));

    std::optional<fs::path> source;
    if (auto requested = operation_source(op)) {
      // An empty list differs from no list: with an empty one, no copy can match and each is
      // refused.
      if (verified_copies) {
        if (!std::holds_alternative<records::CopyOp>(op)) return fail(AppError::denied(std::string(kLibraryCopyOnlyText)));
        bool verified = false;
        for (const auto& copy : *verified_copies) verified = verified || paths::path_components_equal(copy, *requested);
        // Three things must hold: the source is listed, it lies in the mods folder, and resolving
        // the target changed nothing. A target "/g/x" that came back as "/h/x" is refused.
        if (!verified || !under(ctx.paths.mods_dir(), fs::path(*requested)) ||
            !paths::path_components_equal(*target, fs::path(operation_target(op)))) {
          return fail(AppError::denied(std::string(kLibraryPathChangedText)));
        }
        auto unchanged = verify_plan_path_unchanged(ctx, *requested, true);
        if (!unchanged) return fail(std::move(unchanged.error()));
        source = std::move(*unchanged);
      } else {
        auto resolved = check_managed_path_guard(ctx.paths, ctx.desktop, *requested, system_plan, *registered);
        if (!resolved) return fail(std::move(resolved.error()));
        source = std::move(*resolved);
      }
    }

    std::optional<records::Fingerprint> before;
    if (archive) {
      // An archive target must be absent, so before stays empty and the impact below becomes
      // "add".
      if (auto ok = check_archive_target_absent(target->native()); !ok) return fail(std::move(ok.error()));
    } else {
      // An empty result is fine for a target and means that nothing is there yet; the same result
      // for a source is a not-found error further down.
      auto scanned = scan_source_tree(target->native(), false);
      if (!scanned) return fail(std::move(scanned.error()));
      before = std::move(*scanned);
    }

    if (source) {
      if (archive) {
        auto staged = archive_ops->stage(ctx, op, source->native(), target->native(), true);
        if (!staged) return fail(std::move(staged.error()));
        source_fingerprint = std::move(*staged);
      } else {
        auto scanned = scan_source_tree(source->native(), ctx.desktop && !system_plan);
        if (!scanned) return fail(std::move(scanned.error()));
        if (!*scanned) return fail(AppError::not_found(shown_path(source->native())));
        source_fingerprint = std::move(*scanned);
      }
      // The comparison uses resolved paths. Moving "/a" to "/a/b" would put a folder inside
      // itself, and the reverse would replace the folder that holds the source.
      if (contain_each_other(*source, *target)) return fail(AppError::conflict(std::string(kContainEachOtherText)));
    }

    // Must precede the folder-overwrite test, or mkdir on an existing folder would get that
    // message instead. A plain file at the target is refused here as well.
    if (std::holds_alternative<records::MkdirOp>(op) && before) {
      return fail(AppError::conflict(fmt::format(fmt::runtime(kDirExistsText), shown_path(target->native()))));
    }
    // A move may carry a whole folder as one entry; a copy must name single files.
    if (std::holds_alternative<records::CopyOp>(op) && source_fingerprint && source_fingerprint->kind != "file") {
      return fail(AppError::invalid(std::string(kFolderCopyText)));
    }
    if (before && before->kind == "dir") return fail(AppError::conflict(std::string(kFolderOverwriteText)));

    const bool is_move = std::holds_alternative<records::MoveOp>(op);
    // Moving a to b and then b to c is refused, as b is already in the set. Copy sources are not
    // entered, so two copies may read the same file.
    if (touched.conflicts(*target) || (is_move && touched.conflicts(*source))) {
      return fail(AppError::conflict(std::string(kPathRepeatText)));
    }
    touched.insert(*target);
    if (is_move) touched.insert(*source);
    targets.insert(*target);

    const std::uint64_t size = source_fingerprint ? source_fingerprint->size : 0;
    // Tested before adding, because unsigned addition would wrap. With total at max-10, a size of
    // 10 passes and 11 is refused.
    if (total > std::numeric_limits<std::uint64_t>::max() - size) {
      return fail(AppError::invalid(std::string(kTotalOverflowText)));
    }
    total += size;

    records::PlannedEntry entry;
    // The plan keeps the resolved paths in place of the requested ones. An operation with a src
    // field has source set, since operation_source uses the same member test. This must run before
    // op is moved into the entry.
    std::visit(
        [&](auto& variant) {
          if constexpr (requires { variant.src; }) variant.src = source->native();
          variant.dst = target->native();
        },
        op);
    // Reads before, so it has to stay above the move of before. A move onto an existing file
    // counts as "overwrite".
    entry.impact = before ? "overwrite" : (is_move ? "move" : "add");
    entry.operation = std::move(op);
    entry.before = std::move(before);
    entry.source = std::move(source_fingerprint);
    // Kept index for index with entries; an entry without a source gets an empty path to hold its
    // place.
    resolved_sources.push_back(source.value_or(fs::path()));
    entries.push_back(std::move(entry));
  }

  if (archive_ops && archive_ops->check_conflicts) {
    if (auto ok = archive_ops->check_conflicts(entries); !ok) return fail(std::move(ok.error()));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Needs the finished target set, since a later entry may write what an earlier one reads: copy
    // a to b, then c to a, passes the loop and fails here. The operation_source test is required
    // because an empty path would conflict with any non-empty set.
    if (operation_source(entries[i].operation) && targets.conflicts(resolved_sources[i])) {
      return fail(AppError::conflict(std::string(kSourceChangedByPlanText)));
    }
  }

  records::FilePlan plan;
  // Runs while entries is still filled; it is moved into the plan below.
  plan.requires_review = plan_requires_review(entries, ctx.paths);
  plan.id = util::new_prefixed_id(kTransactionIdPrefix);
  plan.summary = std::move(summary);
  plan.entries = std::move(entries);
  plan.total_bytes = total;
  plan.created_at = util::now_timestamp();
  return plan;
}

Result<records::FilePlan> validate_library_plan(const TransactionContext& ctx, std::vector<records::FileOp> operations,
                                                std::string summary, const PathList& verified_copies) {
  // With desktop off, the validator refuses write_text, compress and extract.
  return validate_file_plan(ctx.with_desktop(false), std::move(operations), std::move(summary), false, verified_copies);
}

Status insert_planned_transaction(db::Connection& conn, const records::FilePlan& plan, std::string_view kind) {
  // Rows start as 'planned', the status that approval and the review flag look for in their
  // UPDATE.
  auto inserted = conn.execute(
      "INSERT INTO file_transactions (id,kind,status,summary,plan_json,created_at) VALUES (?1,?2,'planned',?3,?4,?5)",
      {plan.id, kind, plan.summary, records::write_file_plan(plan), plan.created_at});
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

Result<records::FilePlan> create_generic_file_plan(const TransactionContext& ctx, std::vector<records::FileOp> operations,
                                                   std::string summary) {
  // Held from validation through the insert, so another holder of this lock cannot change state in
  // between.
  auto lock = storage_location::lock_global_state();
  auto plan = validate_file_plan(ctx, std::move(operations), std::move(summary), false, std::nullopt);
  if (!plan) return fail(std::move(plan.error()));
  std::string_view kind = kKindFiles;
  if (ctx.desktop) {
    bool agent_only = false;
    for (const auto& entry : plan->entries) {
      agent_only = agent_only || is_archive_op(entry.operation) ||
                   std::holds_alternative<records::WriteTextOp>(entry.operation);
    }
    // Archive and write_text entries settle the kind on their own, which saves the query for
    // registered roots. Other plans become local agent plans only when a path leaves those roots.
    if (!agent_only) {
      auto leaves = plan_leaves_managed_roots(ctx, plan->entries);
      if (!leaves) return fail(std::move(leaves.error()));
      agent_only = *leaves;
    }
    if (agent_only) kind = kKindLocalAgentFiles;
  }
  {
    auto guard = ctx.db.lock();
    if (auto ok = insert_planned_transaction(guard.conn(), *plan, kind); !ok) return fail(std::move(ok.error()));
  }
  return plan;
}

Result<records::FilePlan> load_plan_json(const TransactionContext& ctx, std::string_view plan_id) {
  auto guard = ctx.db.lock();
  // With desktop true, ?3 makes the condition hold for each kind. Otherwise a local agent plan
  // drops out and looks just like a missing one.
  auto text = guard->query_optional("SELECT plan_json FROM file_transactions WHERE id=?1 AND (kind != ?2 OR ?3)",
                                    {plan_id, kKindLocalAgentFiles, ctx.desktop},
                                    [](const db::Row& row) { return row.get<std::string>(0); });
  if (!text) return fail(std::move(text.error()));
  if (!*text) return fail(AppError::not_found(std::string(plan_id)));
  return records::read_file_plan(**text);
}

Result<records::FilePlan> set_plan_review_requirement(const TransactionContext& ctx, std::string_view plan_id) {
  auto lock = storage_location::lock_global_state();
  auto plan = load_plan_json(ctx, plan_id);
  if (!plan) return fail(std::move(plan.error()));
  plan->requires_review = true;
  auto guard = ctx.db.lock();
  // approve_file_plan does not take the global lock, so an approval can land between the load and
  // this UPDATE. The status test catches that, and zero changed rows become a conflict.
  auto changed = guard->execute("UPDATE file_transactions SET plan_json=?1 WHERE id=?2 AND status='planned'",
                                {records::write_file_plan(*plan), plan_id});
  if (!changed) return fail(std::move(changed.error()));
  if (*changed != 1) return fail(AppError::conflict(std::string(kReviewText)));
  return plan;
}

Status approve_file_plan(const TransactionContext& ctx, std::string_view plan_id) {
  auto guard = ctx.db.lock();
  // Test and change are one statement, so of two approvals one changes the row and the other gets
  // the conflict. A missing or hidden plan gives the same error.
  auto changed = guard->execute(
      "UPDATE file_transactions SET status='approved' WHERE id=?1 AND status='planned' AND (kind != ?2 OR ?3)",
      {plan_id, kKindLocalAgentFiles, ctx.desktop});
  if (!changed) return fail(std::move(changed.error()));
  if (*changed != 1) return fail(AppError::conflict(std::string(kApprovalText)));
  return {};
}

// Works on its own copy, so the caller's plan and the stored JSON keep their paths.
records::FilePlan strip_plan_verbatim_prefixes(records::FilePlan plan) {
  for (auto& entry : plan.entries) {
    rewrite_operation_paths(entry.operation,
                            [](const std::string& p) { return paths::validate_windows_path_text(std::string_view(p)); });
  }
  return plan;
}

}  // namespace vlm::transaction
