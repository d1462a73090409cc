/*
 * Loads, checks and writes publication records in the manager database. Every load goes through
 * one function that takes an open connection: it rebuilds the preview from its stored parts,
 * compares digests, decodes the texts and tests the combination of state, phase, step and ids. The
 * locking load and the page listing take the database lock and then call it. Updates write the row
 * and append an event; they take a connection too, so that a caller can put them in its own
 * transaction.
 */
#include "games/plugin_publish_records/store.hpp"

#include <array>

#include "core/json/record.hpp"
#include "games/plugin_publish/listing.hpp"
#include "games/plugin_publish/preview.hpp"
#include "games/plugin_publish_records/step_phases.hpp"

namespace vlm::plugin_publish {
namespace {

using records::PublicationPhase;
using records::PublicationState;
using records::PublicationStep;

constexpr std::size_t kHexDigits = 32;

// The column order is a contract with read_row, which fetches by index from 0 to 9; a column added
// or moved here must change there as well.
constexpr std::string_view kSelectRowSql =
    "SELECT preview_json,approved_digest,state,phase,last_step,file_id,work_id,created_at,updated_at,digest "
    "FROM plugin_publications WHERE id=?1";
// The preview, its digest and the creation time are left out, so an update cannot alter what was
// approved.
constexpr std::string_view kUpdateSql =
    "UPDATE plugin_publications SET approved_digest=?2,state=?3,phase=?4,last_step=?5,file_id=?6,work_id=?7,"
    "updated_at=?8 WHERE id=?1";
constexpr std::string_view kInsertEventSql =
    "INSERT INTO plugin_publication_events(publication_id,state,phase,last_step,file_id,work_id,created_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7)";
// Pages run from the highest rowid down, 100 ids at a time. A null cursor starts at the top;
// otherwise the page holds rows below the cursor's row. An id that is not in the table makes the
// subquery null, so the page comes back empty.
constexpr std::string_view kPageIdsSql =
    "SELECT id FROM plugin_publications WHERE ?1 IS NULL OR rowid < (SELECT rowid FROM plugin_publications "
    "WHERE id=?1) ORDER BY rowid DESC LIMIT 100";

// A row as its column types give it, with state, phase and step still as text. Decoding waits
// until the preview and the digests have been checked.
struct StoredRow {
  std::string preview_json;
  std::optional<std::string> approved_digest;
  std::string state;
  std::string phase;
  std::optional<std::string> last_step;
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> work_id;
  std::string created_at;
  std::string updated_at;
  std::string digest;
};

Result<StoredRow> read_row(const db::Row& row) {
  auto preview_json = row.get<std::string>(0);
  auto approved = row.get<std::optional<std::string>>(1);
  auto state = row.get<std::string>(2);
  auto phase = row.get<std::string>(3);
  auto step = row.get<std::optional<std::string>>(4);
  auto file_id = row.get<std::optional<std::int64_t>>(5);
  auto work_id = row.get<std::optional<std::int64_t>>(6);
  auto created = row.get<std::string>(7);
  auto updated = row.get<std::string>(8);
  auto digest = row.get<std::string>(9);
  if (!preview_json) return fail(std::move(preview_json.error()));
  if (!approved) return fail(std::move(approved.error()));
  if (!state) return fail(std::move(state.error()));
  if (!phase) return fail(std::move(phase.error()));
  if (!step) return fail(std::move(step.error()));
  if (!file_id) return fail(std::move(file_id.error()));
  if (!work_id) return fail(std::move(work_id.error()));
  if (!created) return fail(std::move(created.error()));
  if (!updated) return fail(std::move(updated.error()));
  if (!digest) return fail(std::move(digest.error()));
  return StoredRow{std::move(*preview_json),
                   std::move(*approved),
                   std::move(*state),
                   std::move(*phase),
                   std::move(*step),
                   *file_id,
                   *work_id,
                   std::move(*created),
                   std::move(*updated),
                   std::move(*digest)};
}

// The preview built again from the stored source, slug, files and listing must be the stored one
// in every field: the package with its archive and destination, the source and the digest.
Status check_preview_rebuilds(const records::PublicationPreview& stored) {
  // The listing is taken from the stored package itself, so the rebuild uses only stored data. A
  // changed title, for instance, is caught when it no longer agrees with the stored archive or
  // digest.
  const auto& package = stored.package;
  const PackageListing listing{.title = package.title,
                               .summary = package.summary,
                               .description = package.description,
                               .tags = package.tags,
                               .game_ids = package.game_ids};
  auto rebuilt = build_plugin_publication(stored.source, package.slug, package.files, listing);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  if (!(rebuilt->preview == stored)) return fail(AppError::conflict(std::string(kPreviewAlteredText)));
  return {};
}

// The states a record can have while it rests at a step's pending phase: the request is out, its
// outcome is unknown, or it failed.
bool is_open_state(PublicationState state) {
  return state == PublicationState::Pending || state == PublicationState::Unknown || state == PublicationState::Error;
}

// The row of the combination table the record falls in, before the id and consent rules.
bool matches_a_row(const records::PluginPublicationRecord& r) {
  const bool has_file = r.file_id.has_value();
  const bool has_work = r.work_id.has_value();
  switch (r.phase) {
    // Prepared, awaitingScan and completed are handled one by one because each allows a single
    // state. The remaining phases come from the step table below.
    case PublicationPhase::Prepared: return r.state == PublicationState::Intended && !r.last_step && !has_file && !has_work;
    case PublicationPhase::AwaitingScan:
      return r.state == PublicationState::Intended && r.last_step == PublicationStep::CompleteUpload && has_file &&
             !has_work;
    case PublicationPhase::Completed:
      return r.state == PublicationState::Completed && r.last_step == PublicationStep::PublishWork && has_file && has_work;
    default: break;
  }
  // Only the completed phase may carry a work id, and every phase but prepared must name the step
  // that led to it.
  if (has_work || !r.last_step) return false;
  for (const auto& row : kStepPhases) {
    if (row.step != *r.last_step) continue;
    if (is_open_state(r.state)) {
      // Only the first step's request may be out before the platform named a file.
      const bool file_expected = row.step != PublicationStep::CreateUpload;
      // A pending putPart needs a file id, while a pending createUpload must not have one yet.
      return r.phase == row.pending && has_file == file_expected;
    }
    // An intended record rests at the result phase of its last step. For example, createUpload
    // with a file id fits uploadCreated but not uploadStarted, which belongs to startUpload.
    if (r.state == PublicationState::Intended) return has_file && r.phase == row.result;
    return false;
  }
  return false;
}

}  // namespace

Status check_prefixed_hex_id(std::string_view id, std::string_view prefix) {
  const auto bad = [] { return fail(AppError::invalid(std::string(kBadPublicationIdText))); };
  // Accepts the prefix, one underscore and 32 digits: a three-letter prefix needs an id of 3 + 1 +
  // 32 = 36 characters. The length is tested first, so the index into the id stays in range.
  if (id.size() != prefix.size() + 1 + kHexDigits || !id.starts_with(prefix) || id[prefix.size()] != '_') return bad();
  for (const char c : id.substr(prefix.size() + 1)) {
    // Only lower-case hex passes, so an id has a single spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return bad();
  }
  return {};
}

Status check_plugin_publication_consistency(const records::PluginPublicationRecord& r) {
  const auto inconsistent = [] { return fail(AppError::conflict(std::string(kInconsistentText))); };
  // This settles which ids are present; the lines after it test their values and the consent.
  if (!matches_a_row(r)) return inconsistent();
  if (r.file_id && *r.file_id <= 0) return inconsistent();
  if (r.work_id && *r.work_id <= 0) return inconsistent();
  // A prepared record may still wait for approval. Each later phase means a step was begun, which
  // needs an approved digest.
  if (r.phase != PublicationPhase::Prepared && !r.approved_digest) return inconsistent();
  return {};
}

Result<records::PluginPublicationRecord> load_plugin_publication_state(db::Connection& conn, std::string_view id) {
  // The id's form is tested before the query, so a malformed id gives an invalid-input error and
  // not a not-found one.
  if (auto ok = check_prefixed_hex_id(id, kPublicationIdPrefix); !ok) return fail(std::move(ok.error()));
  auto row = conn.query_optional(kSelectRowSql, {std::string(id)}, read_row);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::not_found(std::string(kPublicationRecordSubject)));
  StoredRow& stored = **row;

  auto preview = json::read_record<records::PublicationPreview>(stored.preview_json);
  if (!preview) return fail(std::move(preview.error()));
  if (auto rebuilt = check_preview_rebuilds(*preview); !rebuilt) return fail(std::move(rebuilt.error()));
  // The digest is stored both in its own column and inside the preview, and the two must agree. An
  // approved digest may be missing, but if present it must be for this same preview.
  if (stored.digest != preview->digest || (stored.approved_digest && *stored.approved_digest != preview->digest)) {
    return fail(AppError::conflict(std::string(kDigestDiffersText)));
  }

  records::PluginPublicationRecord record;
  auto state = records::read_publication_state(stored.state);
  if (!state) return fail(std::move(state.error()));
  auto phase = records::read_publication_phase(stored.phase);
  if (!phase) return fail(std::move(phase.error()));
  if (stored.last_step) {
    auto step = records::read_publication_step(*stored.last_step);
    if (!step) return fail(std::move(step.error()));
    record.last_step = *step;
  }
  record.id = std::string(id);
  record.preview = std::move(*preview);
  record.approved_digest = std::move(stored.approved_digest);
  record.state = *state;
  record.phase = *phase;
  record.file_id = stored.file_id;
  record.work_id = stored.work_id;
  record.created_at = std::move(stored.created_at);
  record.updated_at = std::move(stored.updated_at);
  // Runs last, on the decoded record, so a row whose texts are each valid but do not fit together
  // is still refused.
  if (auto ok = check_plugin_publication_consistency(record); !ok) return fail(std::move(ok.error()));
  return record;
}

Result<records::PluginPublicationRecord> load_plugin_publication_locked(const db::ManagerDb& db, std::string_view id) {
  // Takes the database lock itself; code that already holds it calls the connection variant
  // instead.
  auto locked = db.lock();
  return load_plugin_publication_state(locked.conn(), id);
}

Status update_plugin_publication_state(db::Connection& conn, const records::PluginPublicationRecord& r) {
  const db::Value step = r.last_step ? db::Value(records::step_text(*r.last_step)) : db::Value();
  // The caller must pass a consistent record, since the combination is not tested here and a bad
  // one would be refused at its next load. Row and event are two statements, so they need the
  // caller's transaction to stand or fall together.
  auto updated = conn.execute(kUpdateSql, {r.id, r.approved_digest, records::state_text(r.state),
                                           records::phase_text(r.phase), step, r.file_id, r.work_id, r.updated_at});
  if (!updated) return fail(std::move(updated.error()));
  return append_plugin_publication_event(conn, r);
}

Status append_plugin_publication_event(db::Connection& conn, const records::PluginPublicationRecord& r) {
  const db::Value step = r.last_step ? db::Value(records::step_text(*r.last_step)) : db::Value();
  // The event's creation time is the record's update time, so the caller must stamp the record
  // before storing it.
  auto inserted = conn.execute(kInsertEventSql, {r.id, records::state_text(r.state), records::phase_text(r.phase), step,
                                                 r.file_id, r.work_id, r.updated_at});
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

Result<std::vector<records::PluginPublicationRecord>> list_plugin_publication_records(
    const db::ManagerDb& db, const std::optional<std::string>& before) {
  auto locked = db.lock();
  // The ids are gathered before any record is loaded, and the lock is held throughout, so the page
  // is read under one hold of it.
  auto ids = locked->query_all(kPageIdsSql, {before}, [](const db::Row& row) { return row.get<std::string>(0); });
  if (!ids) return fail(std::move(ids.error()));
  std::vector<records::PluginPublicationRecord> page;
  page.reserve(ids->size());
  for (const auto& id : *ids) {
    auto record = load_plugin_publication_state(locked.conn(), id);
    // One record that fails its checks fails the whole page, unlike the start-up run, which passes
    // over such a record.
    if (!record) return fail(std::move(record.error()));
    page.push_back(std::move(*record));
  }
  return page;
}

}  // namespace vlm::plugin_publish
