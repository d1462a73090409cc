/*
 * Compares a stored game root with the disk in two rounds: the local lstat and canonical form,
 * then the shared registered-root check, whose answer must equal the same text again.
 */
#include "games/actions/game_root_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "games/registry/game_root.hpp"

namespace vlm::game_actions {

Result<std::string> check_registered_game_root(const storage_location::ManagedRoots& roots, std::string_view root) {
  const std::string path(root);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(AppError::not_found(std::string(kRootMissingText)));
    return fail(AppError::other("无法读取已登记的游戏根目录: " + std::string(std::strerror(errno))));
  }
  auto canonical = games::canonicalize(path);
  if (!canonical) return fail(AppError::other("无法解析已登记的游戏根目录: " + canonical.error().text()));
  // lstat does not follow a final link, so a root that became a link to a folder fails S_ISDIR; a
  // link higher up shows as a differing canonical path.
  if (!S_ISDIR(st.st_mode) || *canonical != path) return fail(AppError::denied(std::string(kRootReplacedText)));
  auto intact = storage_location::check_registered_root_intact(roots, *canonical, {*canonical}, false);
  if (!intact) return fail(std::move(intact.error()));
  if (intact->string() != *canonical) return fail(AppError::denied(std::string(kRootReplacedText)));
  return canonical;
}

}  // namespace vlm::game_actions
