/*
 * Carries a plug-in publication through its stored states: a preview becomes an `intended` row,
 * gains an approved digest, turns `pending` ahead of the publishing request, and ends `completed`,
 * `unknown` or `error`. Records are loaded through one function that recomputes the digest and
 * refuses a row whose columns, approval, state and remote answer disagree; the recording,
 * approving, pending and outcome steps finish by loading the row through it, so a bad write fails
 * inside its own transaction. Steps that depend on the package hold the file-transaction lock
 * around the database transaction, in that order. The start-up marking and the pending guard are
 * plain updates without that proof.
 */
#include "model/manager_publication/store.hpp"

#include <algorithm>

#include "core/json/record.hpp"
#include "core/logging/logging.hpp"
#include "core/util/digest.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "games/adapter_packages/draft_removal.hpp"
#include "games/adapters/package.hpp"
#include "games/adapters/validate.hpp"
#include "model/manager_publication/checks.hpp"
#include "model/manager_publication/credential.hpp"
#include "games/plugin_publish/digest.hpp"
#include "games/plugin_publish/sources.hpp"
#include "model/texts/model_texts.hpp"
#include "records/plugin_publication.hpp"
#include "storage/mcp_presets/definitions.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::manager_publication {
namespace {

using records::PublicationState;

constexpr std::size_t kIdHexDigits = 32;

// The CAST to BLOB makes `length` count bytes rather than characters. With the limit of 524288 in
// ?2, an answer of exactly that size is returned and one a byte longer is not copied out of the
// database. NULL stays NULL, so a row without an answer remains distinct from one whose answer is
// too long.
constexpr std::string_view kSelectRecordSql =
    "SELECT preview_json,digest,slug,version,target_plugin_id,approved_digest,state,"
    "CASE WHEN remote_json IS NULL THEN NULL WHEN length(CAST(remote_json AS BLOB))>?2 THEN '' "
    "ELSE remote_json END,created_at,updated_at FROM manager_publications WHERE id=?1";
// Pages by rowid instead of an offset, so records added meanwhile do not shift the next page. An
// id in ?1 that names no row makes the inner SELECT NULL, the comparison is then never true, and
// the page comes back empty.
constexpr std::string_view kPageIdsSql =
    "SELECT id FROM manager_publications WHERE ?1 IS NULL OR rowid < (SELECT rowid FROM manager_publications "
    "WHERE id=?1) ORDER BY rowid DESC LIMIT ?2";
// Writes `remote_json` each time, so an outcome without an answer also replaces whatever answer
// the row held.
constexpr std::string_view kUpdateStateSql =
    "UPDATE manager_publications SET state=?2,remote_json=?3,updated_at=?4 WHERE id=?1";
// Rows in `error` are passed over, so a preview whose publication failed can be recorded again as
// a new row; any other state makes the existing row the answer.
constexpr std::string_view kSameDigestSql =
    "SELECT id FROM manager_publications WHERE digest=?1 AND state!='error' ORDER BY rowid DESC LIMIT 1";
// ?7 fills both timestamps, so a new row starts with equal times. Approval and remote answer start
// NULL, which the load accepts together only for `intended`.
constexpr std::string_view kInsertSql =
    "INSERT INTO manager_publications(id,preview_json,digest,slug,version,target_plugin_id,approved_digest,"
    "remote_json,state,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,NULL,NULL,'intended',?7,?7)";
constexpr std::string_view kApproveSql = "UPDATE manager_publications SET approved_digest=?2,updated_at=?3 WHERE id=?1";
constexpr std::string_view kPendingSql = "UPDATE manager_publications SET state='pending',updated_at=?2 WHERE id=?1";
// The remote id is matched inside the stored answer, not against `target_plugin_id`, which is NULL
// for a publication that created its plug-in. The ORDER BY is plain text order, so the reader must
// still compare versions itself.
constexpr std::string_view kPublishedVersionsSql =
    "SELECT DISTINCT version FROM manager_publications\n"
    "WHERE slug=?1 AND state='completed' AND json_extract(remote_json,'$.id')=?2 ORDER BY version";
constexpr std::string_view kMarkPendingUnknownSql =
    "UPDATE manager_publications SET state='unknown',updated_at=?1 WHERE state='pending'";
// The state condition turns this into a no-op when the outcome was already stored, so a late guard
// cannot overwrite `completed` or `error`.
constexpr std::string_view kGuardSql =
    "UPDATE manager_publications SET state='unknown',updated_at=?2 WHERE id=?1 AND state='pending'";
constexpr std::string_view kGuardLogTarget = "velmora_lib::manager_publication";

// The columns as stored, before anything is proven; they become a PublicationRecord only in
// load_manager_publication_record. An empty `approved_digest` means not approved yet, an empty
// `remote_json` no answer, and an empty `target_plugin_id` a preview that does not target a
// release of an existing plug-in.
struct StoredRow {
  std::string preview_json;
  std::string digest;
  std::string slug;
  std::string version;
  std::optional<std::int64_t> target_plugin_id;
  std::optional<std::string> approved_digest;
  std::string state;
  std::optional<std::string> remote_json;
  std::string created_at;
  std::string updated_at;
};

// The indexes follow the column order of kSelectRecordSql and must change with it. When several
// columns fail to read, the error of the leftmost is reported.
Result<StoredRow> read_row(const db::Row& row) {
  StoredRow out;
  auto preview = row.get<std::string>(0);
  auto digest = row.get<std::string>(1);
  auto slug = row.get<std::string>(2);
  auto version = row.get<std::string>(3);
  auto target = row.get<std::optional<std::int64_t>>(4);
  auto approved = row.get<std::optional<std::string>>(5);
  auto state = row.get<std::string>(6);
  auto remote = row.get<std::optional<std::string>>(7);
  auto created = row.get<std::string>(8);
  auto updated = row.get<std::string>(9);
  if (!preview) return fail(std::move(preview.error()));
  if (!digest) return fail(std::move(digest.error()));
  if (!slug) return fail(std::move(slug.error()));
  if (!version) return fail(std::move(version.error()));
  if (!target) return fail(std::move(target.error()));
  if (!approved) return fail(std::move(approved.error()));
  if (!state) return fail(std::move(state.error()));
  if (!remote) return fail(std::move(remote.error()));
  if (!created) return fail(std::move(created.error()));
  if (!updated) return fail(std::move(updated.error()));
  return StoredRow{std::move(*preview),  std::move(*digest), std::move(*slug),   std::move(*version), *target,
                   std::move(*approved), std::move(*state),  std::move(*remote), std::move(*created), std::move(*updated)};
}

Result<std::string> read_id(const db::Row& row) { return row.get<std::string>(0); }

// An id is accepted at 16 + 32 = 48 characters with lower-case hex digits only; the same digits in
// upper case are refused. The length test comes first, so `substr` never starts beyond the end of
// a short id.
Status check_record_id(std::string_view id) {
  const bool shaped = id.size() == kRecordIdPrefix.size() + kIdHexDigits && id.starts_with(kRecordIdPrefix) &&
                      std::ranges::all_of(id.substr(kRecordIdPrefix.size()),
                                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!shaped) return fail(AppError::invalid(std::string(kBadRecordIdText)));
  return {};
}

// Only a release names an existing plug-in; the empty result for any other target is stored as
// NULL and compared as such on load.
std::optional<std::int64_t> target_plugin_id(const records::ManagerPublicationPreview& preview) {
  if (const auto* release = std::get_if<records::ReleaseTarget>(&preview.target)) return release->plugin_id;
  return std::nullopt;
}

// Runs `step(source, slug, files)` on the package the preview's source names, with the
// file-transaction lock held while it runs.
template <class Step>
auto with_source_package(const transaction::TransactionContext& ctx, const records::PublicationSource& source, Step&& step) {
  // Both loaders take the same `step`, so one body serves drafts, found by id, and installed
  // adapters, found by slug. The result type is whatever the step returns, and a loader that fails
  // answers in that type too.
  return records::reach_publication_source(
      source, [&](const std::string& draft_id) { return plugin_publish::load_draft_for_publication(ctx, draft_id, step); },
      [&](const std::string& slug) { return plugin_publish::load_installed_adapter_for_publication(ctx, slug, step); });
}

// Guards against a lost update: the caller's copy was read earlier, outside this transaction, and
// any difference since then is a conflict. Call it inside an immediate transaction, whose write
// lock is taken at BEGIN, so that nothing can change the row between this comparison and the
// update after it.
Result<records::PublicationRecord> reload_same(db::Connection& conn, const records::PublicationRecord& expected) {
  auto stored = load_manager_publication_record(conn, expected.id);
  if (!stored) return fail(std::move(stored.error()));
  if (!(*stored == expected)) return fail(publication_changed_error());
  return stored;
}

}  // namespace

std::string new_manager_publication_id() {
  // The prefix's own underscore is the one the compact id puts after it.
  return util::new_compact_prefixed_id(kRecordIdPrefix.substr(0, kRecordIdPrefix.size() - 1));
}

// Works on the texts carried in the preview and never reads the package on disk; that comparison
// belongs to recheck_manager_publication_source. Since loading a record calls this again, a rule
// tightened here also makes stored records that break it unreadable.
Result<std::string> compute_manager_publication_digest(const records::ManagerPublicationPreview& preview) {
  // A preview without a target id skips the range test; 0 and negative ids are refused.
  if (const auto id = target_plugin_id(preview); id && (*id < 1 || *id > kMaxPlatformId)) {
    return fail(AppError::invalid(std::string(kBadIdOrTagsText)));
  }
  if (!valid_tag_list(preview.tags)) {
    return fail(AppError::invalid(std::string(kBadIdOrTagsText)));
  }
  // The position is part of the format: `files[0]` is the adapter file and `files[1]` the skill
  // file, and the parsing below relies on that order.
  if (!records::publication_file_holds(preview.files[0], adapters::kAdapterFileName) ||
      !records::publication_file_holds(preview.files[1], adapters::kSkillFileName)) {
    return fail(publication_changed_error());
  }
  auto package = adapters::load_adapter_package(preview.slug, preview.files[0].text, preview.files[1].text);
  if (!package) return fail(std::move(package.error()));
  // The cover URL is held to the package's own only when the listing carries no pixel cover; a
  // preview with pixels still gets its digest here and is turned away later by
  // reject_pixel_cover_preview.
  if (preview.listing && preview.listing->cover_png.empty() && preview.listing->cover_url != package->adapter.cover_url) {
    return fail(publication_changed_error());
  }
  if (package->adapter.version != preview.version) return fail(publication_changed_error());
  if (preview.destination != mcp_presets::kMarrowickMcpUrl) return fail(publication_changed_error());
  // Without a snapshot the first digest form applies, and only when listing, original version and
  // remote version are all absent. A preview that has one of them but no snapshot is a conflict
  // rather than being hashed in a form chosen by guesswork.
  if (!preview.snapshot) {
    if (preview.listing || preview.original_version || preview.remote_version) return fail(publication_changed_error());
    return plugin_publish::manager_publication_digest_v1(preview);
  }
  if (auto ok = check_manager_publication_version(*preview.snapshot, preview); !ok) return fail(std::move(ok.error()));
  return plugin_publish::manager_publication_digest_v2(preview);
}

// Three failures are kept apart: a malformed id is refused before any query, a missing row is
// NotFound, and a row that cannot be decoded or does not agree with itself is the changed-record
// Conflict. Parse errors are folded into that Conflict on purpose of the caller's handling, which
// sees one kind for a record it can no longer rely on.
Result<records::PublicationRecord> load_manager_publication_record(db::Connection& conn, std::string_view id) {
  if (auto ok = check_record_id(id); !ok) return fail(std::move(ok.error()));
  auto row = conn.query_optional(kSelectRecordSql, {std::string(id), static_cast<std::int64_t>(kMaxRemoteJsonBytes)},
                                 read_row);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::not_found(std::string(kRecordSubject)));
  StoredRow& stored = **row;

  auto preview = json::read_record<records::ManagerPublicationPreview>(stored.preview_json);
  if (!preview) return fail(publication_changed_error());
  auto state = records::read_publication_state(stored.state);
  if (!state) return fail(publication_changed_error());
  std::optional<records::PublishedPlugin> remote;
  if (stored.remote_json) {
    auto parsed = json::read_record<records::PublishedPlugin>(*stored.remote_json);
    if (!parsed) return fail(publication_changed_error());
    remote = std::move(*parsed);
  }
  // Recomputed from the preview's contents, because the digest field and the digest column could
  // both be altered together with the preview and still match each other.
  auto digest = compute_manager_publication_digest(*preview);
  if (!digest) return fail(std::move(digest.error()));

  // Approval may be missing only while `intended`, and when present must equal the digest; a
  // remote answer exists exactly when the state is `completed`. So a `pending` row with a NULL
  // approval is refused, as is an `error` row that carries an answer, while an `intended` row
  // passes both before and after approval.
  const bool agrees = *digest == preview->digest && stored.digest == preview->digest && stored.slug == preview->slug &&
                      stored.version == preview->version && stored.target_plugin_id == target_plugin_id(*preview) &&
                      (stored.approved_digest ? *stored.approved_digest == stored.digest
                                              : *state == PublicationState::Intended) &&
                      remote.has_value() == (*state == PublicationState::Completed) &&
                      (!remote || manager_publication_inputs_match(*remote, *preview));
  if (!agrees) return fail(publication_changed_error());

  return records::PublicationRecord{.id = std::string(id),
                                    .preview = std::move(*preview),
                                    .approved_digest = std::move(stored.approved_digest),
                                    .state = *state,
                                    .remote = std::move(remote),
                                    .created_at = std::move(stored.created_at),
                                    .updated_at = std::move(stored.updated_at)};
}

Result<records::PublicationRecord> read_manager_publication(const db::ManagerDb& db, std::string_view id) {
  auto locked = db.lock();
  return load_manager_publication_record(locked.conn(), id);
}

// With rowids 1 to 120 and no `before`, the first page holds 120 down to 71; passing the id of 71
// gives 70 down to 21, and passing that of 21 gives the last 20.
Result<std::vector<records::PublicationRecord>> list_manager_publication_records(const db::ManagerDb& db,
                                                                                 const std::optional<std::string>& before) {
  // One lock covers the id query and all the loads, so a listed row cannot disappear before it is
  // read.
  auto locked = db.lock();
  auto ids = locked->query_all(kPageIdsSql, {db::Value(before), static_cast<std::int64_t>(kRecordPageSize)}, read_id);
  if (!ids) return fail(std::move(ids.error()));
  std::vector<records::PublicationRecord> page;
  page.reserve(ids->size());
  for (const auto& id : *ids) {
    auto record = load_manager_publication_record(locked.conn(), id);
    if (!record) return fail(std::move(record.error()));
    page.push_back(std::move(*record));
  }
  return page;
}

// Does not check which state follows which; it relies on the reload for what a state requires.
// Setting `completed` without `remote`, or on a record never approved, is written and then refused
// by that reload, before the commit.
Result<records::PublicationRecord> update_manager_publication_state(const transaction::TransactionContext& ctx,
                                                                    const records::PublicationRecord& record,
                                                                    PublicationState state,
                                                                    const std::optional<records::PublishedPlugin>& remote) {
  auto stored = ctx.db.transaction(
      [&](db::Connection& conn) -> Result<records::PublicationRecord> {
        if (auto same = reload_same(conn, record); !same) return fail(std::move(same.error()));
        db::Value remote_json;
        if (remote) remote_json = json::write(*remote);
        if (auto ok = conn.execute(kUpdateStateSql,
                                   {record.id, std::string(records::state_text(state)), remote_json, util::now_timestamp()});
            !ok) {
          return fail(std::move(ok.error()));
        }
        return load_manager_publication_record(conn, record.id);
      },
      db::Transaction::Mode::Immediate);
  if (!stored) return stored;
  // Runs once the transaction has returned, so drafts are reclaimed only for a completion that was
  // stored. Nothing from the reclaim reaches the caller, who gets the completed record either way.
  // Installed-adapter sources have no draft to reclaim.
  if (stored->state == PublicationState::Completed) {
    if (const auto* draft = std::get_if<records::DraftSource>(&stored->preview.source)) {
      adapter_packages::reclaim_agent_plugin_drafts(ctx, draft->draft_id);
    }
  }
  return stored;
}

Status recheck_manager_publication_source(const records::ManagerPublicationPreview& preview,
                                          const records::PublicationSource& found_source, std::string_view found_slug,
                                          const records::PublicationFiles& found_files) {
  if (!(found_source == preview.source) || found_slug != preview.slug) return fail(publication_changed_error());
  // With a snapshot the package is compared by the hashes of its source files and `preview.files`
  // is not consulted; without one, the files found must equal those in the preview.
  if (const auto& snapshot = preview.snapshot) {
    if (found_files[0].sha256 != snapshot->source_sha256[0] || found_files[1].sha256 != snapshot->source_sha256[1]) {
      return fail(publication_changed_error());
    }
  } else if (!(found_files == preview.files)) {
    return fail(publication_changed_error());
  }
  // The game name comes from the adapter text just found, not from the preview. The label itself
  // is dropped: only whether one can be given for this listing matters.
  if (preview.listing) {
    auto adapter = records::read_game_adapter(found_files[0].text);
    if (!adapter) return fail(std::move(adapter.error()));
    auto label = agent::game_name_label_for_publication(*preview.listing, agent::adapter_game_name(*adapter));
    if (!label) return fail(std::move(label.error()));
  }
  return {};
}

// Recording the same preview twice gives one row: the second call finds the first by digest,
// inserts nothing and answers that record in its current state, which may already be past
// `intended`.
Result<records::PublicationRecord> record_publication_for_source(const transaction::TransactionContext& ctx,
                                                                 const records::ManagerPublicationPreview& preview,
                                                                 std::stop_token cancel) {
  auto step = [&](const records::PublicationSource& source, const std::string& slug,
                  const records::PublicationFiles& files) -> Result<records::PublicationRecord> {
    if (auto ok = recheck_manager_publication_source(preview, source, slug, files); !ok) return fail(std::move(ok.error()));
    // The last point where cancelling has an effect; once the transaction starts, it runs to its
    // end.
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    const std::string preview_json = json::write(preview);
    // Runs inside the step, so the package cannot change between the re-check and the commit.
    // Immediate mode puts the digest lookup and the insert under one write lock, so two callers
    // cannot both miss the row and insert it twice.
    return ctx.db.transaction(
        [&](db::Connection& conn) -> Result<records::PublicationRecord> {
          auto existing = conn.query_optional(kSameDigestSql, {preview.digest}, read_id);
          if (!existing) return fail(std::move(existing.error()));
          std::string id;
          if (*existing) {
            id = std::move(**existing);
          } else {
            id = new_manager_publication_id();
            if (auto ok = conn.execute(kInsertSql, {id, preview_json, preview.digest, preview.slug, preview.version,
                                                    db::Value(target_plugin_id(preview)), util::now_timestamp()});
                !ok) {
              return fail(std::move(ok.error()));
            }
          }
          // For a new row this also proves the preview handed in: one whose digest field differs
          // from the recomputed digest fails here.
          auto stored = load_manager_publication_record(conn, id);
          if (!stored) return stored;
          // An equal digest alone is not enough to reuse a row; the stored preview must be equal
          // as a whole.
          if (!(stored->preview == preview)) return fail(publication_changed_error());
          return stored;
        },
        db::Transaction::Mode::Immediate);
  };
  return with_source_package(ctx, preview.source, step);
}

// Uses the record as the caller holds it and does not compare it with the stored row.
Status recheck_publication_for_source(const transaction::TransactionContext& ctx, const records::PublicationRecord& record) {
  auto step = [&](const records::PublicationSource& source, const std::string& slug,
                  const records::PublicationFiles& files) -> Status {
    return recheck_manager_publication_source(record.preview, source, slug, files);
  };
  return with_source_package(ctx, record.preview.source, step);
}

Result<records::PublicationRecord> open_manager_publication_for_publish(const transaction::TransactionContext& ctx,
                                                                        std::string_view id, std::string_view digest) {
  // Read first without the file lock, because the record names the package to lock. The copy may
  // be outdated by the time the step runs, which is why the transaction compares it again.
  auto record = read_manager_publication(ctx.db, id);
  if (!record) return record;
  if (record->state != PublicationState::Intended || record->preview.digest != digest) {
    return fail(publication_changed_error());
  }
  if (auto ok = reject_pixel_cover_preview(record->preview); !ok) return fail(std::move(ok.error()));
  auto step = [&](const records::PublicationSource& source, const std::string& slug,
                  const records::PublicationFiles& files) -> Result<records::PublicationRecord> {
    if (auto ok = recheck_manager_publication_source(record->preview, source, slug, files); !ok) {
      return fail(std::move(ok.error()));
    }
    return ctx.db.transaction(
        [&](db::Connection& conn) -> Result<records::PublicationRecord> {
          if (auto same = reload_same(conn, *record); !same) return same;
          // Approving again changes nothing, not even `updated_at`; the load has already proven
          // that an existing approval equals the digest.
          if (!record->approved_digest) {
            if (auto ok = conn.execute(kApproveSql, {record->id, std::string(digest), util::now_timestamp()}); !ok) {
              return fail(std::move(ok.error()));
            }
          }
          return load_manager_publication_record(conn, record->id);
        },
        db::Transaction::Mode::Immediate);
  };
  return with_source_package(ctx, record->preview.source, step);
}

// The credential and cancellation checks come before the transaction, so a refusal there leaves
// the record as it was and no pending row has to be resolved.
Result<records::PublicationRecord> begin_publication_for_source(const transaction::TransactionContext& ctx,
                                                                const records::PublicationRecord& record,
                                                                const credentials::SecretService& secrets,
                                                                const std::optional<records::PublishedPlugin>& own,
                                                                std::stop_token cancel) {
  auto step = [&](const records::PublicationSource& source, const std::string& slug,
                  const records::PublicationFiles& files) -> Result<records::PublicationRecord> {
    if (auto ok = recheck_manager_publication_source(record.preview, source, slug, files); !ok) {
      return fail(std::move(ok.error()));
    }
    auto binding = credential_changed_error(record.preview);
    if (!binding) return fail(std::move(binding.error()));
    // Only the outcome counts here; the key text is dropped, and the session that sends the
    // request obtains its own.
    if (auto key = ensure_publication_credential_unchanged(*binding, secrets); !key) return fail(std::move(key.error()));
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    return ctx.db.transaction(
        [&](db::Connection& conn) -> Result<records::PublicationRecord> {
          if (auto same = reload_same(conn, record); !same) return same;
          // Shares the transaction with the update below, so the rows this check reads cannot
          // change before `pending` is written.
          if (auto ok = check_manager_publication_conflicts(conn, record, own); !ok) return fail(std::move(ok.error()));
          if (auto ok = conn.execute(kPendingSql, {record.id, util::now_timestamp()}); !ok) {
            return fail(std::move(ok.error()));
          }
          // Approval is not tested separately in this step: a record without it would now be
          // `pending` with a NULL approval, and this load refuses it.
          return load_manager_publication_record(conn, record.id);
        },
        db::Transaction::Mode::Immediate);
  };
  return with_source_package(ctx, record.preview.source, step);
}

Result<records::PublicationRecord> load_approved_manager_publication(const db::ManagerDb& db, std::string_view id,
                                                                     std::string_view digest) {
  auto record = read_manager_publication(db, id);
  if (!record) return record;
  if (!record->approved_digest || *record->approved_digest != digest) return fail(publication_changed_error());
  // `completed` is let through along with `intended`, so a caller must look at the state before
  // sending anything. `pending`, `unknown` and `error` are refused.
  if (record->state != PublicationState::Intended && record->state != PublicationState::Completed) {
    return fail(AppError::conflict(std::string(kNotResendableText)));
  }
  return record;
}

// A preview without a listing, or with an empty `cover_png`, passes.
Status reject_pixel_cover_preview(const records::ManagerPublicationPreview& preview) {
  if (preview.listing && !preview.listing->cover_png.empty()) return fail(AppError::conflict(std::string(kPixelCoverText)));
  return {};
}

// Answers a single version, not a list. With a reported 1.4.0 and stored 1.3.0, 1.5.0 and 1.6.0,
// the first is skipped, 1.5.0 becomes the floor and 1.6.0 replaces it. A stored version equal to
// the reported one does not count.
Result<std::optional<std::string>> list_published_manager_versions(const db::ManagerDb& db,
                                                                   const records::PublishedPlugin& plugin) {
  std::vector<std::string> versions;
  {
    // The inner block releases the database lock before the versions are compared.
    auto locked = db.lock();
    auto rows = locked->query_all(kPublishedVersionsSql, {plugin.slug, plugin.id}, read_id);
    if (!rows) return fail(std::move(rows.error()));
    versions = std::move(*rows);
  }
  std::optional<std::string> floor;
  for (const auto& version : versions) {
    // One malformed version fails the whole call, even where a valid higher one exists, since it
    // has no place in the order.
    if (auto ok = adapters::validate_adapter_version(version); !ok) return fail(std::move(ok.error()));
    if (download_tasks::compare_versions(version, plugin.version) != std::strong_ordering::greater) continue;
    if (!floor || download_tasks::compare_versions(version, *floor) == std::strong_ordering::greater) floor = version;
  }
  return floor;
}

// Takes no account of who set a row `pending`, so running it while a request is out would mark
// that live publication too.
Status mark_pending_manager_publications_unknown(const db::ManagerDb& db) {
  auto locked = db.lock();
  if (auto ok = locked->execute(kMarkPendingUnknownSql, {util::now_timestamp()}); !ok) return fail(std::move(ok.error()));
  return {};
}

// Once disarmed it returns without touching the database. Armed, it takes the database lock itself
// and may wait for it. It needs only the id, not a current copy of the record, because the update
// is conditional on `pending`.
PendingPublicationGuard::~PendingPublicationGuard() {
  if (!armed_) return;
  auto locked = db_.lock();
  // Torn down with nobody to report to, but a row left pending in silence would look like a
  // request still out: the warning names it, and the start-up marking turns it unknown.
  if (auto marked = locked->execute(kGuardSql, {id_, util::now_timestamp()}); !marked) {
    logging::log(logging::Level::Warn, kGuardLogTarget, "manager publication left pending: marking it unknown failed",
                 {{"id", id_}, {"error", marked.error().debug()}});
  }
}

}  // namespace vlm::manager_publication
