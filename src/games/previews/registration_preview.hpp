// Registering a folder the user named as a new game, in two steps: the preview identifies the
// folder and matches an adapter under a new game id; after approval the execution repeats the
// whole computation with the same directory and id inside one immediate transaction, refuses any
// difference and inserts the row. Reads the folder and the database; writes one `games` row.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/previews/preview_records.hpp"
#include "games/registry/game_record.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::game_previews {

// A preview with the complete row the registration would insert.
struct RegistrationPlan {
  RegistrationPreview preview;
  games::GameRecord record;
};

// Checks the directory as a new game root (games::check_new_game_root, then the root intact
// under the manager's checks), identifies and matches it under `game_id`, then checks it again and
// compares its identity, so that a folder replaced meanwhile is refused. The caller holds the
// file-transaction lock and the database lock.
Result<RegistrationPlan> build_registration_preview(const storage_location::ManagedRoots& roots, db::Connection& conn,
                                                    std::string_view requested_directory, std::string_view game_id);

// A new game id and the preview of registering the directory, under the file-transaction lock
// and the database lock. Writes nothing.
Result<RegistrationPreview> preview_game_registration(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                      std::string_view directory);

// Registers the approved preview's directory under its game id when the preview rebuilt inside
// the immediate transaction equals it; returns the stored row.
Result<games::GameRecord> execute_game_registration(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                    const RegistrationPreview& approved);

}  // namespace vlm::game_previews
