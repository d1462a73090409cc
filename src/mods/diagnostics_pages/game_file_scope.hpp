// The folders a diagnosis of one game may read: the registered game root and the user roots its
// adapter declares, checked against the adapter, the confirmed platform and the roots the file
// engine knows. A paged read keeps the scope it started with and confirms before every page and
// at the end that it has not changed; declared adapter paths are turned into files inside it.
// Reads manager.db (the lock per query) and folder metadata; writes nothing.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "games/registry/game_record.hpp"
#include "mods/diagnostics/diagnostic_paths.hpp"
#include "records/adapter.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::diagnostics {

struct GameFileScope {
  games::GameRecord game;
  records::GameAdapter adapter;
  std::filesystem::path game_root;
  std::map<std::string, std::string> user_roots;  // root id -> folder, by id
  DiagnosticRoots scope_roots;                    // the game root first, then the user roots
  records::Platform platform = records::Platform::Windows;
  // The identity of each scope root when the scope was loaded, in the same order: a folder
  // swapped for another at the same path changes the scope.
  std::vector<platform::FileIdentity> root_identities;
};

// Loads and checks the scope of the game `game_id`.
Result<GameFileScope> load_game_file_scope(const db::ManagerDb& db, std::string_view game_id);

// Loads the scope again; Conflict "诊断范围已变化，请重新开始诊断" when the game root, the user
// roots, the adapter's slug or version, the platform, the scope roots or their identities differ
// from `started`.
Status verify_diagnostic_scope(const db::ManagerDb& db, const GameFileScope& started);

// Whether the adapter declares a "registered_user" install root with this id.
bool find_user_install_root(const std::vector<records::InstallRoot>& roots, std::string_view root_id);

// The verified folder of the adapter's install root `root_id` inside the scope.
Result<std::filesystem::path> resolve_install_root_dir(const GameFileScope& scope, std::string_view root_id);

// The file an adapter declares (a log or load-order path) as a path the diagnosis may read.
Result<std::filesystem::path> resolve_declared_path(const GameFileScope& scope, const records::AdapterPath& entry);

}  // namespace vlm::diagnostics
