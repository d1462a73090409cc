// Launching a registered game after approval: the preview fixes what will start (the custom
// launcher, or Steam by App ID) with a digest over the game's fields, its launcher setting and,
// for a program, the identities and content digest of the root and the launcher file; the
// execution rebuilds the preview, refuses any difference and starts the target. Reads the
// database and the disk; writes nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "games/actions/launch.hpp"
#include "games/previews/preview_records.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::game_previews {

// A launcher file's identity and the lowercase hexadecimal SHA-256 of its whole content.
struct LauncherFile {
  platform::FileIdentity identity;
  std::string sha256;
};

// What a program launch depends on: the game root's identity, the launcher path, and the file.
struct LauncherFingerprint {
  platform::FileIdentity root;
  std::string launcher;
  LauncherFile file;
};

// The identity before and after the whole file was hashed must agree; the approval Conflict when
// it changed meanwhile.
Result<LauncherFile> fingerprint_launcher_file(std::string_view launcher);

// The fingerprint as a digest element: [root identity, launcher path, [file identity, sha256]].
std::string state_launcher_fingerprint(const LauncherFingerprint& fingerprint);

// The launch preview of a game. Loads the game under the database lock only; the caller holds
// the file-transaction lock.
Result<LaunchPreview> build_launch_preview(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                           std::string_view game_id);

// build_launch_preview under the file-transaction lock.
Result<LaunchPreview> preview_game_launch(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                          std::string_view game_id);

// Under the file-transaction lock: the preview rebuilt for the approved game must equal the
// approved one; then its target is started. Nothing waits for the game.
Status execute_game_launch(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                           const LaunchPreview& approved, const game_actions::UriOpener& open);

}  // namespace vlm::game_previews
