/*
 * Settles which folder an install writes into and refuses it unless it can be reached as
 * registered. The game folder is checked first; with both an adapter and a mod type,
 * adapter_install_root then replaces it with a folder below the game or a registered user root.
 * Whichever folder results must stay apart from the manager's storage and must resolve to itself.
 * The order matters, because the overlap and link checks have to see the final folder, not the
 * game folder it started from.
 */
#include "mods/install_library/install_root.hpp"

#include <algorithm>

#include "core/paths/paths.hpp"
#include "files/transaction/path_rules.hpp"
#include "games/roots/user_roots.hpp"

namespace vlm::install_library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUndeclaredRootText = "适配包的模组类型未声明安装根";
constexpr std::string_view kUserRootNotRegisteredPrefix = "适配包的用户管理根 ";
constexpr std::string_view kUserRootNotRegisteredSuffix = " 尚未登记，请在游戏详情的「用户管理目录」中添加";
constexpr std::string_view kThroughLinkText = "适配包安装根不能经过符号链接";
constexpr std::string_view kOverlapText = "安装根不能与管理器存储重叠";

std::vector<std::string> as_texts(const transaction::PathList& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) texts.push_back(path.native());
  return texts;
}

// Tests both directions, because either folder may contain the other: a root of /data/game lies
// inside a storage folder /data, and a root of /data contains a storage folder /data/store.
bool overlaps(const fs::path& a, const fs::path& b) {
  return paths::path_starts_with_components(a, b) || paths::path_starts_with_components(b, a);
}

// The adapter's folder for the mod type, joined below its base and proven by the user-root check.
Result<fs::path> adapter_install_root(const db::ManagerDb& db, const games::GameRecord& game,
                                      const records::GameAdapter& adapter, const records::ModType& mod_type) {
  auto user_roots = game_roots::load_game_user_roots(db, game.id);
  if (!user_roots) return fail(std::move(user_roots.error()));
  // The mod type names its root by id; an id missing from the adapter's own list is refused rather
  // than replaced by the game folder.
  const auto root = std::ranges::find(adapter.install_roots, mod_type.root, &records::InstallRoot::id);
  if (root == adapter.install_roots.end()) return fail(AppError::invalid(std::string(kUndeclaredRootText)));
  fs::path base;
  // A registered user root takes its base from what the user registered for this game under the
  // root's id; the other kinds start at the game folder. For example, a base of /games/demo and a
  // relative path of "mods" join to /games/demo/mods.
  if (root->kind == records::RootKind::RegisteredUser) {
    const auto registered = user_roots->find(root->id);
    if (registered == user_roots->end()) return fail(user_root_not_registered_error(root->id));
    base = registered->second;
  } else {
    base = game.root_path;
  }
  const fs::path joined = paths::normalize_path_components(base / root->relative_path);
  auto platform = game_roots::require_confirmed_platform(game);
  if (!platform) return fail(std::move(platform.error()));
  auto registered = transaction::list_registered_roots(db);
  if (!registered) return fail(std::move(registered.error()));
  auto checked = game_roots::check_game_root_intact(adapter, root->id, *platform, game.root_path, *user_roots,
                                                    as_texts(*registered));
  if (!checked) return fail(std::move(checked.error()));
  // The check returns the path it arrived at. If that differs from the joined path, a link led
  // elsewhere, and the install is denied instead of following it.
  if (!paths::path_components_equal(fs::path(*checked), joined)) {
    return fail(AppError::denied(std::string(kThroughLinkText)));
  }
  return joined;
}

}  // namespace

AppError user_root_not_registered_error(std::string_view root_id) {
  return AppError::denied(std::string(kUserRootNotRegisteredPrefix) + std::string(root_id) +
                          std::string(kUserRootNotRegisteredSuffix));
}

Result<fs::path> resolve_install_root(const storage_location::ManagedRoots& roots, const db::ManagerDb& db,
                                      const games::GameRecord& game, const std::optional<records::GameAdapter>& adapter,
                                      const std::optional<records::ModType>& mod_type) {
  if (auto ok = storage_location::check_dir_not_relinked(roots, game.root_path); !ok) return fail(std::move(ok.error()));
  fs::path install_root = game.root_path;
  // Both are required; an adapter without a mod type, or a mod type without an adapter, installs
  // into the game folder.
  const bool adapter_root = adapter && mod_type;
  if (adapter_root) {
    auto joined = adapter_install_root(db, game, *adapter, *mod_type);
    if (!joined) return fail(std::move(joined.error()));
    install_root = std::move(*joined);
  }
  // The app folder is optional and is compared only when it is known.
  if (overlaps(install_root, roots.data_root) || (roots.app_folder && overlaps(install_root, *roots.app_folder))) {
    return fail(AppError::denied(std::string(kOverlapText)));
  }
  auto registered = transaction::list_registered_roots(db);
  if (!registered) return fail(std::move(registered.error()));
  // Runs for the plain game folder as well as for an adapter root, so no choice of root skips the
  // comparison that follows.
  auto resolved = storage_location::check_registered_root_intact(roots, install_root, *registered, false);
  if (!resolved) return fail(std::move(resolved.error()));
  // A link inside the adapter's relative path shows only when the joined folder is resolved.
  if (!paths::path_components_equal(*resolved, install_root)) {
    return fail(AppError::denied(std::string(kThroughLinkText)));
  }
  return resolved;
}

}  // namespace vlm::install_library
