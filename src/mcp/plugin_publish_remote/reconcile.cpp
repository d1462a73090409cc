#include "mcp/plugin_publish_remote/reconcile.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "games/plugin_publish_records/step_machine.hpp"
#include "games/plugin_publish_records/store.hpp"
#include "mcp/plugin_publish_remote/transport.hpp"
#include "mcp/plugin_publish_remote/uncertain.hpp"
#include "mcp/plugin_publish_remote/upload_checks.hpp"
#include "records/maker_platform.hpp"

namespace vlm::plugin_publish {
namespace {

// One admitted read-only tool, its payload read as `T`; a payload of another form is the
// uncertain request error.
template <class T>
Result<T> ask_platform(PublicationTransport& transport, std::string_view tool, const nlohmann::json& arguments) {
  auto payload = invoke_publication_tool(transport, tool, arguments);
  if (!payload) return fail(uncertain_unless_cancelled(payload.error()));
  auto record = json::from_value<T>(*payload);
  if (!record) return fail(platform_request_uncertain_error());
  return std::move(*record);
}

}  // namespace

std::string_view reconcile_outcome_text(ReconcileOutcome outcome) {
  return outcome == ReconcileOutcome::Verified ? "verified" : "unconfirmed";
}

Result<ReconcileOutcome> reconcile_plugin_publication(const transaction::TransactionContext& ctx,
                                                      const credentials::SecretService& secrets, std::string_view id,
                                                      std::stop_token cancel) {
  auto record = load_plugin_publication_locked(ctx.db, id);
  if (!record) return fail(std::move(record.error()));
  const auto step = reconcilable_step(*record);
  if (!step) return ReconcileOutcome::Unconfirmed;
  const std::int64_t file_id = *record->file_id;
  const records::PublicPackage& package = record->preview.package;

  auto transport = open_platform_publication_session(secrets, cancel, kReconcileResponseLimit);
  if (!transport) return fail(std::move(transport.error()));

  auto status = ask_platform<records::UploadStatus>(*transport, "get_upload_status", {{"file_id", file_id}});
  if (!status) return fail(std::move(status.error()));
  if (auto ours = check_uploaded_file(*status, package, file_id); !ours) return fail(std::move(ours.error()));
  auto cleared = upload_cleared_for_publish(*status, package);
  if (!cleared) return fail(std::move(cleared.error()));
  if (!*cleared) return ReconcileOutcome::Unconfirmed;

  std::optional<std::int64_t> work_id;
  if (*step == records::PublicationStep::PublishWork) {
    const nlohmann::json arguments = {
        {"scope", "mine"}, {"status", "published"}, {"keyword", package.title}, {"limit", kOwnWorksPageLimit}};
    auto works = ask_platform<records::OwnWorks>(*transport, "list_works", arguments);
    if (!works) return fail(std::move(works.error()));
    work_id = match_published_work(works->items, file_id, package);
    if (!work_id) return ReconcileOutcome::Unconfirmed;
  }
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  auto stored = reconcile_publication_phase(ctx, *record, work_id);
  if (!stored) return fail(std::move(stored.error()));
  return ReconcileOutcome::Verified;
}

}  // namespace vlm::plugin_publish
