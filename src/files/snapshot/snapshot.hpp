// Snapshots of a game's registered folder: a full copy kept under "backups/snapshots" of the data
// root, planned as an internal file transaction (nothing is copied until the engine applies it),
// with its manifest and its rows; the listing of a game's committed snapshots; and the checks
// the restore shares. Creation holds the file-transaction lock for its whole run and the
// database lock only briefly; listing takes the database lock only. Reads and writes the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"
#include "records/snapshot_manifest.hpp"
#include "storage/db/connection.hpp"

namespace vlm::snapshot {

inline constexpr std::string_view kSnapshotIdPrefix = "snapshot";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kFilesFolderName = "files";

// One operation a snapshot or restore planner wants, with what validation must find for it.
struct SnapshotPlanItem {
  records::FileOp operation;
  std::optional<records::Fingerprint> expected_before;
  std::optional<records::Fingerprint> expected_source;
};

// Plans the snapshot of a game's folder and stores it as planned: the record and the plan.
Result<std::pair<records::SnapshotManifest, records::FilePlan>> create_game_snapshot(
    const transaction::TransactionContext& ctx, std::string_view game_id, std::string label);

// The game's snapshots whose transaction committed, newest first, each read from its manifest.
Result<std::vector<records::SnapshotManifest>> list_committed_snapshot_paths(const transaction::TransactionContext& ctx,
                                                                             std::string_view game_id);

// Validates the items' operations as an internal plan and requires each entry to be what its
// item expects.
Result<records::FilePlan> compare_snapshot_plan(const transaction::TransactionContext& ctx,
                                                const std::vector<SnapshotPlanItem>& items, std::string summary);

// The game's registered folder: absolute, apart from the data root, intact.
Result<std::filesystem::path> resolve_snapshot_root(const transaction::TransactionContext& ctx, std::string_view game_id);
// The registration still names `root`; the caller holds the connection inside its transaction.
Status check_snapshot_root_registered(db::Connection& conn, std::string_view game_id, const std::filesystem::path& root);

// A relative path accepted only in the exact form a restore would write it; the machine path
// below `base` on success.
Result<std::filesystem::path> snapshot_path_to_utf8(const std::filesystem::path& base, std::string_view relative);
// A path on the snapshot side lies in the data root's "backups" and resolves to itself.
Status check_snapshot_target_path(const transaction::TransactionContext& ctx, const std::filesystem::path& path);
// The manifest of a snapshot folder, checked against its registration.
Result<records::SnapshotManifest> read_snapshot_manifest(const transaction::TransactionContext& ctx,
                                                         const std::filesystem::path& folder, std::string_view game_id);

// The record with its two paths in display form.
records::SnapshotManifest strip_snapshot_verbatim_prefixes(records::SnapshotManifest record);

// The free space of the backups volume covers `bytes` with a margin; else the Invalid
// "磁盘空间不足：需要 {} 字节，可用 {} 字节".
Status check_backup_space(const transaction::TransactionContext& ctx, std::uint64_t bytes);

}  // namespace vlm::snapshot
