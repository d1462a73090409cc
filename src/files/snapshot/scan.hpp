// The exact picture of a game folder that snapshots and their restore work from: the fingerprint
// of every regular file and of every empty folder by relative path, and the identity of every
// folder visited, so that a planner can prove at its end that none of them was swapped. Walks
// through the safe file layer and never follows a link. Reads the disk; blocking; the caller
// holds the file-transaction lock; takes no database lock.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "files/transaction/context.hpp"
#include "files/transaction/path_rules.hpp"
#include "records/snapshot_manifest.hpp"

namespace vlm::snapshot {

// Relative path text (components joined by "\") to fingerprint, in component order.
using TreeEntries = std::map<std::string, records::Fingerprint, records::PathTextLess>;

struct VisitedDirectory {
  std::filesystem::path path;
  platform::FileIdentity identity;
};

struct SnapshotScan {
  std::vector<VisitedDirectory> visited_directories;
  // A folder with content has no entry: its files and folders imply it.
  TreeEntries tree_entries;
};

// "生成快照计划时路径已变化: {}" naming the path.
AppError snapshot_path_changed_error(const std::filesystem::path& path);

// The identity of a folder that must still be a plain folder standing at its own canonical path.
Result<platform::FileIdentity> identify_directory(const transaction::TransactionContext& ctx,
                                                  const std::filesystem::path& dir);

// Walks `root` depth first. Nothing under a retained path is read; a link or special file under
// the root is refused, naming it. The program's end stops the walk at its next entry (Cancelled).
Result<SnapshotScan> scan_snapshot_tree(const transaction::TransactionContext& ctx, const std::filesystem::path& root,
                                        const transaction::PathList& retained);

// Every visited folder is still the same object.
Status check_snapshot_path_unchanged(const std::vector<VisitedDirectory>& visited,
                                     const transaction::TransactionContext& ctx);

// A regular file's fingerprint, refused when the file changes while it is hashed. The program's end
// stops the hash at its next chunk (Cancelled).
Result<records::Fingerprint> fingerprint_snapshot_file(const std::filesystem::path& path);
// The fingerprint of an empty folder: kind "dir", size 0, the digest of empty input.
records::Fingerprint directory_fingerprint();

}  // namespace vlm::snapshot
