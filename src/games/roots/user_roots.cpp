#include "games/roots/user_roots.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "core/json/record.hpp"
#include "core/paths/on_disk_spelling.hpp"
#include "core/paths/paths.hpp"
#include "core/safe_fs/managed_root.hpp"
#include "core/util/time.hpp"
#include "core/util/utf8.hpp"
#include "games/adapters/registry.hpp"
#include "games/adapters/validate.hpp"
#include "games/registry/game_root.hpp"

namespace vlm::game_roots {

namespace {

// Two registrations of one root must not both pass the duplicate check.
std::mutex& registration_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<records::GameAdapter> require_game_adapter(const db::ManagerDb& db, const games::GameRecord& game) {
  if (!game.adapter_slug) return fail(AppError::invalid(std::string(kNeedsAdapterText)));
  return adapters::with_enabled_adapter_registry(db, *game.adapter_slug);
}

Result<records::Platform> require_confirmed_platform(const games::GameRecord& game) {
  if (game.platform == "windows") return records::Platform::Windows;
  if (game.platform == "macos") return records::Platform::Macos;
  if (game.platform == "linux") return records::Platform::Linux;
  return fail(AppError::invalid(std::string(kPlatformUnconfirmedText)));
}

Result<UserRootMap> load_game_user_roots(const db::ManagerDb& db, std::string_view game_id) {
  auto game = games::load_registered_game_locked(db, game_id);
  if (!game) return fail(std::move(game.error()));
  auto locked = db.lock();
  UserRootMap roots;
  auto read = locked->prepare("SELECT root_id,path FROM game_user_roots WHERE game_id=?1");
  if (!read) return fail(std::move(read.error()));
  auto walked = read->for_each({game_id}, [&](const db::Row& row) -> Status {
    auto id = row.get<std::string>(0);
    if (!id) return fail(std::move(id.error()));
    auto path = row.get<std::string>(1);
    if (!path) return fail(std::move(path.error()));
    roots.emplace(std::move(*id), std::move(*path));
    return {};
  });
  if (!walked) return fail(walked.error());
  return roots;
}

Result<std::string> register_game_user_root(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                            std::string_view game_id, std::string_view root_id, std::string_view directory) {
  const std::lock_guard serial(registration_mutex());
  auto game = games::load_registered_game_locked(db, game_id);
  if (!game) return fail(std::move(game.error()));
  auto adapter = require_game_adapter(db, *game);
  if (!adapter) return fail(std::move(adapter.error()));
  auto platform = require_confirmed_platform(*game);
  if (!platform) return fail(std::move(platform.error()));

  const auto root = std::ranges::find_if(adapter->install_roots, [&](const records::InstallRoot& r) {
    return r.id == root_id && r.kind == records::RootKind::RegisteredUser;
  });
  if (root == adapter->install_roots.end()) return fail(AppError::invalid(std::string(kNotUserRootText)));
  if (std::ranges::find(root->platforms, *platform) == root->platforms.end()) {
    return fail(AppError::unsupported(std::string(kRootPlatformText)));
  }

  if (!directory.starts_with('/')) return fail(AppError::denied(std::string(kNotRealDirectoryText)));
  const std::string given(directory);
  struct stat st {};
  if (::lstat(given.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "metadata " + given));
  if (!S_ISDIR(st.st_mode)) return fail(AppError::denied(std::string(kNotRealDirectoryText)));
  auto canonical = games::canonicalize(given);
  if (!canonical) return fail(std::move(canonical.error()));
  if (!util::is_valid_utf8(*canonical)) return fail(AppError::invalid(std::string(kUserRootNotUtf8Text)));
  if (auto ok = safe_fs::check_folder_manageable(*canonical); !ok) return fail(std::move(ok.error()));
  // Neither side may hold the other: a root inside the data root or the application folder would
  // let installs write into the manager's own files, one above them would take them in whole.
  if (games::parent_path(*canonical).empty() || storage_location::overlaps_manager_data(roots, *canonical)) {
    return fail(AppError::denied(std::string(kUserRootOverlapsText)));
  }

  auto registered = load_game_user_roots(db, game_id);
  if (!registered) return fail(std::move(registered.error()));
  if (auto it = registered->find(std::string(root_id)); it != registered->end() && it->second != *canonical) {
    return fail(AppError::conflict(std::string(kUserRootTakenText)));
  }
  auto locked = db.lock();
  auto inserted = locked->execute(
      "INSERT INTO game_user_roots(game_id,root_id,path,created_at) VALUES (?1,?2,?3,?4) "
      "ON CONFLICT(game_id,root_id) DO NOTHING",
      {game_id, root_id, *canonical, util::now_timestamp()});
  if (!inserted) return fail(std::move(inserted.error()));
  return canonical;
}

namespace {

std::string_view platform_display(records::Platform platform) {
  switch (platform) {
    case records::Platform::Windows: return "Windows";
    case records::Platform::Macos: return "Macos";
    case records::Platform::Linux: return "Linux";
  }
  return "";
}

// `base` joined with a relative text, "." and ".." folded lexically; none when it climbs out.
std::optional<std::string> join_inside(std::string_view base, std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= relative.size()) {
    const auto next = relative.find_first_of("/\\", at);
    const auto piece = relative.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (piece == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.emplace_back(piece);
    }
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  std::string joined(base);
  for (const auto& part : parts) joined = games::join_path(joined, part);
  return joined;
}

AppError outside_allowed(std::string_view path, const std::vector<std::string>& allowed) {
  std::string text = "路径不在允许的管理根内: " + std::string(path) + "（允许：";
  for (std::size_t i = 0; i < allowed.size(); ++i) text += (i == 0 ? "" : "；") + allowed[i];
  return AppError::path_escape(text + "）");
}

bool within_any(std::string_view path, const std::vector<std::string>& allowed) {
  return std::ranges::any_of(allowed, [&](const std::string& root) { return games::path_within(root, path); });
}

}  // namespace

Result<std::string> check_game_root_intact(const records::GameAdapter& adapter, std::string_view root_id,
                                           records::Platform platform, std::string_view game_root,
                                           const UserRootMap& user_roots, const std::vector<std::string>& allowed) {
  const auto root = std::ranges::find(adapter.install_roots, root_id, &records::InstallRoot::id);
  if (root == adapter.install_roots.end()) return fail(AppError::not_found("安装根: " + std::string(root_id)));
  if (std::ranges::find(root->platforms, platform) == root->platforms.end()) {
    return fail(
        AppError::unsupported("安装根 " + std::string(root_id) + " 不支持 " + std::string(platform_display(platform))));
  }
  std::string base;
  if (root->kind == records::RootKind::Game) {
    base = game_root;
  } else {
    const auto registered = user_roots.find(std::string(root_id));
    if (registered == user_roots.end()) {
      return fail(AppError::denied("先登记用户管理根 " + std::string(root_id) + "；discoveryHints 不授予写入权限"));
    }
    base = registered->second;
  }
  if (!base.starts_with('/')) return fail(AppError::path_escape("管理根必须是绝对路径"));
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "metadata " + base));
  auto canonical = games::canonicalize(base);
  if (!canonical) return fail(std::move(canonical.error()));
  if (!S_ISDIR(st.st_mode) || *canonical != base) {
    return fail(AppError::denied("此游戏/用户管理根缺失或已被链接替换，请重新核对原登记目录"));
  }
  if (!within_any(*canonical, allowed)) return fail(outside_allowed(*canonical, allowed));
  auto joined = join_inside(*canonical, root->relative_path);
  if (!joined) return fail(outside_allowed(root->relative_path, {*canonical}));
  if (!within_any(*joined, allowed)) return fail(outside_allowed(*joined, allowed));
  return *joined;
}

std::string user_root_map_json(const UserRootMap& roots) { return json::write(roots); }

Result<std::string> resolve_adapter_data_path(const records::GameAdapter& adapter, const records::AdapterPath& entry,
                                              records::Platform platform, std::string_view game_root,
                                              const UserRootMap& user_roots, const std::vector<std::string>& allowed) {
  if (auto ok = adapters::validate_package_relative_path(entry.path, false); !ok) return fail(std::move(ok.error()));
  if (std::ranges::find(entry.platforms, platform) == entry.platforms.end()) {
    return fail(AppError::unsupported("数据路径不支持当前平台"));
  }
  auto root = check_game_root_intact(adapter, entry.root, platform, game_root, user_roots, allowed);
  if (!root) return fail(std::move(root.error()));
  // The adapter names the file as the game sees it, without regard to letter case.
  const std::filesystem::path joined = paths::normalize_path_components(
      paths::on_disk_spelling_or_join(std::filesystem::path(*root), entry.path));
  auto inside = paths::require_path_within_roots(joined, {std::filesystem::path(*root)});
  if (!inside) return fail(std::move(inside.error()));
  return inside->string();
}

}  // namespace vlm::game_roots
