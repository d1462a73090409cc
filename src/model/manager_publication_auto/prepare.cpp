/*
 * Builds a publication preview from one draft or installed adapter package and stores it as a
 * record. Control runs straight down: load the source, read the platform key, look up what the
 * platform holds, settle the version, let the model write the listing, build the file copies,
 * compute the digest, then record. Only a digest of the key is kept across the model call, and the
 * key is read again at the end to compare against it. The first error at any step ends the run
 * before the record is stored.
 */
#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "games/plugin_publish/sources.hpp"
#include "model/manager_publication/checks.hpp"
#include "model/manager_publication/credential.hpp"
#include "model/manager_publication/own_plugins.hpp"
#include "model/manager_publication/store.hpp"
#include "model/manager_publication_auto/race_against.hpp"
#include "model/manager_publication_auto/services.hpp"
#include "model/publication_copy/publication_copy.hpp"
#include "model/texts/model_texts.hpp"
#include "storage/mcp_presets/definitions.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::manager_publication {
namespace {

#ifdef VLM_TEST_BUILD
std::optional<std::chrono::milliseconds> g_test_intro_limit;
#endif

// A test override wins when one is set; otherwise the 75 s constant converts to 75000 ms.
std::chrono::milliseconds intro_time_limit() {
#ifdef VLM_TEST_BUILD
  if (g_test_intro_limit) return *g_test_intro_limit;
#endif
  return kIntroTimeLimit;
}

// Expects that exactly one of the two names is set: without a draft id the slug is dereferenced
// unchecked. The caller's first test guarantees this.
Result<plugin_publish::LoadedPublicationSource> load_source(const ManagerPublicationContext& ctx,
                                                            const PublicationSourceChoice& choice) {
  if (choice.draft_id) {
    return plugin_publish::load_draft_for_publication(ctx.tx, *choice.draft_id, plugin_publish::load_publication_package);
  }
  return plugin_publish::load_installed_adapter_for_publication(ctx.tx, *choice.slug,
                                                                plugin_publish::load_publication_package);
}

// `floor` is filled only when `own` is, so an empty `own` implies an empty `floor`. The reverse
// does not hold: a plug-in may be found while no floor comes back.
struct RemoteState {
  std::optional<records::PublishedPlugin> own;
  std::optional<std::string> floor;
};

// What the platform holds of this slug, read with exactly this key; the session ends here.
Result<RemoteState> read_remote_state(const ManagerPublicationContext& ctx, PlatformKey key, std::string_view slug,
                                      std::stop_token cancel) {
  auto remote = open_manager_publication_session(ctx, key.text(), cancel);
  // Wiped before the result is looked at, so the failure path drops this copy of the key as well.
  key.wipe();
  if (!remote) return fail(std::move(remote.error()));
  auto own = find_own_manager_plugin_by_slug(**remote, slug, cancel);
  if (!own) return fail(std::move(own.error()));
  RemoteState state{.own = std::move(*own), .floor = std::nullopt};
  // The version history is asked for only when a plug-in of this slug exists; a first publication
  // goes on with no floor.
  if (state.own) {
    auto floor = list_published_manager_versions(ctx.tx.db, *state.own);
    if (!floor) return fail(std::move(floor.error()));
    state.floor = std::move(*floor);
  }
  return state;
}

}  // namespace

#ifdef VLM_TEST_BUILD
void set_intro_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit) { g_test_intro_limit = limit; }
#endif

Result<records::PublicationListing> write_publication_introduction(const ManagerPublicationContext& ctx,
                                                                   const adapters::AdapterPackage& package,
                                                                   std::stop_token cancel) {
  // Runs on the worker thread of `race_against`. The model selection is loaded through the inner
  // callback there, and `stop` is the race's own token, which is signalled on cancellation and on
  // timeout alike. Capturing by reference is sound because the race joins the worker before it
  // returns.
  auto work = [&](std::stop_token stop) {
    return agent::generate_publication_intro(
        package.adapter, [&]() { return agent::load_intro_model_selection(ctx.tx.db, ctx.credentials); }, stop);
  };
  return race_against<records::PublicationListing>("publication intro", work, intro_time_limit(), cancel,
                                                   AppError::other(std::string(kIntroTimeoutText)));
}

Result<records::PublicationRecord> prepare_auto_manager_publication(const ManagerPublicationContext& ctx,
                                                                    const PublicationSourceChoice& choice,
                                                                    std::stop_token cancel) {
  // Equal answers mean both names are given or neither is, and both cases are refused here.
  if (choice.draft_id.has_value() == choice.slug.has_value()) {
    return fail(AppError::invalid(std::string(kChooseOneSourceText)));
  }
  auto loaded = load_source(ctx, choice);
  if (!loaded) return fail(std::move(loaded.error()));
  // A reference into `loaded`, which therefore has to stay in place until the preview is finished.
  const records::GameAdapter& adapter = loaded->package.adapter;

  auto key = read_marrowick_api_key(ctx.secrets());
  if (!key) return fail(std::move(key.error()));
  if (!*key) return fail(AppError::denied(std::string(kMissingPlatformKeyText)));
  // Must come before the next call, which moves the key away. From here on this function knows the
  // key only by this digest.
  const std::string binding = publication_credential_digest((*key)->text());

  auto remote = read_remote_state(ctx, std::move(**key), adapter.slug, cancel);
  if (!remote) return fail(std::move(remote.error()));
  std::optional<std::string> remote_version;
  if (remote->own) remote_version = remote->own->version;
  // The floor takes precedence over the version of the current release. With a floor of 1.4.0 and
  // a current release of 1.3.0, the check gets 1.4.0; without a floor it gets 1.3.0, and without
  // an own plug-in it gets nothing.
  auto version = check_remote_publication_version(adapter.version, remote->floor ? remote->floor : remote_version);
  if (!version) return fail(std::move(version.error()));

  auto listing = write_publication_introduction(ctx, loaded->package, cancel);
  if (!listing) return fail(std::move(listing.error()));
  auto files = publication_copy::build_publication_copy(loaded->package, loaded->files, *listing, *version);
  if (!files) return fail(std::move(files.error()));

  records::ManagerPublicationPreview preview;
  preview.source = loaded->source;
  if (remote->own) {
    preview.target = records::ReleaseTarget{.plugin_id = remote->own->id};
  } else {
    preview.target = records::FirstTarget{};
  }
  preview.slug = adapter.slug;
  preview.version = *version;
  // Copied while `listing` is still whole: it is moved into the preview a few lines below, after
  // the file copies have been built from it.
  preview.tags = listing->tags;
  preview.files = std::move(*files);
  preview.destination = std::string(mcp_presets::kMarrowickMcpUrl);
  preview.listing = std::move(*listing);
  preview.original_version = adapter.version;
  // The version of the current release, not the floor; it is empty for a first publication.
  preview.remote_version = remote_version;
  // Records the state the preview was built from. The hashes are those of the source files, not of
  // the edited copies in `preview.files`, in the order adapter file, then skill file.
  preview.snapshot = records::PublicationSnapshot{
      .source_sha256 = {loaded->files[0].sha256, loaded->files[1].sha256},
      .credential_binding = binding,
      .remote_release_id = remote->own ? std::optional<std::int64_t>(remote->own->release_id) : std::nullopt,
      .historical_version_floor = remote->floor};
  // Computed from the preview as it stands, so the fields above have to be filled before this
  // call.
  auto digest = compute_manager_publication_digest(preview);
  if (!digest) return fail(std::move(digest.error()));
  preview.digest = std::move(*digest);
  // Serialised after the digest is set, so the search for the key below covers the preview in its
  // final form.
  const nlohmann::json value = json::to_value(preview);

  {
    // The model call may have taken long: the key must still be the one the preview is bound to,
    // and the preview must not carry it anywhere.
    auto current = ensure_publication_credential_unchanged(binding, ctx.secrets());
    if (!current) return fail(std::move(current.error()));
    // The text searched for comes from the key just read again, since the earlier one was moved
    // away. The check before it ties the two together through `binding`.
    if (download_tasks::json_contains_text(value, current->text())) {
      return fail(AppError::denied(std::string(kPreviewCarriesKeyText)));
    }
  }
  return record_publication_for_source(ctx.tx, preview, cancel);
}

}  // namespace vlm::manager_publication
