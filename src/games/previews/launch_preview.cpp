/*
 * Builds the record of what a launch would start, and builds it again at execution time to compare
 * the two. build_launch_preview loads the game, resolves its target, fingerprints the root and the
 * program where a program is run, and folds it all into one state digest. Both entry points take
 * the file-transaction lock before calling it, and the execution starts the target only after the
 * rebuilt record has matched the approved one.
 */
#include "games/previews/launch_preview.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"
#include "games/actions/game_root_check.hpp"
#include "games/previews/state_digest.hpp"
#include "games/registry/game_record.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::game_previews {

namespace {

// An empty text counts as blank, since all_of holds on an empty range. The range from '\t' to '\r'
// also takes in newline, vertical tab and form feed.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

Result<LauncherFile> fingerprint_launcher_file(std::string_view launcher) {
  // The identity is read by path but the digest through an opened file, so on their own they could
  // describe two different files. Looking the path up on both sides of the open and the hashing
  // ties them together.
  auto before = require_path_identity(launcher);
  if (!before) return fail(std::move(before.error()));
  auto file = safe_fs::open_file_read(launcher);
  if (!file) return fail(std::move(file.error()));
  auto digest = util::sha256_hex_of_file(file->get());
  if (!digest) return fail(std::move(digest.error()));
  auto after = require_path_identity(launcher);
  if (!after) return fail(std::move(after.error()));
  if (auto same = check_identity_unchanged(*before, *after); !same) return fail(same.error());
  return LauncherFile{*before, std::move(*digest)};
}

std::string state_launcher_fingerprint(const LauncherFingerprint& fingerprint) {
  return "[" + state_identity(fingerprint.root) + "," + state_text(fingerprint.launcher) + ",[" +
         state_identity(fingerprint.file.identity) + "," + state_text(fingerprint.file.sha256) + "]]";
}

Result<LaunchPreview> build_launch_preview(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                           std::string_view game_id) {
  auto game = games::load_registered_game_locked(db, game_id);
  if (!game) return fail(std::move(game.error()));
  auto target = game_actions::resolve_launch_target(roots, *game);
  if (!target) return fail(std::move(target.error()));

  // Stays kStateNull for the other target kinds, so the digest has the same number of elements in
  // the same places whatever the target is.
  std::string fingerprint(kStateNull);
  // The picked program, whether it runs itself or under the game's Proton.
  if (target->kind == game_actions::LaunchTarget::Kind::Program ||
      target->kind == game_actions::LaunchTarget::Kind::Proton) {
    auto root = game_actions::check_registered_game_root(roots, game->root_path);
    if (!root) return fail(std::move(root.error()));
    auto root_identity = require_path_identity(*root);
    if (!root_identity) return fail(std::move(root_identity.error()));
    auto file = fingerprint_launcher_file(target->program_path);
    if (!file) return fail(std::move(file.error()));
    fingerprint = state_launcher_fingerprint({*root_identity, target->program_path, std::move(*file)});
  }

  const nlohmann::json metadata = nlohmann::json::parse(game->metadata.text);
  // Two views of one setting: stored keeps the exact value for the digest, launch_path only a
  // string that is not blank. With "launchPath" set to two spaces, launch_path stays empty while
  // the digest still covers the quoted spaces.
  std::string stored(kStateNull);
  std::optional<std::string> launch_path;
  if (metadata.is_object()) {
    if (const auto it = metadata.find("launchPath"); it != metadata.end()) {
      stored = state_value(*it);
      if (it->is_string() && !blank(it->get_ref<const std::string&>())) launch_path = it->get<std::string>();
    }
  }
  // The order of the elements is part of the digest, so moving, adding or dropping one makes
  // previews approved earlier fail the comparison. The target is serialised here, before it is
  // moved into the result below.
  const std::string elements[] = {state_text(game->id),
                                  state_text(game->name),
                                  state_text(game->root_path),
                                  state_text(game->created_at),
                                  stored,
                                  json::write(*target),
                                  fingerprint};
  return LaunchPreview{.game_id = game->id,
                       .game_name = game->name,
                       .root_path = game->root_path,
                       .launch_path = std::move(launch_path),
                       .target = std::move(*target),
                       .state_sha256 = game_state_digest(elements)};
}

Result<LaunchPreview> preview_game_launch(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                          std::string_view game_id) {
  const auto global = storage_location::lock_global_state();
  return build_launch_preview(db, roots, game_id);
}

Status execute_game_launch(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                           const LaunchPreview& approved, const game_actions::UriOpener& open) {
  // Held from the rebuild until the start call returns, so no other holder of this lock can change
  // the state between the comparison and the launch.
  const auto global = storage_location::lock_global_state();
  auto rebuilt = build_launch_preview(db, roots, approved.game_id);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  // Equality covers each field, the state digest included, so a replaced launcher file is refused
  // even when its path reads the same.
  if (*rebuilt != approved) return fail(AppError::conflict(std::string(kApprovalChangedText)));
  return game_actions::perform_game_launch(rebuilt->target, open);
}

}  // namespace vlm::game_previews
