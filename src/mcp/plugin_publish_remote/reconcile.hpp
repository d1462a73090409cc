// Settling one adapter package publication whose last remote step has no known outcome, or whose
// upload waits for the platform's safety scan, by asking the maker platform what happened. Only
// get_upload_status and list_works are called: no road sends a forward step again. Touches the
// network and manager.db; no lock is held while the platform is asked.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"

namespace vlm::credentials {
class SecretService;
}

namespace vlm::plugin_publish {

enum class ReconcileOutcome : std::uint8_t {
  Verified,     // the platform proved the open step and the record moved on
  Unconfirmed,  // nothing proved yet; the record is unchanged
};

// "verified" or "unconfirmed".
std::string_view reconcile_outcome_text(ReconcileOutcome outcome);

inline constexpr std::uint64_t kReconcileResponseLimit = 1048576;
inline constexpr std::int64_t kOwnWorksPageLimit = 20;

// A record without a file id or outside (unknown, completeUploadPending), (intended,
// awaitingScan), (unknown, publishWorkPending) is Unconfirmed without a request. Otherwise the
// upload's status must be the package's file (else the uncertain request error), ready and
// cleared by the scan (blocked: Denied "Marrowick安全扫描阻止此适配包发布"; not yet: Unconfirmed),
// and for the final step exactly one published work must carry it (else Unconfirmed); then the
// step's result is stored against the record as first read (Conflict
// "发布记录已变更，请刷新后重新核对" when another writer changed it meanwhile).
Result<ReconcileOutcome> reconcile_plugin_publication(const transaction::TransactionContext& ctx,
                                                      const credentials::SecretService& secrets, std::string_view id,
                                                      std::stop_token cancel);

}  // namespace vlm::plugin_publish
