#include "core/platform/beneath_open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/platform/io_events.hpp"
#include "core/platform/mounts.hpp"

namespace vlm::platform {

namespace {

// Cleared for good the first time the kernel answers ENOSYS.
std::atomic<bool> g_openat2_available{true};
std::atomic<bool> g_openat2_disabled{false};

// openat2 answers EAGAIN when a concurrent rename makes the RESOLVE_BENEATH check unsure.
constexpr int kRetriesOnEagain = 8;

int sys_openat2(int dir_fd, const char* name, open_how* how) {
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, name, how, sizeof(open_how)));
}

std::expected<UniqueFd, int> open_with_openat2(int dir_fd, const std::string& name, int flags, mode_t mode,
                                               MountCrossing crossing) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  if (crossing == MountCrossing::Refuse) how.resolve |= RESOLVE_NO_XDEV;
  for (int attempt = 0;; ++attempt) {
    const int fd = sys_openat2(dir_fd, name.c_str(), &how);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EAGAIN && attempt < kRetriesOnEagain) continue;
    return std::unexpected(errno);
  }
}

std::expected<UniqueFd, int> open_with_openat(int dir_fd, const std::string& name, int flags, mode_t mode,
                                              MountCrossing crossing) {
  const int fd = ::openat(dir_fd, name.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  if (crossing == MountCrossing::Refuse) {
    struct stat parent {};
    struct stat child {};
    if (::fstat(dir_fd, &parent) != 0 || ::fstat(fd, &child) != 0) return std::unexpected(errno);
    if (parent.st_dev != child.st_dev) return std::unexpected(EXDEV);
    // A bind mount of a folder of the same file system keeps the device number; only the mount
    // ids tell that the name leads out of the parent's mount.
    const auto parent_mount = descriptor_mount_id(dir_fd);
    const auto child_mount = descriptor_mount_id(fd);
    if (parent_mount && child_mount && *parent_mount != *child_mount) return std::unexpected(EXDEV);
  }
  return owned;
}

// Some container profiles filter openat2 and answer EPERM instead of ENOSYS. Opening "." as a
// bare path cannot be refused for any other reason, so one probe tells whether the call is usable.
bool openat2_usable() {
  static const bool usable = [] {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const int fd = sys_openat2(AT_FDCWD, ".", &how);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    return errno != ENOSYS && errno != EPERM;
  }();
  return usable;
}

}  // namespace

bool openat2_in_use() { return openat2_usable() && g_openat2_available.load() && !g_openat2_disabled.load(); }

#ifdef VLM_TEST_BUILD
void set_openat2_disabled_for_testing(bool disabled) { g_openat2_disabled.store(disabled); }
#endif

std::expected<UniqueFd, int> open_beneath(int dir_fd, const std::string& name, int flags, mode_t mode,
                                          MountCrossing crossing) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::unexpected(EINVAL);
  }
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (openat2_in_use()) {
    auto opened = open_with_openat2(dir_fd, name, flags, mode, crossing);
    if (opened || opened.error() != ENOSYS) return opened;
    g_openat2_available.store(false);
  }
  return open_with_openat(dir_fd, name, flags, mode, crossing);
}

std::expected<UniqueFd, int> open_path_beneath(int dir_fd, const std::string& path, int flags, MountCrossing crossing) {
  if (!openat2_in_use()) return std::unexpected(ENOSYS);
  if ((flags & O_CREAT) != 0) return std::unexpected(EINVAL);
  return open_with_openat2(dir_fd, path, flags | O_CLOEXEC | O_NOFOLLOW, 0, crossing);
}

std::expected<void, int> rename_no_replace(int from_dir, const std::string& from_name, int to_dir,
                                           const std::string& to_name) {
  if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(errno);
  }
  note_io_change(IoChange::Rename, from_dir, from_name, to_dir, to_name);
  return {};
}

}  // namespace vlm::platform
