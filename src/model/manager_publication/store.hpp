// The store of manager plug-in publications (table manager_publications): every read proves the
// row against its preview, its approval and its remote answer; every change is one immediate
// transaction that reloads the row, compares it with the caller's copy, changes it and reloads it
// again before COMMIT. Also the source re-checks that run against the package on disk before each
// step, the pending guard, and the start-up marking. Blocking; the database lock is held per
// operation and never across a remote call.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/publication.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::manager_publication {

inline constexpr std::string_view kRecordIdPrefix = "manager_publish_";
inline constexpr std::string_view kBadRecordIdText = "管理器插件发布记录 ID 无效";
inline constexpr std::string_view kRecordSubject = "管理器插件发布记录";
inline constexpr std::string_view kBadIdOrTagsText = "管理器插件 ID 或标签无效";
inline constexpr std::string_view kPixelCoverText = "这是旧版像素封面预览，请重新点击「发布插件」核对游戏封面";
inline constexpr std::string_view kNotResendableText = "此发布不能重复发送，请打开发布记录查看状态";
inline constexpr std::size_t kMaxRemoteJsonBytes = 524288;
inline constexpr std::size_t kRecordPageSize = 50;

// "manager_publish_" and the 32 hex digits of a new random UUID.
std::string new_manager_publication_id();

// The preview's digest after its checks: plug-in id and tags (Invalid "管理器插件 ID 或标签无效"),
// files named and hashed as they hold, the package loading with the preview's slug and version,
// the cover, the destination, and with a snapshot the version check (the changed-record Conflict
// otherwise; package and version errors pass through). The digest field itself is not hashed.
Result<std::string> compute_manager_publication_digest(const records::ManagerPublicationPreview& preview);

// One record, proven; the caller holds the database lock. Invalid "管理器插件发布记录 ID 无效",
// NotFound "管理器插件发布记录", the changed-record Conflict, or Db.
Result<records::PublicationRecord> load_manager_publication_record(db::Connection& conn, std::string_view id);
// The same under the database lock.
Result<records::PublicationRecord> read_manager_publication(const db::ManagerDb& db, std::string_view id);

// Up to 50 records, newest first, before the record `before` names (all when none). The first
// record that fails to load fails the page.
Result<std::vector<records::PublicationRecord>> list_manager_publication_records(const db::ManagerDb& db,
                                                                                 const std::optional<std::string>& before);

// Sets state "completed" (with `remote`), "unknown" or "error" on the record in hand, which must
// still be the stored one; answers the record as stored after. A completed draft publication then
// reclaims the finished agent drafts.
Result<records::PublicationRecord> update_manager_publication_state(const transaction::TransactionContext& ctx,
                                                                    const records::PublicationRecord& record,
                                                                    records::PublicationState state,
                                                                    const std::optional<records::PublishedPlugin>& remote);

// The common source re-check against the package as read now: the same source and slug, the
// snapshot's source hashes (or, without a snapshot, the same files), and with a listing the
// game-name tag among its tags. Touches no database.
Status recheck_manager_publication_source(const records::ManagerPublicationPreview& preview,
                                          const records::PublicationSource& found_source, std::string_view found_slug,
                                          const records::PublicationFiles& found_files);

// Re-reads the preview's source package and stores the preview as an `intended` record, or
// answers the newest record of the same digest that is not `error`.
Result<records::PublicationRecord> record_publication_for_source(const transaction::TransactionContext& ctx,
                                                                 const records::ManagerPublicationPreview& preview,
                                                                 std::stop_token cancel);

// Re-reads the record's source package and runs the source re-check. Writes nothing.
Status recheck_publication_for_source(const transaction::TransactionContext& ctx, const records::PublicationRecord& record);

// The approval entry: the record intended with the digest `digest` (else the changed-record
// Conflict), no pixel cover, the source read again and unchanged; then the approved digest stored
// (a record already approved is left as it is). Answers the record as stored.
Result<records::PublicationRecord> open_manager_publication_for_publish(const transaction::TransactionContext& ctx,
                                                                        std::string_view id, std::string_view digest);

// The pending step: source verified, credential binding unchanged, cancellation, then in one
// transaction the record unchanged, the conflict rules with the account's own plug-in `own`, and
// state `pending`. Answers the record as stored.
Result<records::PublicationRecord> begin_publication_for_source(const transaction::TransactionContext& ctx,
                                                                const records::PublicationRecord& record,
                                                                const credentials::SecretService& secrets,
                                                                const std::optional<records::PublishedPlugin>& own,
                                                                std::stop_token cancel);

// The record by id with its approved digest equal to `digest` (else the changed-record Conflict),
// in state intended or completed (else Conflict "此发布不能重复发送，请打开发布记录查看状态").
Result<records::PublicationRecord> load_approved_manager_publication(const db::ManagerDb& db, std::string_view id,
                                                                     std::string_view digest);

// Conflict "这是旧版像素封面预览，请重新点击「发布插件」核对游戏封面" for a listing with a pixel cover.
Status reject_pixel_cover_preview(const records::ManagerPublicationPreview& preview);

// The highest version of completed publications of this platform plug-in (its slug and id) that
// is above its reported version, or none.
Result<std::optional<std::string>> list_published_manager_versions(const db::ManagerDb& db,
                                                                   const records::PublishedPlugin& plugin);

// Every `pending` row becomes `unknown` with the current time. Called once at start-up.
Status mark_pending_manager_publications_unknown(const db::ManagerDb& db);

// Held while a publishing request is out: released armed (an error, a dropped task), it sets the
// record `unknown` where it is still `pending`; a failure to do so is logged as a warning naming
// the record (the start-up marking settles it later). Disarmed once the outcome is stored.
class PendingPublicationGuard {
 public:
  PendingPublicationGuard(db::ManagerDb db, std::string id) : db_(std::move(db)), id_(std::move(id)) {}
  PendingPublicationGuard(const PendingPublicationGuard&) = delete;
  PendingPublicationGuard& operator=(const PendingPublicationGuard&) = delete;
  ~PendingPublicationGuard();

  void disarm() { armed_ = false; }

 private:
  db::ManagerDb db_;
  std::string id_;
  bool armed_ = true;
};

}  // namespace vlm::manager_publication
