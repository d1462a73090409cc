// The store of adapter package publications: every read rebuilds the stored preview from its own
// recorded inputs and refuses a row that no longer agrees with itself, so that a tampered or
// half-written row is never acted on; every write appends one row to plugin_publication_events.
// Reads and writes manager.db; the lock each function takes (or expects) is named with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/plugin_publication.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::plugin_publish {

inline constexpr std::string_view kPublicationIdPrefix = "publish";
inline constexpr std::string_view kBadPublicationIdText = "Publication/provenance ID is invalid";
inline constexpr std::string_view kPublicationRecordSubject = "Publication record";
inline constexpr std::string_view kPreviewAlteredText =
    "Stored publication preview, destination, archive or digest was altered";
inline constexpr std::string_view kDigestDiffersText = "Stored publication digest differs";
inline constexpr std::string_view kInconsistentText =
    "Stored publication state, phase, consent or remote IDs are inconsistent";
inline constexpr std::size_t kPublicationPageSize = 100;

// `prefix`, "_" and exactly 32 characters of 0-9a-f; else Invalid "Publication/provenance ID is
// invalid". Pure.
Status check_prefixed_hex_id(std::string_view id, std::string_view prefix);

// The one combination table of phase, state, last step, remote ids and consent a stored record
// may hold; else Conflict "Stored publication state, phase, consent or remote IDs are
// inconsistent". Pure.
Status check_plugin_publication_consistency(const records::PluginPublicationRecord& record);

// Reads one record with every check, in this order: the id's form (before any query), the row
// (NotFound "Publication record"), the preview JSON, the preview rebuilt from its own inputs, the
// digest columns, the state texts, the combination table. The caller holds the database lock.
Result<records::PluginPublicationRecord> load_plugin_publication_state(db::Connection& conn, std::string_view id);

// Takes the database lock for one load_plugin_publication_state.
Result<records::PluginPublicationRecord> load_plugin_publication_locked(const db::ManagerDb& db, std::string_view id);

// Writes the record's consent, state, phase, step, ids and update time into its row, then appends
// its event. Checks nothing; the caller loaded the record in its own immediate transaction and
// holds the lock.
Status update_plugin_publication_state(db::Connection& conn, const records::PluginPublicationRecord& record);

// One row of plugin_publication_events copying the record's state, phase, step and ids, stamped
// with its update time. The caller holds the lock.
Status append_plugin_publication_event(db::Connection& conn, const records::PluginPublicationRecord& record);

// At most 100 records, newest first; with `before`, only those stored before that id (none when
// no row has it). Every record is loaded with all checks and the first failure ends the page.
// Takes the database lock for the whole page.
Result<std::vector<records::PluginPublicationRecord>> list_plugin_publication_records(
    const db::ManagerDb& db, const std::optional<std::string>& before);

}  // namespace vlm::plugin_publish
