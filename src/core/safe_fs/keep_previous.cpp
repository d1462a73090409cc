#include "core/safe_fs/keep_previous.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform/beneath_open.hpp"
#include "core/platform/fd_io.hpp"
#include "core/platform/io_events.hpp"
#include "core/util/uuid.hpp"

namespace vlm::safe_fs {
namespace {

constexpr mode_t kMetadataMode = 0644;

AppError step_error(int err, std::string_view action, std::string_view name) {
  return AppError::io_from_errno(err, std::string(action) + " " + std::string(name));
}

Status move_no_replace(int dir_fd, const std::string& from, const std::string& to) {
  if (auto moved = platform::rename_no_replace(dir_fd, from, dir_fd, to); !moved) {
    return fail(step_error(moved.error(), "move " + from + " to", to));
  }
  return {};
}

}  // namespace

Status replace_file_keeping_previous(const DirectoryHandle& dir, std::string_view name, std::string_view content) {
  const std::string target(name);
  const std::string fresh = std::string(kNewMetadataPrefix) + util::new_uuid_v4();
  {
    auto file = platform::open_beneath(dir.fd(), fresh, O_WRONLY | O_CREAT | O_EXCL, kMetadataMode,
                                       platform::MountCrossing::Refuse);
    if (!file) return fail(step_error(file.error(), "create", fresh));
    platform::note_io_change(platform::IoChange::Create, dir.fd(), fresh);
    if (auto ok = platform::write_all(file->get(), content); !ok) return ok;
    platform::note_io_change(platform::IoChange::Write, file->get(), {});
    if (::fsync(file->get()) != 0) return fail(step_error(errno, "flush", fresh));
    platform::note_io_change(platform::IoChange::FileFlush, file->get(), {});
    platform::note_io_step(platform::IoStep::FileFlush, fresh);
    if (auto ok = platform::close_checked(*file, fresh); !ok) return ok;
  }
  struct stat st {};
  if (::fstatat(dir.fd(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto ok = move_no_replace(dir.fd(), target, std::string(kPreviousMetadataPrefix) + util::new_uuid_v4()); !ok) {
      return ok;
    }
  } else if (errno != ENOENT) {
    return fail(step_error(errno, "stat", target));
  }
  if (auto ok = move_no_replace(dir.fd(), fresh, target); !ok) return ok;
  // The names changed in the folder: flush it too, so that a crash cannot bring back the old name
  // without the new one. The directory may be held to walk only, so it is reopened to read.
  platform::UniqueFd folder(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(step_error(errno, "open folder of", target));
  if (::fsync(folder.get()) != 0) return fail(step_error(errno, "flush folder of", target));
  platform::note_io_change(platform::IoChange::FolderFlush, folder.get(), {});
  // The folder is known here by its handle only: the step names the file it now holds.
  platform::note_io_step(platform::IoStep::FolderFlush, target);
  return {};
}

}  // namespace vlm::safe_fs
