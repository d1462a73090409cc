/*
 * Finds the folder to show for a game, either its root or its first usable mod directory, and
 * hands it to the system opener as a URI. The opening call holds the global lock from loading the
 * record until the opener returns. Failures of single mod roots are collected while others are
 * tried, and reported together only when none is usable.
 */
#include "games/actions/open_location.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "core/util/utf8.hpp"
#include "games/actions/game_root_check.hpp"
#include "games/registry/game_record.hpp"
#include "games/registry/game_root.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::game_actions {

namespace {

// stat follows links, so a link to a folder counts; any failure, such as a missing path or denied
// access, simply reads as false.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

AppError open_failed(std::string detail) {
  return AppError::presented(localize_native_message("game.open_folder_failed", {{"detail", std::move(detail)}}));
}

}  // namespace

Result<std::string> locate_game_mods_directory(const storage_location::ManagedRoots& roots, std::string_view game_root,
                                               const records::GameAdapter& adapter, records::Platform platform,
                                               const game_roots::UserRootMap& user_roots) {
  // Two lists with different readers: `allowed` also holds the data root and goes to the game-root
  // check, while `registered` holds just the game root and the user's roots for the
  // registered-root check.
  std::vector<std::string> allowed{roots.data_root.string(), std::string(game_root)};
  std::vector<std::filesystem::path> registered{std::filesystem::path(game_root)};
  for (const auto& [id, path] : user_roots) {
    allowed.push_back(path);
    registered.emplace_back(path);
  }
  // Keyed by root id, so several mod types sharing a root have it checked once. With roots "b",
  // "a", "b", the second "b" is skipped and the final message lists the reason for "a" before that
  // for "b".
  std::map<std::string, AppError> failures;
  for (const auto& mod_type : adapter.mod_types) {
    const std::string& root_id = mod_type.root;
    if (failures.contains(root_id)) continue;
    const auto root = std::ranges::find(adapter.install_roots, root_id, &records::InstallRoot::id);
    if (root == adapter.install_roots.end()) {
      failures.emplace(root_id, AppError::not_found("适配包未声明安装根 " + root_id));
      continue;
    }
    // Asks the user to add the folder only when the root applies to this platform and is a
    // user-registered kind; other cases go on to the general check, which gives its own reason.
    if (std::ranges::find(root->platforms, platform) != root->platforms.end() &&
        root->kind == records::RootKind::RegisteredUser && !user_roots.contains(root_id)) {
      failures.emplace(root_id, AppError::denied("请先添加用户管理目录 " + root_id));
      continue;
    }
    auto resolved = game_roots::check_game_root_intact(adapter, root_id, platform, game_root, user_roots, allowed);
    if (!resolved) {
      if (games::is_not_found(resolved.error())) {
        failures.emplace(root_id, AppError::not_found("已登记的 Mod 管理根 " + root_id + " 不存在"));
      } else {
        failures.emplace(root_id, std::move(resolved.error()));
      }
      continue;
    }
    auto confirmed = storage_location::check_registered_root_intact(roots, *resolved, registered, false);
    if (!confirmed) {
      if (games::is_not_found(confirmed.error())) {
        failures.emplace(root_id, AppError::not_found("Mod 目录不存在或不是目录: " + *resolved));
      } else {
        failures.emplace(root_id, std::move(confirmed.error()));
      }
      continue;
    }
    // The second check must arrive at the same path as the first; a difference means the directory
    // changed between the two.
    if (confirmed->string() != *resolved) {
      failures.emplace(root_id, AppError::denied("Mod 目录 " + root_id + " 在校验期间已变化"));
      continue;
    }
    // The first root that passes everything wins, so the order of mod_types in the adapter sets
    // the preference.
    if (is_directory(*resolved)) return *resolved;
    failures.emplace(root_id, AppError::not_found("Mod 目录不存在或不是目录: " + *resolved));
  }
  // Without mod types the loop never ran and `failures` is empty, so the joined message below
  // would carry no reason.
  if (adapter.mod_types.empty()) return fail(AppError::not_found("该游戏的适配包未声明 Mod 目录"));
  std::string reasons;
  for (const auto& [id, error] : failures) {
    if (!reasons.empty()) reasons += "；";
    reasons += app_error_to_native_message(error).message;
  }
  return fail(AppError::other("无法定位 Mod 目录：" + reasons));
}

Result<std::string> resolve_open_game_location(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                               std::string_view game_id, std::string_view target) {
  if (target != "root" && target != "mods") return fail(AppError::invalid(std::string(kOpenTargetText)));
  auto game = games::load_registered_game_locked(db, game_id);
  if (!game) return fail(std::move(game.error()));
  // The root needs no adapter, platform or user roots, so it can be opened even for a game where
  // one of those is unavailable.
  if (target == "root") return check_registered_game_root(roots, game->root_path);
  auto adapter = game_roots::require_game_adapter(db, *game);
  if (!adapter) return fail(std::move(adapter.error()));
  auto platform = game_roots::require_confirmed_platform(*game);
  if (!platform) return fail(std::move(platform.error()));
  auto user_roots = game_roots::load_game_user_roots(db, game_id);
  if (!user_roots) return fail(std::move(user_roots.error()));
  return locate_game_mods_directory(roots, game->root_path, *adapter, *platform, *user_roots);
}

Status open_game_location_blocking(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                   std::string_view game_id, std::string_view target, const UriOpener& open,
                                   const std::function<std::string(std::string_view)>& to_uri) {
  const auto global = storage_location::lock_global_state();
  auto folder = resolve_open_game_location(db, roots, game_id, target);
  if (!folder) return fail(std::move(folder.error()));
  // The conversion is skipped for a path that is not valid UTF-8; the empty string then shares one
  // refusal with a conversion that returned nothing.
  const std::string uri = util::is_valid_utf8(*folder) ? to_uri(*folder) : std::string();
  if (uri.empty()) return fail(AppError::invalid("目录路径包含无法表示的字符"));
  if (auto opened = open(uri); !opened) return fail(open_failed(opened.error().text()));
  return {};
}

}  // namespace vlm::game_actions
