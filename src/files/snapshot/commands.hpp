// The bodies of the front end's snapshot commands. Each runs on the blocking pool and answers
// compact JSON text with every path in display form.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"

namespace vlm::snapshot {

// [the snapshot record, its plan]
Result<std::string> snapshot_create(const transaction::TransactionContext& ctx, std::string_view game_id, std::string label);
// The committed snapshots of the game, newest first.
Result<std::string> list_snapshots(const transaction::TransactionContext& ctx, std::string_view game_id);
// The stored restore plan.
Result<std::string> restore_snapshot(const transaction::TransactionContext& ctx, std::string_view game_id,
                                     std::string_view snapshot_id);

}  // namespace vlm::snapshot
