#include "storage/credentials/plain_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/platform/atomic_file.hpp"
#include "storage/credentials/credential_store.hpp"

namespace vlm::credentials {

namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

Result<bool> canonical_equals(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(AppError::io_from_errno(ec.value(), "canonicalize " + path.string()));
  // Component for component, names exactly.
  return std::equal(canonical.begin(), canonical.end(), path.begin(), path.end());
}

// Only the user reaches the folder: one of another account is refused, and one of the user's
// own that others may list, enter or change is narrowed to its owner. Through the opened folder,
// so that an entry swapped in after the checks above is never changed.
Status keep_to_owner(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return fail(AppError::other(std::string(kPlainDirectoryText)));
    return fail(AppError::io_from_errno(errno, "open " + dir.string()));
  }
  Status result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = fail(AppError::io_from_errno(errno, "inspect " + dir.string()));
  } else if (st.st_uid != ::geteuid()) {
    result = fail(AppError::other(std::string(kPlainDirectoryText)));
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, st.st_mode & S_IRWXU) != 0) {
    result = fail(AppError::io_from_errno(errno, "restrict " + dir.string()));
  }
  ::close(fd);
  return result;
}

}  // namespace

Status ensure_plain_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
      return fail(AppError::io_from_errno(errno, "create " + dir.string()));
    }
  }
  if (::lstat(dir.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "inspect " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(AppError::other(std::string(kPlainDirectoryText)));
  auto same = canonical_equals(dir);
  if (!same) return fail(std::move(same.error()));
  if (!*same) return fail(AppError::other(std::string(kPlainDirectoryText)));
  return keep_to_owner(dir);
}

Result<std::filesystem::path> make_canonical_folder(const std::filesystem::path& folder) {
  // What is missing of the path, innermost first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(AppError::io_from_errno(errno, "create " + folder.string()));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    // Another process may make it meanwhile; it is then taken as it is.
    if (::mkdir(at->c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
      return fail(AppError::io_from_errno(errno, "create " + folder.string()));
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "create " + folder.string()));
  if (!S_ISDIR(st.st_mode)) return fail(AppError::io_from_errno(ENOTDIR, "create " + folder.string()));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return fail(AppError::io_from_errno(ec.value(), "canonicalize " + folder.string()));
  return canonical;
}

Result<std::filesystem::path> ensure_private_folder(const std::filesystem::path& app_folder) {
  auto root = make_canonical_folder(app_folder);
  if (!root) return fail(std::move(root.error()));
  auto dir = *root / kPrivateDirName;
  if (auto ok = ensure_plain_directory(dir); !ok) return fail(std::move(ok.error()));
  return dir;
}

Status check_plain_file(const std::filesystem::path& file, std::uint64_t max_bytes) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "inspect " + file.string()));
  // Only regular files: a pipe or device in this place could stall or feed the start-up.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return fail(AppError::other(std::string(kPlainFileText)));
  }
  auto same = canonical_equals(file);
  if (!same) return fail(std::move(same.error()));
  if (!*same) return fail(AppError::other(std::string(kPlainFileText)));
  return {};
}

Status write_new_store_file(const std::filesystem::path& file, std::string_view bytes) {
  return platform::write_new_file(file, bytes, kPrivateFileMode);
}

Status replace_store_file(const std::filesystem::path& file, std::string_view bytes) {
  return platform::replace_file(file, bytes, kPrivateFileMode);
}

}  // namespace vlm::credentials
