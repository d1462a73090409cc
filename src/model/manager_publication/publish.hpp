// Publishing a prepared manager publication once, reconciling one whose outcome stayed unknown,
// and the page of the account's own plug-ins: the bodies of the front end's commands, callable by
// the agent's publication tool as plain services. Each runs on the caller's thread, touches the
// network and manager.db, and holds no lock across a remote call.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "model/manager_publication/remote.hpp"
#include "records/publication.hpp"

namespace vlm::manager_publication {

inline constexpr std::string_view kPublishConfirmation = "PUBLISH_PLUGIN";
inline constexpr std::string_view kConfirmationMissingText = "发布管理器插件需要确认目标和文件原文";
inline constexpr std::string_view kOwnershipChangedText = "Marrowick插件归属或最新版本已更改，请重新预览";

// Denied "发布管理器插件需要确认目标和文件原文" unless `confirmation` is "PUBLISH_PLUGIN": the
// publication dialog's consent. The agent's tool has its approved preview instead.
Status check_publish_confirmation(std::string_view confirmation);

// Sends the record `id`, whose preview digest `digest` the user approved, to the platform at most
// once: approval, claim, source, credential and platform checks, `pending`, one publish call, and
// the outcome stored as completed, error (the call's refusal is then the error) or unknown (read
// back once within 10 s). Answers the record after the attempt; a record another run completed
// meanwhile is answered unchanged with nothing sent. `cancel` ends the work where it can; the
// front end's command passes a token that is never cancelled.
Result<records::PublicationRecord> publish_manager_publication(const ManagerPublicationContext& ctx, std::string_view id,
                                                               std::string_view digest, std::stop_token cancel);

// The same for the record the agent's approved preview carries (its id and preview digest).
Result<records::PublicationRecord> publish_approved_manager_publication(const ManagerPublicationContext& ctx,
                                                                        const records::PublicationRecord& approved,
                                                                        std::stop_token cancel);

enum class ReconcileOutcome : std::uint8_t { Verified, Unconfirmed };
// "verified" or "unconfirmed".
std::string_view reconcile_outcome_text(ReconcileOutcome outcome);

// Settles an `unknown` record from the platform's own listing and texts: completed only when the
// plug-in there carries exactly the sent texts and tags. A completed record is "verified", every
// other state "unconfirmed", both without a request.
Result<ReconcileOutcome> reconcile_manager_publication(const ManagerPublicationContext& ctx, std::string_view id,
                                                       std::stop_token cancel);

// One page of the account's own plug-ins: `limit` 1 to 100 (default 20; Invalid
// "每页可查询 1–100 个插件" before anything is opened), `offset` default 0.
Result<std::vector<records::PublishedPlugin>> list_my_manager_plugins(const ManagerPublicationContext& ctx,
                                                                      std::optional<std::uint32_t> limit,
                                                                      std::optional<std::uint32_t> offset,
                                                                      std::stop_token cancel);

}  // namespace vlm::manager_publication
