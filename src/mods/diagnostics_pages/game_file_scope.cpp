/*
 * Determines which folders a diagnosis may read, confirms that they are still the same, and
 * resolves declared paths inside them. `load_game_file_scope` gathers the game, adapter, platform,
 * roots and root identities into one snapshot. `verify_diagnostic_scope` loads a second snapshot
 * and compares the two. The resolving functions work from the snapshot they are given and test
 * paths against its roots, so callers should confirm the scope again before relying on results of
 * a long run.
 */
#include "mods/diagnostics_pages/game_file_scope.hpp"

#include <algorithm>

#include "core/paths/on_disk_spelling.hpp"
#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/managed_root.hpp"
#include "files/transaction/path_rules.hpp"
#include "games/adapters/registry.hpp"
#include "games/roots/user_roots.hpp"

namespace vlm::diagnostics {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScopeChangedText = "诊断范围已变化，请重新开始诊断";

// Compares by path components through the shared helper, the same rule that
// `verify_diagnostic_scope` uses for roots.
bool is_registered(const transaction::PathList& registered, const fs::path& path) {
  return std::ranges::any_of(registered, [&](const fs::path& p) { return paths::path_components_equal(p, path); });
}

std::vector<std::string> root_texts(const GameFileScope& scope) {
  std::vector<std::string> out;
  for (const auto& root : scope.scope_roots) out.push_back(root.string());
  return out;
}

}  // namespace

// True when the adapter declares the id and its kind is a user-registered root. An unknown id and
// an id of another kind both give false.
bool find_user_install_root(const std::vector<records::InstallRoot>& roots, std::string_view root_id) {
  const auto found = std::ranges::find(roots, root_id, &records::InstallRoot::id);
  return found != roots.end() && found->kind == records::RootKind::RegisteredUser;
}

// Stops at the first failed check, so a returned scope has passed them all: game root verified,
// adapter assigned and enabled, platform confirmed and supported, roots registered with the file
// engine. No partial scope is handed out.
Result<GameFileScope> load_game_file_scope(const db::ManagerDb& db, std::string_view game_id) {
  auto game = games::load_registered_game_locked(db, game_id);
  if (!game) return fail(std::move(game.error()));
  if (auto ok = safe_fs::verify_managed_root(game->root_path); !ok) return fail(std::move(ok.error()));
  if (!game->adapter_slug) return fail(AppError::invalid(std::string(game_roots::kNeedsAdapterText)));
  auto adapter = adapters::with_enabled_adapter_registry(db, *game->adapter_slug);
  if (!adapter) return fail(std::move(adapter.error()));
  auto platform = game_roots::require_confirmed_platform(*game);
  if (!platform) return fail(std::move(platform.error()));
  if (std::ranges::find(adapter->platforms, *platform) == adapter->platforms.end()) {
    return fail(AppError::unsupported("适配包不支持登记的游戏平台"));
  }
  auto registered = transaction::list_registered_roots(db);
  if (!registered) return fail(std::move(registered.error()));
  if (!is_registered(*registered, game->root_path)) return fail(AppError::denied("游戏根尚未在文件引擎登记"));
  auto user_roots = game_roots::load_game_user_roots(db, game_id);
  if (!user_roots) return fail(std::move(user_roots.error()));

  GameFileScope scope;
  scope.game_root = game->root_path;
  // The game root comes first and the user roots follow. `root_texts` and `root_identities` keep
  // this same order.
  scope.scope_roots.push_back(scope.game_root);
  for (const auto& [root_id, folder] : *user_roots) {
    // A registered user root that the adapter doesn't declare as such fails the whole load; it is
    // not skipped.
    if (!find_user_install_root(adapter->install_roots, root_id)) {
      return fail(AppError::denied("未知的用户管理根登记: " + root_id));
    }
    if (auto ok = safe_fs::verify_managed_root(folder); !ok) return fail(std::move(ok.error()));
    if (!is_registered(*registered, folder)) return fail(AppError::denied("用户根未纳入文件引擎: " + root_id));
    scope.scope_roots.emplace_back(folder);
  }
  // Identities are taken in the order of `scope_roots`, so index i in both lists means the same
  // folder. The later comparison depends on that.
  for (const auto& root : scope.scope_roots) {
    auto identity = safe_fs::stat_path(root.string());
    if (!identity) return fail(std::move(identity.error()));
    if (!*identity) return fail(AppError::io("管理根缺失: " + root.string(), "not found"));
    scope.root_identities.push_back(**identity);
  }
  // The moves come last because the checks above still read `root_path` and `install_roots` from
  // these objects.
  scope.game = std::move(*game);
  scope.adapter = std::move(*adapter);
  scope.user_roots = std::move(*user_roots);
  scope.platform = *platform;
  return scope;
}

// A scope that no longer loads returns the error of that load. One that loads but differs returns
// a conflict asking the user to start again.
Status verify_diagnostic_scope(const db::ManagerDb& db, const GameFileScope& started) {
  auto now = load_game_file_scope(db, started.game.id);
  if (!now) return fail(std::move(now.error()));
  const bool same_roots = now->scope_roots.size() == started.scope_roots.size() &&
                          std::ranges::equal(
                              now->scope_roots, started.scope_roots,
                              [](const fs::path& a, const fs::path& b) { return paths::path_components_equal(a, b); });
  // Identities catch what path text can't: a folder deleted and replaced by another at the same
  // path compares equal as text, but its identity differs. A changed adapter version alone, say 3
  // to 4, is also a conflict.
  if (!paths::path_components_equal(now->game_root, started.game_root) || now->user_roots != started.user_roots ||
      now->adapter.slug != started.adapter.slug || now->adapter.version != started.adapter.version ||
      now->platform != started.platform || !same_roots || now->root_identities != started.root_identities) {
    return fail(AppError::conflict(std::string(kScopeChangedText)));
  }
  return {};
}

Result<fs::path> resolve_install_root_dir(const GameFileScope& scope, std::string_view root_id) {
  const auto root = std::ranges::find(scope.adapter.install_roots, root_id, &records::InstallRoot::id);
  if (root == scope.adapter.install_roots.end()) return fail(AppError::not_found("适配管理根: " + std::string(root_id)));
  fs::path base = scope.game_root;
  // A user root starts from its registered folder, other kinds from the game root. In both cases
  // `relative_path` is appended: game root "/g/a" with "Data" gives "/g/a/Data".
  if (root->kind == records::RootKind::RegisteredUser) {
    const auto user = scope.user_roots.find(std::string(root_id));
    if (user == scope.user_roots.end())
      return fail(AppError::denied(std::string(kUserRootUnregisteredPrefix) + std::string(root_id)));
    base = user->second;
  }
  const fs::path joined = paths::normalize_path_components(base / root->relative_path);
  // The joined path is tested against the scope roots before the intactness check runs, and the
  // path which that check returns is tested again, because it is the one handed to the caller.
  if (auto ok = resolve_diagnostic_path(scope.scope_roots, joined); !ok) return fail(std::move(ok.error()));
  auto intact = game_roots::check_game_root_intact(scope.adapter, root_id, scope.platform, scope.game_root.string(),
                                                   scope.user_roots, root_texts(scope));
  if (!intact) return fail(std::move(intact.error()));
  if (auto ok = resolve_diagnostic_path(scope.scope_roots, *intact); !ok) return fail(std::move(ok.error()));
  return fs::path(*intact);
}

Result<fs::path> resolve_declared_path(const GameFileScope& scope, const records::AdapterPath& entry) {
  auto root_dir = resolve_install_root_dir(scope, entry.root);
  if (!root_dir) return fail(std::move(root_dir.error()));
  // `joined` serves just for this first test. The result comes from `resolve_adapter_data_path`
  // and has to pass the same test before it is returned.
  const fs::path joined = paths::normalize_path_components(paths::on_disk_spelling_or_join(*root_dir, entry.path));
  if (auto ok = resolve_diagnostic_path(scope.scope_roots, joined); !ok) return fail(std::move(ok.error()));
  auto data = game_roots::resolve_adapter_data_path(scope.adapter, entry, scope.platform, scope.game_root.string(),
                                                    scope.user_roots, root_texts(scope));
  if (!data) return fail(std::move(data.error()));
  if (auto ok = resolve_diagnostic_path(scope.scope_roots, *data); !ok) return fail(std::move(ok.error()));
  return fs::path(*data);
}

}  // namespace vlm::diagnostics
