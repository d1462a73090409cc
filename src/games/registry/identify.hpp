// Identifying one folder without registering it, and the two database reads that discovery
// shares: the enabled adapters and the registered game of a folder.
#pragma once

#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "games/registry/candidate.hpp"
#include "records/adapter.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::games {

// Every enabled and validated adapter package, in slug order, each validated again; the first
// failure ends the list. The caller holds the database lock and releases it before disk work.
Result<std::vector<records::GameAdapter>> list_enabled_adapters(db::Connection& conn);

// When a game is registered at `root`, the candidate takes its id and name. The caller holds the
// database lock.
Status lookup_game_name_by_root(db::Connection& conn, std::string_view root, GameCandidate& candidate);

// The identification of a folder as the user walk would find it: the root check, the adapters
// (read under the database lock), the matching (without the lock), then the registered name
// (under the lock again). Reads the folder's markers.
Result<GameCandidate> identify_game_directory(const db::ManagerDb& db, std::string_view directory);

}  // namespace vlm::games
