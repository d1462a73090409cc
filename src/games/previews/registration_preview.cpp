/*
 * Computes the row a new game would get, together with the preview shown for approval. The preview
 * and the execution share build_registration_preview, which checks the folder, matches an adapter,
 * prepares the record and then checks the folder again. The preview step makes the game id; the
 * execution feeds the approved directory and id back in, compares the outcome and inserts the row.
 */
#include "games/previews/registration_preview.hpp"

#include <algorithm>
#include <span>

#include "core/util/uuid.hpp"
#include "games/actions/game_root_check.hpp"
#include "games/previews/state_digest.hpp"
#include "games/registry/adapter_match.hpp"
#include "games/registry/game_root.hpp"
#include "games/registry/identify.hpp"
#include "games/registry/registration.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::game_previews {

namespace {

// The folder and its name as a new game root, then the folder still what its canonical text names.
Result<std::string> check_requested_directory(const storage_location::ManagedRoots& roots, std::string_view directory) {
  auto root = games::check_new_game_root(roots, directory, std::nullopt);
  if (!root) return fail(std::move(root.error()));
  // Runs on the directory text produced by the first check, not on the text that was passed in,
  // and its result is what the callers compare and use.
  return game_actions::check_registered_game_root(roots, root->directory);
}

}  // namespace

Result<RegistrationPlan> build_registration_preview(const storage_location::ManagedRoots& roots, db::Connection& conn,
                                                    std::string_view requested_directory, std::string_view game_id) {
  auto first = check_requested_directory(roots, requested_directory);
  if (!first) return fail(std::move(first.error()));
  auto identity = require_path_identity(*first);
  if (!identity) return fail(std::move(identity.error()));

  auto adapters = games::list_enabled_adapters(conn);
  if (!adapters) return fail(std::move(adapters.error()));
  // The user is the only discovery source handed to the matching, since the folder was named by
  // hand and not found by a scan.
  const records::DiscoverySource user_source{.kind = records::DiscoveryKind::User};
  auto identification = games::choose_adapter_match(*first, *adapters, std::span(&user_source, 1));
  if (!identification) return fail(std::move(identification.error()));
  auto prepared = games::register_scanned_game(conn, *first, *adapters, *identification, games::AdapterSelection{},
                                               std::string(game_id));
  if (!prepared) return fail(std::move(prepared.error()));

  // The folder was read without a handle held on it: it must still be the same folder.
  auto second = check_requested_directory(roots, requested_directory);
  if (!second) return fail(std::move(second.error()));
  // The two comparisons catch different changes: this one a request that now leads to another
  // path, the identity check below another folder standing at the same path.
  if (*second != *first) return fail(AppError::conflict(std::string(kApprovalChangedText)));
  auto again = require_path_identity(*second);
  if (!again) return fail(std::move(again.error()));
  if (auto same = check_identity_unchanged(*identity, *again); !same) return fail(same.error());

  games::GameRecord& record = prepared->record;
  // The whole adapter goes into the digest, so a change in its definition is noticed even if its
  // slug and version stay the same. It stays empty when the record names no adapter or the slug is
  // not among the enabled ones.
  std::optional<records::GameAdapter> adapter;
  if (record.adapter_slug) {
    const auto found = std::ranges::find(*adapters, *record.adapter_slug, &records::GameAdapter::slug);
    if (found != adapters->end()) adapter = *found;
  }
  RegistrationPreview preview{.game_id = record.id,
                              .game_name = record.name,
                              .root_path = record.root_path,
                              .platform = record.platform,
                              .adapter_slug = record.adapter_slug,
                              .adapter_version = record.adapter_version,
                              .steam_app_id = record.steam_app_id,
                              .requested_directory = std::string(requested_directory),
                              .state_sha256 = registration_state_digest(record, requested_directory, *identity, adapter)};
  // The preview and its digest were made from copies of the record's fields, so the record can be
  // moved out only now, after both are complete.
  return RegistrationPlan{std::move(preview), std::move(record)};
}

Result<RegistrationPreview> preview_game_registration(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                      std::string_view directory) {
  const auto global = storage_location::lock_global_state();
  // The UTF-8 text is what the preview keeps as requested_directory, which is why the execution
  // can pass that field on without converting it again.
  auto text = games::directory_name_to_utf8(directory);
  if (!text) return fail(std::move(text.error()));
  auto locked = db.lock();
  // The id is generated once, here. It is part of both the preview and the digest, so a fresh id
  // at execution would never match the approval.
  auto plan = build_registration_preview(roots, locked.conn(), *text, util::new_prefixed_id("game"));
  if (!plan) return fail(std::move(plan.error()));
  return std::move(plan->preview);
}

Result<games::GameRecord> execute_game_registration(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                    const RegistrationPreview& approved) {
  // Taken before the database, as in preview_game_registration; taking the two in opposite orders
  // could leave two calls waiting for each other.
  const auto global = storage_location::lock_global_state();
  // An immediate transaction claims the write lock at its start, so no other connection can write
  // between the comparison and the insert.
  return db.transaction(
      [&](db::Connection& conn) -> Result<games::GameRecord> {
        auto plan = build_registration_preview(roots, conn, approved.requested_directory, approved.game_id);
        if (!plan) return fail(std::move(plan.error()));
        if (auto same = check_registration_unchanged(plan->preview, approved); !same) return fail(same.error());
        // The row comes from the rebuilt plan because the preview lacks parts of it, such as the
        // slug, the confidence and the metadata.
        return games::insert_game_record(conn, plan->record, false);
      },
      db::Transaction::Mode::Immediate);
}

}  // namespace vlm::game_previews
