/*
 * Decides whether a diagnosis may read a path and proves that an open file has not changed since.
 * The path check runs both before and after the open; then the handle is compared with the path,
 * and its size and time are stored beside it. A later re-check repeats these steps against the
 * stored values, so a caller keeps the returned struct for as long as it reads.
 */
#include "mods/diagnostics/diagnostic_paths.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/managed_root.hpp"

namespace vlm::diagnostics {
namespace fs = std::filesystem;

namespace {

AppError escape_error(const fs::path& path) { return AppError::path_escape(path.string()); }

// Counts the root directory as a component too, so /g/mods gives 3.
std::size_t component_count(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

Status resolve_diagnostic_path(const DiagnosticRoots& roots, const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(escape_error(path));
  // Roots are matched by component, so /g/../x would pass as lying under /g if dots were let
  // through.
  for (const auto& component : path) {
    if (component == "." || component == "..") return std::unexpected(escape_error(path));
  }
  // The deepest root that holds the path; of equally deep ones, the later.
  const fs::path* root = nullptr;
  for (const auto& candidate : roots) {
    if (!paths::path_starts_with_components_exact(candidate, path)) continue;
    // With roots /g and /g/mods, the path /g/mods/a.log picks the second, 3 components against 2.
    if (root == nullptr || component_count(candidate) >= component_count(*root)) root = &candidate;
  }
  if (root == nullptr) return std::unexpected(escape_error(path));
  if (auto ok = safe_fs::verify_managed_root(root->string()); !ok) return ok;

  struct stat root_stat {};
  if (::lstat(root->c_str(), &root_stat) != 0) return std::unexpected(AppError::io_from_errno(errno, "读取管理根属性"));
  // Walk below the root without following anything: a symbolic link or another mount (a bind
  // mount is no link, so the device tells it) ends the walk with a refusal.
  fs::path prefix = *root;
  auto it = path.begin();
  // Skips the root's own components: for /g/mods and /g/mods/a.log the walk begins at a.log.
  for (auto r = root->begin(); r != root->end(); ++r) ++it;
  for (; it != path.end(); ++it) {
    if (it->empty()) continue;
    prefix /= *it;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      // Nothing exists from here on, so no later component can be a link.
      if (errno == ENOENT || errno == ENOTDIR) break;
      return std::unexpected(AppError::io_from_errno(errno, "读取路径属性"));
    }
    if (S_ISLNK(st.st_mode) || st.st_dev != root_stat.st_dev) {
      return std::unexpected(AppError::denied("诊断不跟随符号链接: " + prefix.string()));
    }
  }

  // Only the chosen root is given, so a path that leads into another registered root is refused as
  // well.
  auto canonical = paths::require_path_within_roots(path, {*root});
  if (!canonical) return std::unexpected(canonical.error());
  if (!paths::path_components_equal(*canonical, path)) return std::unexpected(AppError::denied("诊断路径已被重定向"));
  return {};
}

Result<FileSnapshot> snapshot_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(AppError::io_from_errno(errno, "读取文件属性"));
  return FileSnapshot{static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

Result<OpenDiagnosticFile> open_diagnostic_file(const DiagnosticRoots& roots, const fs::path& path) {
  if (auto ok = resolve_diagnostic_path(roots, path); !ok) return std::unexpected(ok.error());
  auto fd = safe_fs::open_file_read(path.string());
  if (!fd) return std::unexpected(fd.error());
  // The first check came before the handle existed; this one catches a component swapped in
  // between.
  if (auto ok = resolve_diagnostic_path(roots, path); !ok) return std::unexpected(ok.error());
  if (auto identity = safe_fs::query_regular_file_identity(fd->get(), path.string()); !identity) {
    return std::unexpected(identity.error());
  }
  auto snapshot = snapshot_of(fd->get());
  if (!snapshot) return std::unexpected(snapshot.error());
  return OpenDiagnosticFile{std::move(*fd), path, *snapshot};
}

Status recheck_diagnostic_file(const DiagnosticRoots& roots, const OpenDiagnosticFile& file) {
  if (auto ok = resolve_diagnostic_path(roots, file.path); !ok) return ok;
  if (auto identity = safe_fs::query_regular_file_identity(file.fd.get(), file.path.string()); !identity) {
    return std::unexpected(identity.error());
  }
  auto now = snapshot_of(file.fd.get());
  if (!now) return std::unexpected(now.error());
  // Nanoseconds are compared too, so a rewrite of equal length within the same second can still be
  // noticed.
  if (now->size != file.snapshot.size || now->modified.tv_sec != file.snapshot.modified.tv_sec ||
      now->modified.tv_nsec != file.snapshot.modified.tv_nsec) {
    return std::unexpected(AppError::conflict("读取期间文件有变化；请重新开始诊断"));
  }
  return {};
}

}  // namespace vlm::diagnostics
