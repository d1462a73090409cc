// Planning a game folder back into the state of one of its committed snapshots: entries the
// snapshot lacks are moved out to a backup folder of the data root, entries that are missing or
// differ are copied back from the snapshot's copies (each proved against its manifest first),
// and the difference is stored as a planned internal transaction. Holds the file-transaction
// lock for its whole run; reads the disk; writes only the planned row.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"

namespace vlm::snapshot {

inline constexpr std::string_view kRestoreIdPrefix = "snapshot-restore";

Result<records::FilePlan> plan_snapshot_restore(const transaction::TransactionContext& ctx, std::string_view game_id,
                                                std::string_view snapshot_id);

}  // namespace vlm::snapshot
