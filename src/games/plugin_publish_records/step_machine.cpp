/*
 * Decides whether a remote result may move a publication record and, for reconciliation, stores
 * the move. The in-memory rule checks ids, consent, step and identity before it looks at phase and
 * state, and it changes the record only after every check has passed. Reconciliation picks the
 * step from the record the caller read, reloads the stored one inside a transaction, runs the same
 * rule on it and writes the outcome through the store.
 */
#include "games/plugin_publish_records/step_machine.hpp"

#include <variant>

#include "core/util/time.hpp"
#include "games/adapter_packages/draft_removal.hpp"
#include "games/plugin_publish_records/step_phases.hpp"
#include "games/plugin_publish_records/store.hpp"

namespace vlm::plugin_publish {
namespace {

using records::PublicationPhase;
using records::PublicationState;
using records::PublicationStep;

bool ids_fit_step(const records::PluginPublicationRecord& record, PublicationStep step, std::optional<std::int64_t> file_id,
                  std::optional<std::int64_t> work_id) {
  // A work id must come with a publishWork result and with no other: present for another step or
  // absent for this one, the result is refused.
  if (work_id.has_value() != (step == PublicationStep::PublishWork)) return false;
  // createUpload is the step that brings the file id, so the result must carry it. Later steps may
  // omit it, but the record must already hold one.
  if (step == PublicationStep::CreateUpload) return file_id.has_value();
  return record.file_id.has_value();
}

}  // namespace

Result<bool> apply_remote_step_result(records::PluginPublicationRecord& record, PublicationStep step,
                                      std::optional<std::int64_t> file_id, std::optional<std::int64_t> work_id) {
  if ((file_id && *file_id <= 0) || (work_id && *work_id <= 0)) {
    return fail(AppError::invalid(std::string(kRemoteIdsNotPositiveText)));
  }
  // Consent is bound to the digest of the preview, so approval of a different preview does not
  // count.
  if (!record.approved_digest || *record.approved_digest != record.preview.digest) {
    return fail(AppError::denied(std::string(kNoConsentText)));
  }
  if (record.last_step != step) return fail(AppError::conflict(std::string(kOtherStepText)));
  // An id once recorded is never replaced. Because this runs before the repeat check below, a
  // second result with another file id is a conflict and not an already applied one.
  if (file_id && record.file_id && *file_id != *record.file_id) {
    return fail(AppError::conflict(std::string(kFileIdentityChangedText)));
  }
  if (work_id && record.work_id && *work_id != *record.work_id) {
    return fail(AppError::conflict(std::string(kWorkIdentityChangedText)));
  }
  if (!ids_fit_step(record, step, file_id, work_id)) return fail(AppError::invalid(std::string(kIdsDoNotFitText)));

  const StepPhases& phases = phases_of(step);
  // Makes a repeated result harmless: createUpload reported again with the same file id finds the
  // record at uploadCreated and intended, and leaves it untouched.
  if (record.phase == phases.result &&
      (record.state == PublicationState::Intended || record.state == PublicationState::Completed)) {
    return false;
  }
  // Unknown is accepted beside pending, so an outcome learnt late moves the record like a prompt
  // one. For example, completeUpload on an unknown record at completeUploadPending leads to
  // uploadReady and intended. A record in the error state is refused.
  const bool from_pending = record.phase == phases.pending &&
                            (record.state == PublicationState::Pending || record.state == PublicationState::Unknown);
  // awaitingScan is not in the phase table, so its way on to uploadReady needs this separate case.
  const bool late_scan_release = step == PublicationStep::CompleteUpload && record.phase == PublicationPhase::AwaitingScan &&
                                 record.state == PublicationState::Intended;
  if (!from_pending && !late_scan_release) return fail(AppError::conflict(std::string(kCannotTransitionText)));

  // A result without a file id keeps the one already recorded.
  if (file_id) record.file_id = file_id;
  if (work_id) record.work_id = work_id;
  record.phase = phases.result;
  // The id check above lets a work id through only for publishWork, so the completed state goes
  // together with the completed phase.
  record.state = work_id ? PublicationState::Completed : PublicationState::Intended;
  return true;
}

std::optional<PublicationStep> reconcilable_step(const records::PluginPublicationRecord& record) {
  // Without a file id there is no remote file to ask about, so an unknown createUpload has no step
  // to reconcile.
  if (!record.file_id) return std::nullopt;
  if (record.state == PublicationState::Unknown && record.phase == PublicationPhase::CompleteUploadPending) {
    return PublicationStep::CompleteUpload;
  }
  if (record.state == PublicationState::Intended && record.phase == PublicationPhase::AwaitingScan) {
    return PublicationStep::CompleteUpload;
  }
  if (record.state == PublicationState::Unknown && record.phase == PublicationPhase::PublishWorkPending) {
    return PublicationStep::PublishWork;
  }
  return std::nullopt;
}

Result<records::PluginPublicationRecord> reconcile_publication_phase(const transaction::TransactionContext& ctx,
                                                                     const records::PluginPublicationRecord& as_read,
                                                                     std::optional<std::int64_t> work_id) {
  const auto step = reconcilable_step(as_read);
  if (!step) return fail(AppError::conflict(std::string(kNotReconcilableText)));

  records::PluginPublicationRecord record;
  bool changed = false;
  {
    auto locked = ctx.db.lock();
    auto tx = db::begin_immediate_transaction(locked.conn());
    if (!tx) return fail(std::move(tx.error()));
    // Every early return below rolls the transaction back as it goes out of scope.
    auto current = load_plugin_publication_state(locked.conn(), as_read.id);
    if (!current) return fail(std::move(current.error()));
    // The platform's answer belongs to the record as the caller saw it. If the stored record has
    // changed since, that answer may no longer apply, and nothing is written.
    if (!(*current == as_read)) return fail(AppError::conflict(std::string(kRecordChangedText)));
    record = std::move(*current);
    // The record's own file id is passed back in, so the file identity check holds by
    // construction. The caller's work id must be present for publishWork and absent for
    // completeUpload.
    auto applied = apply_remote_step_result(record, *step, record.file_id, work_id);
    if (!applied) return fail(std::move(applied.error()));
    changed = *applied;
    if (changed) {
      record.updated_at = util::now_timestamp();
      if (auto stored = update_plugin_publication_state(locked.conn(), record); !stored) {
        return fail(std::move(stored.error()));
      }
    }
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  }
  // The block above has ended, so the database lock is released before drafts are reclaimed.
  // Settling completeUpload leaves the record intended and skips this.
  if (changed && record.state == PublicationState::Completed) {
    if (const auto* draft = std::get_if<records::DraftSource>(&record.preview.source)) {
      adapter_packages::reclaim_agent_plugin_drafts(ctx, draft->draft_id);
    }
  }
  return record;
}

}  // namespace vlm::plugin_publish
