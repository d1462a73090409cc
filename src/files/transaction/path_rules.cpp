/*
 * Decides where a file plan may act and where displaced files are kept. check_managed_path_guard
 * applies its rules to the resolved path in a fixed order, and the first refusal decides the
 * message; verify_plan_path_unchanged runs that guard again on a stored path and also demands the
 * same path back. retained_path_for works out a place to keep a file without creating it.
 * collect_retained_paths gathers such places from the journals, and FolderIndex answers lookups
 * against a long list of folders.
 */
#include "files/transaction/path_rules.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/util/ascii_text.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/plan_ops.hpp"
#include "records/journal.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::transaction {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManagerAncestorText = "不能移动或覆盖管理器存储目录及其上级目录";
constexpr std::string_view kUnfinishedPayloadText = "未完成或隔离的载荷只能通过回收站工具移走，不能部署";
constexpr std::string_view kRetainedFolderText = "不能修改事务保留目录";
constexpr std::string_view kModsLibraryText =
    "通用文件计划不能使用 Mods 库内路径：{}。安装库中原包请在桌面 Agent 中用 list_mod_library 获取 artifactId，再用 "
    "match_mod_install 和 install_library_mod；提取包内文件时用 sourceKind=archive 映射实际成员名。";
constexpr std::string_view kManagerInternalText = "管理器内部路径不可由文件工具修改: {}";
constexpr std::string_view kGameRootText = "不能移动或覆盖已登记的游戏根目录";
constexpr std::string_view kPathChangedText = "计划路径的链接或父目录已改变: {}";
constexpr std::string_view kOriginText = "此文件事务只能由桌面 Agent 或本地用户操作";
constexpr std::string_view kNoAncestorText = "外部路径没有可用的父目录";
constexpr std::string_view kBackupsFolder = "backups";
// Final names of payloads that were not finished or were set aside.
constexpr std::string_view kUnfinishedSuffixes[] = {".part", ".rejected"};
// The data root's folders whose contents ordinary plans may change.
constexpr std::string_view kPlannableFolders[] = {"staging", "downloads", "plugins", "skills"};

// The prefix comes first, then the path; a path counts as under itself. Letter case matters here,
// unlike in overlaps_folded.
bool under(const fs::path& prefix, const fs::path& path) { return paths::path_starts_with_components_exact(prefix, path); }

// True when the paths are equal or either lies above the other, ignoring letter case: "/d/VLM"
// overlaps both "/d" and "/d/vlm/x".
bool overlaps_folded(const fs::path& a, const fs::path& b) {
  return paths::path_starts_with_components(a, b) || paths::path_starts_with_components(b, a);
}

std::size_t component_count(const fs::path& path) {
  std::size_t count = 0;
  // A trailing slash yields an empty last component, which is not counted: "/a/b" and "/a/b/" both
  // give 3, the root being one.
  for (const auto& c : path) count += c.empty() ? 0 : 1;
  return count;
}

}  // namespace

std::string shown_path(std::string_view path) {
  return paths::display_path(paths::validate_windows_path_text(fs::path(std::string(path))));
}

Result<PathList> list_registered_roots(const db::ManagerDb& db) {
  auto guard = db.lock();
  auto texts = guard->query_all("SELECT root_path FROM games UNION SELECT path FROM game_user_roots", {},
                                [](const db::Row& row) { return row.get<std::string>(0); });
  if (!texts) return fail(std::move(texts.error()));
  return PathList(texts->begin(), texts->end());
}

Result<fs::path> check_managed_path_guard(const storage_location::ManagedRoots& paths, bool desktop, std::string_view path,
                                          bool system_plan, const PathList& registered) {
  // Resolved first, since the rules below judge the place the path leads to and not the text that
  // was passed in.
  auto resolved = storage_location::check_registered_root_intact(paths, fs::path(std::string(path)), registered, desktop);
  if (!resolved) return fail(std::move(resolved.error()));
  if (system_plan) return resolved;
  const fs::path& data_root = paths.data_root;
  const fs::path& target = *resolved;

  // Exact paths in the data root are left to the later rules, which open some of its folders. With
  // the data root "/d/vlm", a desktop plan is refused "/d" and "/d/VLM/x" here.
  if (desktop && !under(data_root, target)) {
    // The same folders in another letter case, or a folder above them, are refused as well.
    const bool near_data = overlaps_folded(target, data_root);
    const bool near_credentials = paths.app_folder && overlaps_folded(target, *paths.app_folder);
    if (near_data || near_credentials) return fail(AppError::denied(std::string(kManagerAncestorText)));
  }
  if (under(paths.downloads_dir(), target) || under(paths.staging_dir(), target)) {
    // Only the last component is looked at: "a.zip.PART" is refused, "a.part.zip" is not.
    const std::string name = target.filename().native();
    for (const auto suffix : kUnfinishedSuffixes) {
      if (util::ends_with_ignoring_ascii_case(name, suffix)) {
        return fail(AppError::denied(std::string(kUnfinishedPayloadText)));
      }
    }
  }
  for (const auto& component : target) {
    if (paths::components_equal_ignore_ascii_case(component.native(), kRetainedFolderName)) {
      return fail(AppError::denied(std::string(kRetainedFolderText)));
    }
  }
  // Stands before the data-root rule so that library paths get the message that names the tools to
  // use instead.
  if (paths::path_starts_with_components(paths.mods_dir(), target)) {
    return fail(AppError::denied(fmt::format(fmt::runtime(kModsLibraryText), shown_path(target.native()))));
  }
  if (under(data_root, target)) {
    PathList plannable;
    for (const auto folder : kPlannableFolders) plannable.push_back(data_root / folder);
    // Strictly inside: "staging/a" in the data root passes, while "staging" itself and folders not
    // listed, such as "backups", are refused.
    if (!path_strictly_inside_any(plannable, target)) {
      return fail(AppError::denied(fmt::format(fmt::runtime(kManagerInternalText), shown_path(target.native()))));
    }
  }
  for (const auto& root : registered) {
    auto absolute = storage_location::absolute_registered_root(root);
    if (!absolute) continue;
    // The target is the prefix here: for the root "/g/a", both "/g/a" and "/g" are refused, and
    // "/g/a/x" passes.
    if (under(target, *absolute)) return fail(AppError::denied(std::string(kGameRootText)));
  }
  return resolved;
}

Result<fs::path> verify_plan_path_unchanged(const TransactionContext& ctx, std::string_view path, bool system_plan) {
  auto registered = list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  return verify_plan_path_unchanged(ctx, *registered, path, system_plan);
}

Result<fs::path> verify_plan_path_unchanged(const TransactionContext& ctx, const PathList& registered, std::string_view path,
                                            bool system_plan) {
  auto resolved = check_managed_path_guard(ctx.paths, ctx.desktop, path, system_plan, registered);
  if (!resolved) return fail(std::move(resolved.error()));
  // If "/g/a" has become a link to "/h" since planning, "/g/a/x" resolves to "/h/x" and is a
  // conflict. The guard's own refusals come before this one.
  if (paths::path_components_equal(*resolved, fs::path(std::string(path)))) return resolved;
  return fail(AppError::conflict(fmt::format(fmt::runtime(kPathChangedText), shown_path(path))));
}

Result<fs::path> resolve_agent_readable_path(const TransactionContext& ctx, std::string_view path) {
  auto registered = list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  return storage_location::check_registered_root_intact(ctx.paths, fs::path(std::string(path)), *registered, ctx.desktop);
}

Result<TransactionContext> check_transaction_origin(const TransactionContext& ctx, std::string_view kind) {
  // The kind alone sets the desktop flag of the returned context: a desktop caller acting on
  // another kind gets it switched off. The reverse, agent files without a desktop context, is
  // refused.
  const bool agent_files = kind == kKindLocalAgentFiles;
  if (agent_files && !ctx.desktop) return fail(AppError::denied(std::string(kOriginText)));
  // A transaction is re-checked under the rules it was planned under, whoever acts on it.
  return ctx.with_desktop(agent_files);
}

PathList retained_folders(const PathList& registered) {
  PathList out;
  for (const auto& root : registered) out.push_back(root / kRetainedFolderName);
  return out;
}

Result<PathList> collect_retained_paths(const TransactionContext& ctx) {
  auto registered = list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  PathList out = retained_folders(*registered);
  auto guard = ctx.db.lock();
  struct Row {
    std::string id;
    std::string journal;
  };
  // The rows are read out in full before the journals are, as read_journal_entries may query the
  // same connection.
  auto rows = guard->query_all("SELECT id,journal_json FROM file_transactions", {}, [](const db::Row& row) -> Result<Row> {
    auto id = row.get<std::string>(0);
    if (!id) return fail(std::move(id.error()));
    auto journal = row.get<std::string>(1);
    if (!journal) return fail(std::move(journal.error()));
    return Row{std::move(*id), std::move(*journal)};
  });
  if (!rows) return fail(std::move(rows.error()));
  for (const auto& row : *rows) {
    auto entries = read_journal_entries(guard.conn(), row.id, row.journal);
    // One unreadable journal fails the whole call, so the caller never gets a list that silently
    // lacks retained paths.
    if (!entries) return fail(std::move(entries.error()));
    for (const auto& entry : *entries) {
      out.emplace_back(entry.undo);
      if (entry.source_park) out.emplace_back(*entry.source_park);
      if (entry.overwrite_park) out.emplace_back(*entry.overwrite_park);
    }
  }
  return out;
}

Result<fs::path> retained_path_for(const TransactionContext& ctx, const PathList& registered, std::string_view path,
                                   std::string_view transaction_id, std::string_view name) {
  const fs::path target(std::string{path});
  // Index 0 is the data root and the registered roots follow; the choice after the loop rests on
  // this order.
  PathList roots{ctx.paths.data_root};
  roots.insert(roots.end(), registered.begin(), registered.end());
  std::optional<std::size_t> chosen;
  std::size_t chosen_depth = 0;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!under(roots[i], target)) continue;
    const std::size_t depth = component_count(roots[i]);
    // The deepest root wins; between equals, the later one in the list.
    if (!chosen || depth >= chosen_depth) {
      chosen = i;
      chosen_depth = depth;
    }
  }
  // With the registered roots "/g" and "/g/a", the path "/g/a/b" matches at depths 2 and 3, so it
  // is kept under "/g/a". The data root uses its backups folder in place of a retained one.
  if (chosen && *chosen == 0) return ctx.paths.data_root / kBackupsFolder / transaction_id / name;
  if (chosen) return roots[*chosen] / kRetainedFolderName / transaction_id / name;
  if (!ctx.desktop) return fail(AppError::path_escape(shown_path(path)));
  // Finds the nearest parent that exists as a folder: if only "/x" exists, "/x/y/f" is kept under
  // "/x". lstat does not follow links, so a parent that is itself a link is passed over.
  for (fs::path ancestor = target.parent_path(); !ancestor.empty(); ancestor = ancestor.parent_path()) {
    struct stat st {};
    if (::lstat(ancestor.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return ancestor / kRetainedFolderName / transaction_id / name;
    }
    // The parent of "/" is "/" itself, so without this break the walk would not end.
    if (ancestor == ancestor.parent_path()) break;
  }
  return fail(AppError::invalid(std::string(kNoAncestorText)));
}

bool path_inside_any(const PathList& folders, const fs::path& path) {
  for (const auto& folder : folders) {
    if (under(folder, path)) return true;
  }
  return false;
}

namespace {

// The non-empty components, as path_starts_with_components_exact compares them.
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& component : path) {
    if (!component.empty()) out.push_back(component.native());
  }
  return out;
}

}  // namespace

FolderIndex::FolderIndex(const PathList& folders) {
  for (const auto& folder : folders) folders_.insert(components_of(folder));
}

bool FolderIndex::covers(const fs::path& path) const {
  // A folder with no components contains every path. It is looked up separately, as the prefixes
  // in the loop have at least one component.
  if (folders_.contains(std::vector<std::string>{})) return true;
  std::vector<std::string> prefix;
  // Tries each prefix from the root down: with "/g/r" indexed, "/g/r/7" is found at the third
  // prefix, after "/" and "/g".
  for (auto& component : components_of(path)) {
    prefix.push_back(std::move(component));
    if (folders_.contains(prefix)) return true;
  }
  return false;
}

bool path_strictly_inside_any(const PathList& folders, const fs::path& path) {
  for (const auto& folder : folders) {
    if (under(folder, path) && !paths::path_components_equal(folder, path)) return true;
  }
  return false;
}

// With no registered roots a plan that has entries is refused, while a plan without entries
// passes.
bool plan_paths_within_roots(const std::vector<records::PlannedEntry>& entries, const PathList& registered,
                             const storage_location::ManagedRoots& paths) {
  const auto inside_roots = [&](const std::string& p) {
    for (const auto& root : registered) {
      if (under(root, fs::path(p))) return true;
    }
    return false;
  };
  for (const auto& entry : entries) {
    if (!inside_roots(operation_target(entry.operation))) return false;
    // A move takes its source away, so both ends must be inside the roots; a copy may read from
    // elsewhere, except from downloads and staging.
    if (const auto* move = std::get_if<records::MoveOp>(&entry.operation); move && !inside_roots(move->src)) return false;
    if (const auto* copy = std::get_if<records::CopyOp>(&entry.operation)) {
      const fs::path src(copy->src);
      if (under(paths.downloads_dir(), src) || under(paths.staging_dir(), src)) return false;
    }
  }
  return true;
}

}  // namespace vlm::transaction
