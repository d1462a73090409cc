#include "files/snapshot/snapshot.hpp"

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/platform/atomic_file.hpp"
#include "core/util/time.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"
#include "files/archive/catalog.hpp"
#include "files/snapshot/scan.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/plan_ops.hpp"
#include "files/transaction/queries.hpp"
#include "files/transaction/steps.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::snapshot {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootOverlapText = "快照根必须是绝对路径，且与管理器数据目录不能互相包含";
constexpr std::string_view kRootChangedText = "游戏登记目录已改变，请重新生成快照计划";
constexpr std::string_view kNotUtf8Text = "快照路径必须是有效的 UTF-8";
constexpr std::string_view kRewrittenText = "快照路径在恢复时会被改写: {}";
constexpr std::string_view kCountMismatchText = "快照计划与扫描结果不一致";
constexpr std::string_view kSummaryFormat = "创建快照: {}";
constexpr mode_t kManifestMode = 0644;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The non-empty components of a relative path text, "/" and "\" both separating.
std::vector<std::string_view> relative_components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_separator(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_separator(text[pos])) ++pos;
    if (pos > start) out.push_back(text.substr(start, pos - start));
  }
  return out;
}

std::uint64_t total_size_of(const TreeEntries& entries) {
  std::uint64_t total = 0;
  for (const auto& [path, fingerprint] : entries) total += fingerprint.size;
  return total;
}

bool same_path(const std::string& a, const std::string& b) { return paths::path_components_equal(fs::path(a), fs::path(b)); }

bool entry_matches(const records::PlannedEntry& entry, const SnapshotPlanItem& item) {
  if (entry.operation.index() != item.operation.index()) return false;
  const auto planned_source = transaction::operation_source(entry.operation);
  const auto wanted_source = transaction::operation_source(item.operation);
  if (planned_source.has_value() != wanted_source.has_value()) return false;
  if (planned_source && !same_path(*planned_source, *wanted_source)) return false;
  if (!same_path(transaction::operation_target(entry.operation), transaction::operation_target(item.operation)))
    return false;
  return entry.before == item.expected_before && entry.source == item.expected_source;
}

}  // namespace

Status check_backup_space(const transaction::TransactionContext& ctx, std::uint64_t bytes) {
  auto available = archive::available_disk_budget(ctx.paths.backups_dir().native());
  if (!available) return fail(std::move(available.error()));
  if (*available < bytes) return fail(archive::disk_space_error(bytes, *available));
  return {};
}

Result<fs::path> resolve_snapshot_root(const transaction::TransactionContext& ctx, std::string_view game_id) {
  std::string text;
  {
    auto guard = ctx.db.lock();
    auto root = transaction::game_root_path(guard.conn(), game_id);
    if (!root) return fail(std::move(root.error()));
    text = std::move(*root);
  }
  const fs::path root(text);
  const auto& data = ctx.paths.data_root;
  if (!root.is_absolute() || paths::path_starts_with_components(data, root) ||
      paths::path_starts_with_components(root, data)) {
    return fail(AppError::denied(std::string(kRootOverlapText)));
  }
  if (auto ok = storage_location::check_dir_not_relinked(ctx.paths, root); !ok) return fail(std::move(ok.error()));
  if (auto ok = transaction::verify_plan_path_unchanged(ctx, root.native(), true); !ok) return fail(std::move(ok.error()));
  return root;
}

Status check_snapshot_root_registered(db::Connection& conn, std::string_view game_id, const fs::path& root) {
  auto now = transaction::game_root_path(conn, game_id);
  if (!now) return fail(std::move(now.error()));
  if (!paths::path_components_equal(fs::path(*now), root)) return fail(AppError::conflict(std::string(kRootChangedText)));
  return {};
}

Result<fs::path> snapshot_path_to_utf8(const fs::path& base, std::string_view relative) {
  if (!util::is_valid_utf8(relative)) return fail(AppError::invalid(std::string(kNotUtf8Text)));
  auto normalised = paths::validate_relative_path_text(fs::path(), relative);
  if (!normalised) return fail(std::move(normalised.error()));
  std::vector<std::string> kept;
  for (const auto& c : *normalised) {
    if (!c.empty()) kept.push_back(c.native());
  }
  const auto given = relative_components(relative);
  if (!std::equal(kept.begin(), kept.end(), given.begin(), given.end())) {
    return fail(AppError::invalid(fmt::format(fmt::runtime(kRewrittenText), relative)));
  }
  fs::path out = base;
  for (const auto& c : kept) out /= c;
  return out;
}

Status check_snapshot_target_path(const transaction::TransactionContext& ctx, const fs::path& path) {
  if (!paths::path_starts_with_components_exact(ctx.paths.backups_dir(), path)) {
    return fail(AppError::path_escape(paths::display_path(path)));
  }
  if (auto ok = transaction::verify_plan_path_unchanged(ctx, path.native(), true); !ok) return fail(std::move(ok.error()));
  return {};
}

Result<records::SnapshotManifest> read_snapshot_manifest(const transaction::TransactionContext& ctx, const fs::path& folder,
                                                         std::string_view game_id) {
  if (auto ok = check_snapshot_target_path(ctx, folder / kManifestFileName); !ok) return fail(std::move(ok.error()));
  return transaction::check_snapshot_manifest(ctx, game_id, folder.native());
}

records::SnapshotManifest strip_snapshot_verbatim_prefixes(records::SnapshotManifest record) {
  record.root_path = paths::validate_windows_path_text(std::string_view(record.root_path));
  record.path = paths::validate_windows_path_text(std::string_view(record.path));
  return record;
}

Result<records::FilePlan> compare_snapshot_plan(const transaction::TransactionContext& ctx,
                                                const std::vector<SnapshotPlanItem>& items, std::string summary) {
  std::vector<records::FileOp> operations;
  operations.reserve(items.size());
  for (const auto& item : items) operations.push_back(item.operation);
  auto plan = transaction::validate_file_plan(ctx, std::move(operations), std::move(summary), true, std::nullopt);
  if (!plan) return fail(std::move(plan.error()));
  if (plan->entries.size() != items.size()) return fail(AppError::conflict(std::string(kCountMismatchText)));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!entry_matches(plan->entries[i], items[i])) {
      return fail(snapshot_path_changed_error(fs::path(transaction::operation_target(items[i].operation))));
    }
  }
  return plan;
}

Result<std::pair<records::SnapshotManifest, records::FilePlan>> create_game_snapshot(
    const transaction::TransactionContext& ctx, std::string_view game_id, std::string label) {
  auto lock = storage_location::lock_global_state();
  auto root = resolve_snapshot_root(ctx, game_id);
  if (!root) return fail(std::move(root.error()));
  auto retained = transaction::collect_retained_paths(ctx);
  if (!retained) return fail(std::move(retained.error()));
  auto scan = scan_snapshot_tree(ctx, *root, *retained);
  if (!scan) return fail(std::move(scan.error()));
  // Nothing limits how much a game folder holds: refuse before planning copies the backups
  // volume cannot take, rather than fail part-way through the apply.
  const std::uint64_t total = total_size_of(scan->tree_entries);
  if (auto ok = check_backup_space(ctx, total); !ok) return fail(std::move(ok.error()));

  const std::string id = util::new_prefixed_id(kSnapshotIdPrefix);
  const fs::path folder = ctx.paths.snapshots_dir() / id;
  const fs::path files = folder / kFilesFolderName;
  std::vector<SnapshotPlanItem> items;
  for (const auto& [relative, fingerprint] : scan->tree_entries) {
    auto target = snapshot_path_to_utf8(files, relative);
    if (!target) return fail(std::move(target.error()));
    if (fingerprint.kind == "dir") {
      items.push_back(SnapshotPlanItem{records::MkdirOp{target->native()}, std::nullopt, std::nullopt});
    } else {
      auto source = snapshot_path_to_utf8(*root, relative);
      if (!source) return fail(std::move(source.error()));
      items.push_back(SnapshotPlanItem{records::CopyOp{source->native(), target->native()}, std::nullopt, fingerprint});
    }
  }
  if (items.empty()) items.push_back(SnapshotPlanItem{records::MkdirOp{files.native()}, std::nullopt, std::nullopt});

  auto plan = compare_snapshot_plan(ctx, items, fmt::format(fmt::runtime(kSummaryFormat), label));
  if (!plan) return fail(std::move(plan.error()));
  if (auto ok = check_snapshot_path_unchanged(scan->visited_directories, ctx); !ok) return fail(std::move(ok.error()));

  records::SnapshotManifest record;
  record.id = id;
  record.game_id = std::string(game_id);
  record.label = std::move(label);
  record.root_path = root->native();
  record.path = folder.native();
  record.file_count = records::count_file_fingerprints(scan->tree_entries);
  record.total_size = total;
  record.created_at = util::now_timestamp();
  record.transaction_id = plan->id;
  record.files = std::move(scan->tree_entries);

  auto stored = ctx.db.transaction([&](db::Connection& conn) -> Status {
    if (auto ok = check_snapshot_root_registered(conn, game_id, *root); !ok) return ok;
    // The copies are renamed into this folder when the plan is applied: its name reaches the disk first.
    if (auto ok = transaction::ensure_folder_durable(folder.native()); !ok) return ok;
    if (auto ok = platform::replace_file(folder / kManifestFileName, records::write_snapshot_manifest(record),
                                         kManifestMode);
        !ok) {
      return ok;
    }
    if (auto ok = transaction::insert_planned_transaction(conn, *plan, transaction::kKindInternal); !ok) return ok;
    auto row = conn.execute(
        "INSERT INTO snapshots (id,game_id,label,root_path,path,file_count,total_size,kind,created_at) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,'manual',?8)",
        {record.id, record.game_id, record.label, paths::display_path(*root), paths::display_path(folder),
         static_cast<std::int64_t>(record.file_count), static_cast<std::int64_t>(record.total_size), record.created_at});
    if (!row) return fail(std::move(row.error()));
    auto link = conn.execute("INSERT INTO snapshot_transactions (snapshot_id,transaction_id) VALUES (?1,?2)",
                             {record.id, plan->id});
    if (!link) return fail(std::move(link.error()));
    return {};
  });
  if (!stored) return fail(std::move(stored.error()));
  return std::pair{std::move(record), std::move(*plan)};
}

Result<std::vector<records::SnapshotManifest>> list_committed_snapshot_paths(const transaction::TransactionContext& ctx,
                                                                             std::string_view game_id) {
  std::vector<std::string> folders;
  {
    auto guard = ctx.db.lock();
    auto read = transaction::committed_snapshot_paths(guard.conn(), game_id);
    if (!read) return fail(std::move(read.error()));
    folders = std::move(*read);
  }
  std::vector<records::SnapshotManifest> out;
  out.reserve(folders.size());
  for (const auto& folder : folders) {
    auto manifest = read_snapshot_manifest(ctx, fs::path(folder), game_id);
    if (!manifest) return fail(std::move(manifest.error()));
    out.push_back(std::move(*manifest));
  }
  return out;
}

}  // namespace vlm::snapshot
