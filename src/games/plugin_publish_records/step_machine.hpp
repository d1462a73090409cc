// How a remote step's result moves an adapter package publication: the one transition rule with
// its identity and consent checks, and the same rule stored in one immediate transaction for a
// record whose open outcome was learnt from the platform afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/plugin_publication.hpp"

namespace vlm::plugin_publish {

inline constexpr std::string_view kRemoteIdsNotPositiveText = "Remote IDs must be positive integers";
inline constexpr std::string_view kNoConsentText = "Publication requires consent for this exact preview digest";
inline constexpr std::string_view kOtherStepText = "Remote result is for a different step";
inline constexpr std::string_view kFileIdentityChangedText = "Remote file identity changed";
inline constexpr std::string_view kWorkIdentityChangedText = "Remote work identity changed";
inline constexpr std::string_view kIdsDoNotFitText = "Remote result IDs do not match the publication step";
inline constexpr std::string_view kCannotTransitionText = "Remote result cannot transition this publication";
inline constexpr std::string_view kNotReconcilableText = "Publication cannot be reconciled at this phase";
inline constexpr std::string_view kRecordChangedText = "发布记录已变更，请刷新后重新核对";

// Applies the result of `step` to the record in memory. False when the result was already applied
// (the record rests at the step's result phase); true when the record moved. Pure.
Result<bool> apply_remote_step_result(records::PluginPublicationRecord& record, records::PublicationStep step,
                                      std::optional<std::int64_t> file_id, std::optional<std::int64_t> work_id);

// The step a reconciliation settles for the record: completeUpload for unknown at
// completeUploadPending or intended at awaitingScan, publishWork for unknown at
// publishWorkPending; none for every other record and for one without a file id. Pure.
std::optional<records::PublicationStep> reconcilable_step(const records::PluginPublicationRecord& record);

// Stores what the platform proved for `as_read` (the record as the caller read it before asking
// the platform): under the database lock in one immediate transaction the record is loaded
// again and must equal `as_read` (else Conflict "发布记录已变更，请刷新后重新核对"), the step's
// result is applied with the record's file id and `work_id`, and a changed record is stamped and
// written with its event. After the commit, a publication of a draft that is now completed has
// its used-up agent drafts reclaimed (outside every lock). Returns the record as stored.
Result<records::PluginPublicationRecord> reconcile_publication_phase(const transaction::TransactionContext& ctx,
                                                                     const records::PluginPublicationRecord& as_read,
                                                                     std::optional<std::int64_t> work_id);

}  // namespace vlm::plugin_publish
