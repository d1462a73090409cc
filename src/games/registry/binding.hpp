// Changing the identity of a registered game: binding an adapter package to it, registering a
// folder under an online identity the user confirmed, and renaming every game of a package whose
// declared game name changed. "automaticName" in the metadata keeps the name the system chose, so
// a name the user gave is never overwritten.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "games/registry/candidate.hpp"
#include "games/registry/game_record.hpp"
#include "records/adapter.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::games {

inline constexpr std::string_view kIdentityReplacesAdapterText = "Online identity cannot replace an adapter-confirmed game";
inline constexpr std::string_view kIdentityMetadataNotObjectText = "Existing game metadata must be an object";

struct AdapterBindingTarget {
  records::GameAdapter package;
  AdapterMatch match;
  // The identification as compact JSON text, for "lastIdentification".
  std::string identification_json;
};

// Checks the folder against the chosen package (which need not be the suggested one): it must be
// enabled and have a matched marker. Takes the database lock for the lookups only, then reads the
// folder without it.
Result<AdapterBindingTarget> apply_adapter_match(const db::ManagerDb& db, std::string_view directory, std::string_view slug);

// Writes the binding (and an explicit name) into the row of `existing`; an identical binding
// without a new name writes nothing. Returns the row as stored. The caller holds the lock.
Result<GameRecord> update_game_record(db::Connection& conn, GameRecord existing, const AdapterBindingTarget& target,
                                      const std::optional<std::string>& explicit_name);

// Every game bound to the package whose name is still its automatic name takes the package's
// game name. The caller holds the lock.
Status rename_game(db::Connection& conn, const records::GameAdapter& package);

// Registers or renames the folder under a confirmed online identity (never over an adapter
// binding). The caller holds the lock.
Result<GameRecord> register_identified_game(db::Connection& conn, std::string_view directory, std::string_view name,
                                            const nlohmann::json& identity);

}  // namespace vlm::games
