// Which places a file plan may touch, where a transaction retains what it moves aside, which
// retained places all transactions hold, and under which rules a stored transaction is applied or
// rolled back. Reads the file system (resolution, ancestors) and manager.db (registered roots,
// journals) under its lock per query; takes no other lock.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"

namespace vlm::transaction {

using PathList = std::vector<std::filesystem::path>;

inline constexpr std::string_view kRetainedFolderName = ".vlm-retained";

// The game roots and user roots of manager.db, duplicates removed, in the database's order.
Result<PathList> list_registered_roots(const db::ManagerDb& db);

// Resolves a plan path and refuses the program's own places (see the rules in the source).
// With `system_plan` only the resolution applies.
Result<std::filesystem::path> check_managed_path_guard(const storage_location::ManagedRoots& paths, bool desktop,
                                                       std::string_view path, bool system_plan, const PathList& registered);

// The guard again for a stored path, which must still resolve to itself; otherwise the Conflict
// "计划路径的链接或父目录已改变: {}".
Result<std::filesystem::path> verify_plan_path_unchanged(const TransactionContext& ctx, std::string_view path,
                                                         bool system_plan);

// The same with the registered roots already read (the engine reads them once per run).
Result<std::filesystem::path> verify_plan_path_unchanged(const TransactionContext& ctx, const PathList& registered,
                                                         std::string_view path, bool system_plan);

// The path a reading tool may open: resolution only, never the credential area.
Result<std::filesystem::path> resolve_agent_readable_path(const TransactionContext& ctx, std::string_view path);

// The context a stored transaction of `kind` is applied or rolled back under.
Result<TransactionContext> check_transaction_origin(const TransactionContext& ctx, std::string_view kind);

// The retained folders of the registered roots, then every undo and park path of every journal.
Result<PathList> collect_retained_paths(const TransactionContext& ctx);

// Where transaction `transaction_id` keeps `path` under `name` when it moves it aside.
Result<std::filesystem::path> retained_path_for(const TransactionContext& ctx, const PathList& registered,
                                                std::string_view path, std::string_view transaction_id,
                                                std::string_view name);

// For each registered root, in order, its ".vlm-retained" folder.
PathList retained_folders(const PathList& registered);

// One of the folders or inside one (exact names).
bool path_inside_any(const PathList& folders, const std::filesystem::path& path);

// The same question asked of many paths: the folders indexed by their components, so that each
// lookup costs the depth of the path rather than the number of folders (the retained paths grow
// with every transaction ever applied).
class FolderIndex {
 public:
  explicit FolderIndex(const PathList& folders);
  // One of the folders or inside one (exact names).
  bool covers(const std::filesystem::path& path) const;

 private:
  std::set<std::vector<std::string>> folders_;
};
// Inside one of the folders and not that folder itself (exact names).
bool path_strictly_inside_any(const PathList& folders, const std::filesystem::path& path);
// Every entry stays inside the registered roots and copies nothing out of the payload folders.
bool plan_paths_within_roots(const std::vector<records::PlannedEntry>& entries, const PathList& registered,
                             const storage_location::ManagedRoots& paths);

// The display text of a path: what messages and the front end show.
std::string shown_path(std::string_view path);

}  // namespace vlm::transaction
