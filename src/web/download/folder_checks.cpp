#include "web/download/folder_checks.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/paths/paths.hpp"

namespace vlm::download {
namespace {

Result<struct stat> lstat_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "lstat " + path.string()));
  return st;
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(AppError::io_from_errno(errno, "realpath " + path.string()));
  return std::filesystem::path(resolved.get());
}

// The canonical form of a folder: the text itself when it is already canonical and reached
// through no link (the check runs for every body chunk, and that proof is one system call),
// otherwise what realpath resolves.
Result<std::filesystem::path> canonical_folder(const std::filesystem::path& path) {
  if (paths::is_link_free_canonical_directory(path.native())) return path;
  return real_path(path);
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

AppError not_a_plain_dir() { return AppError::denied("下载目录不得是符号链接"); }

}  // namespace

Status check_download_folder(const std::filesystem::path& downloads_dir, const std::filesystem::path& folder) {
  auto root = lstat_of(downloads_dir);
  if (!root) return fail(root.error());
  if (!S_ISDIR(root->st_mode)) return fail(not_a_plain_dir());
  auto canonical_root = canonical_folder(downloads_dir);
  if (!canonical_root) return fail(canonical_root.error());
  if (!same_components(*canonical_root, downloads_dir.lexically_normal())) return fail(AppError::denied("下载根目录已变化"));
  auto own = lstat_of(folder);
  if (!own) return fail(own.error());
  if (!S_ISDIR(own->st_mode)) return fail(not_a_plain_dir());
  auto canonical = canonical_folder(folder);
  if (!canonical) return fail(canonical.error());
  if (!same_components(canonical->parent_path(), downloads_dir.lexically_normal())) {
    return fail(AppError::denied("下载缓存越界"));
  }
  return {};
}

Result<struct stat> stat_cache_file(const std::filesystem::path& path) {
  auto st = lstat_of(path);
  if (!st) return fail(st.error());
  if (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return fail(AppError::denied("下载缓存不得是链接或特殊文件"));
  return st;
}

Status check_fragment_length(const std::filesystem::path& path, std::uint64_t handle_length) {
  auto st = stat_cache_file(path);
  if (!st) return fail(st.error());
  if (static_cast<std::uint64_t>(st->st_size) != handle_length) return fail(AppError::denied("下载文件已变化"));
  return {};
}

}  // namespace vlm::download
