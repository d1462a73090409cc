#include "model/manager_publication/publish.hpp"

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/logging/guarded.hpp"
#include "model/manager_publication/checks.hpp"
#include "model/manager_publication/credential.hpp"
#include "model/manager_publication/own_plugins.hpp"
#include "model/manager_publication/store.hpp"

namespace vlm::manager_publication {
namespace {

using records::PublicationState;

constexpr auto kReadBackLimit = std::chrono::seconds(10);
constexpr std::uint32_t kScanPages = 5;

bool is_stated_refusal(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::NotFound:
    case ErrorKind::Invalid:
    case ErrorKind::Denied:
    case ErrorKind::Conflict: return true;
    default: return false;
  }
}

// The platform must hold exactly what the preview last saw of the plug-in: none for a first
// publication, the target at its remote version and release for a new release.
Status check_remote_state(const records::ManagerPublicationPreview& preview,
                          const std::optional<records::PublishedPlugin>& own) {
  const auto changed = [] { return fail(AppError::conflict(std::string(kOwnershipChangedText))); };
  const auto* release = std::get_if<records::ReleaseTarget>(&preview.target);
  if (!release) return own ? changed() : Status{};
  if (!own || own->id != release->plugin_id || preview.remote_version != own->version) return changed();
  if (!preview.snapshot || preview.snapshot->remote_release_id != own->release_id) return changed();
  return {};
}

nlohmann::json publish_arguments(const records::ManagerPublicationPreview& preview) {
  nlohmann::json arguments = {{"adapter", preview.files[0].text}, {"skill", preview.files[1].text}, {"tags", preview.tags}};
  if (const auto* release = std::get_if<records::ReleaseTarget>(&preview.target)) {
    arguments["plugin_id"] = release->plugin_id;
  }
  return arguments;
}

// The read-back after an uncertain publish, bounded by 10 s: the session's call in flight is
// stopped at the limit, and whatever it stored by then is kept.
std::optional<records::PublicationRecord> read_back_within_limit(ManagerPluginRemote& remote,
                                                                 const records::PublicationRecord& record,
                                                                 const ManagerPublicationContext& ctx,
                                                                 std::stop_token cancel) {
  std::stop_source limit;
  std::stop_callback follow(cancel, [&limit] { limit.request_stop(); });
  std::promise<std::optional<records::PublicationRecord>> done;
  auto answer = done.get_future();
  auto worker = threads::start_thread("publish read-back", [&] {
    // A read-back that fails, or ends abnormally, confirms nothing.
    auto found = run_guarded("publish read-back",
                             [&] { return fetch_own_plugin_texts(remote, record, ctx, limit.get_token()); });
    done.set_value(found ? std::move(*found) : std::nullopt);
  });
  if (answer.wait_for(kReadBackLimit) != std::future_status::ready) limit.request_stop();
  worker.join();
  return answer.get();
}

struct ScanCandidate {
  records::PublishedPlugin plugin;
  std::uint32_t offset = 0;
};

// Older records without a snapshot: one candidate among at most five full pages, its texts, and
// the same plug-in found again at its page.
Result<ReconcileOutcome> reconcile_by_scan(const ManagerPublicationContext& ctx, const records::PublicationRecord& record,
                                           std::stop_token cancel) {
  auto remote = ctx.connect_remote(ctx.secrets(), cancel);
  if (!remote) return fail(std::move(remote.error()));
  const auto* release = std::get_if<records::ReleaseTarget>(&record.preview.target);
  std::optional<ScanCandidate> candidate;
  std::set<std::int64_t> seen;
  bool complete = false;
  for (std::uint32_t page_number = 0; page_number < kScanPages; ++page_number) {
    const std::uint32_t offset = page_number * kOwnPluginPageSize;
    auto page = request_own_plugin_page(**remote, kOwnPluginPageSize, offset, cancel);
    if (!page) return fail(std::move(page.error()));
    for (const auto& plugin : *page) {
      if (!seen.insert(plugin.id).second) return ReconcileOutcome::Unconfirmed;
      const bool is_candidate = release ? plugin.id == release->plugin_id : plugin.slug == record.preview.slug;
      if (!is_candidate) continue;
      if (candidate || !remote_matches_manager_publication(plugin, record)) return ReconcileOutcome::Unconfirmed;
      candidate = ScanCandidate{plugin, offset};
    }
    if (page->size() < kOwnPluginPageSize) {
      complete = true;
      break;
    }
  }
  if (!candidate || !complete) return ReconcileOutcome::Unconfirmed;

  auto texts = request_own_plugin_texts(**remote, candidate->plugin.id, cancel);
  if (!texts) return fail(std::move(texts.error()));
  if (texts->adapter != record.preview.files[0].text || texts->skill != record.preview.files[1].text ||
      !same_tag_set(texts->tags, record.preview.tags)) {
    return ReconcileOutcome::Unconfirmed;
  }
  auto again = request_own_plugin_page(**remote, kOwnPluginPageSize, candidate->offset, cancel);
  if (!again) return fail(std::move(again.error()));
  const records::PublishedPlugin* same = nullptr;
  for (const auto& plugin : *again) {
    if (plugin.id == candidate->plugin.id) {
      same = &plugin;
      break;
    }
  }
  if (!same || same->release_id != candidate->plugin.release_id || !remote_matches_manager_publication(*same, record)) {
    return ReconcileOutcome::Unconfirmed;
  }
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  auto updated = update_manager_publication_state(ctx.tx, record, PublicationState::Completed, *same);
  if (!updated) return fail(std::move(updated.error()));
  return ReconcileOutcome::Verified;
}

}  // namespace

Status check_publish_confirmation(std::string_view confirmation) {
  if (confirmation != kPublishConfirmation) return fail(AppError::denied(std::string(kConfirmationMissingText)));
  return {};
}

Result<records::PublicationRecord> publish_manager_publication(const ManagerPublicationContext& ctx, std::string_view id,
                                                               std::string_view digest, std::stop_token cancel) {
  if (auto approved = open_manager_publication_for_publish(ctx.tx, id, digest); !approved) {
    return fail(std::move(approved.error()));
  }
  auto claimed = load_approved_manager_publication(ctx.tx.db, id, digest);
  if (!claimed) return claimed;
  // Another run completed it since the approval: nothing is sent again.
  if (claimed->state == PublicationState::Completed) return claimed;
  const records::ManagerPublicationPreview& preview = claimed->preview;
  if (auto ok = reject_pixel_cover_preview(preview); !ok) return fail(std::move(ok.error()));
  auto binding = credential_changed_error(preview);
  if (!binding) return fail(std::move(binding.error()));
  if (auto ok = recheck_publication_for_source(ctx.tx, *claimed); !ok) return fail(std::move(ok.error()));

  auto remote = open_verified_publication_session(ctx, *binding, cancel);
  if (!remote) return fail(std::move(remote.error()));
  if (auto key = ensure_publication_credential_unchanged(*binding, ctx.secrets()); !key) {
    return fail(std::move(key.error()));
  }

  auto own = find_own_manager_plugin_by_slug(**remote, preview.slug, cancel);
  if (!own) return fail(std::move(own.error()));
  if (auto ok = check_remote_state(preview, *own); !ok) return fail(std::move(ok.error()));

  if (cancel.stop_requested()) return fail(AppError::cancelled());
  const bool release = std::holds_alternative<records::ReleaseTarget>(preview.target);
  const std::string_view tool = release ? kPublishReleaseTool : kPublishPluginTool;
  const nlohmann::json arguments = publish_arguments(preview);

  auto pending = begin_publication_for_source(ctx.tx, *claimed, ctx.secrets(), *own, cancel);
  if (!pending) return fail(std::move(pending.error()));
  PendingPublicationGuard guard(ctx.tx.db, pending->id);

  auto sent = (*remote)->run_manager_plugin_tool(tool, arguments, cancel);

  PublicationState outcome = PublicationState::Unknown;
  std::optional<records::PublishedPlugin> plugin;
  if (sent) {
    auto receipt = json::record_from_value<records::Receipt>(*sent);
    if (receipt && manager_publication_inputs_match(receipt->plugin, preview)) {
      outcome = PublicationState::Completed;
      plugin = std::move(receipt->plugin);
    }
  } else if (is_stated_refusal(sent.error())) {
    outcome = PublicationState::Error;
  }
  auto stored = update_manager_publication_state(ctx.tx, *pending, outcome, plugin);
  if (!stored) return fail(std::move(stored.error()));
  guard.disarm();
  if (outcome == PublicationState::Error) return fail(std::move(sent.error()));

  if (outcome == PublicationState::Unknown && !cancel.stop_requested()) {
    if (auto confirmed = read_back_within_limit(**remote, *stored, ctx, cancel)) return std::move(*confirmed);
  }
  return stored;
}

Result<records::PublicationRecord> publish_approved_manager_publication(const ManagerPublicationContext& ctx,
                                                                        const records::PublicationRecord& approved,
                                                                        std::stop_token cancel) {
  return publish_manager_publication(ctx, approved.id, approved.preview.digest, cancel);
}

std::string_view reconcile_outcome_text(ReconcileOutcome outcome) {
  return outcome == ReconcileOutcome::Verified ? "verified" : "unconfirmed";
}

Result<ReconcileOutcome> reconcile_manager_publication(const ManagerPublicationContext& ctx, std::string_view id,
                                                       std::stop_token cancel) {
  auto record = read_manager_publication(ctx.tx.db, id);
  if (!record) return fail(std::move(record.error()));
  if (record->state == PublicationState::Completed) return ReconcileOutcome::Verified;
  if (record->state != PublicationState::Unknown) return ReconcileOutcome::Unconfirmed;
  if (!record->preview.snapshot) return reconcile_by_scan(ctx, *record, cancel);

  auto remote = open_verified_publication_session(ctx, record->preview.snapshot->credential_binding, cancel);
  if (!remote) return fail(std::move(remote.error()));
  auto confirmed = fetch_own_plugin_texts(**remote, *record, ctx, cancel);
  if (!confirmed) return fail(std::move(confirmed.error()));
  return *confirmed ? ReconcileOutcome::Verified : ReconcileOutcome::Unconfirmed;
}

Result<std::vector<records::PublishedPlugin>> list_my_manager_plugins(const ManagerPublicationContext& ctx,
                                                                      std::optional<std::uint32_t> limit,
                                                                      std::optional<std::uint32_t> offset,
                                                                      std::stop_token cancel) {
  const std::uint32_t page_size = limit.value_or(kDefaultCommandPageSize);
  if (page_size < 1 || page_size > kOwnPluginPageSize) return fail(AppError::invalid(std::string(kBadPageSizeText)));
  auto remote = ctx.connect_remote(ctx.secrets(), cancel);
  if (!remote) return fail(std::move(remote.error()));
  return request_own_plugin_page(**remote, page_size, offset.value_or(0), cancel);
}

}  // namespace vlm::manager_publication
