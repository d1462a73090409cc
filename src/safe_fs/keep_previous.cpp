#include "safe_fs/keep_previous.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/beneath_open.hpp"
#include "platform/fd_io.hpp"
#include "util/uuid.hpp"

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

enum class Flush : std::uint8_t { Now, Later };

// Writes `content` under a fresh name in the folder and answers the name.
Result<std::string> write_fresh(const DirectoryHandle& dir, std::string_view content, Flush flush) {
  const std::string fresh = std::string(kNewMetadataPrefix) + util::new_uuid_v4();
  auto file = platform::open_beneath(dir.fd(), fresh, O_WRONLY | O_CREAT | O_EXCL, kMetadataMode,
                                     platform::MountCrossing::Refuse);
  if (!file) return fail(step_error(file.error(), "create", fresh));
  if (auto ok = platform::write_all(file->get(), content); !ok) return fail(std::move(ok.error()));
  if (flush == Flush::Now && ::fsync(file->get()) != 0) return fail(step_error(errno, "flush", fresh));
  if (auto ok = platform::close_checked(*file, fresh); !ok) return fail(std::move(ok.error()));
  return fresh;
}

// Moves an existing `target` aside under a ".previous_" name, then `fresh` into its place.
Status move_into_place(const DirectoryHandle& dir, const std::string& target, const std::string& fresh) {
  struct stat st {};
  if (::fstatat(dir.fd(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto ok = move_no_replace(dir.fd(), target, std::string(kPreviousMetadataPrefix) + util::new_uuid_v4()); !ok) {
      return ok;
    }
  } else if (errno != ENOENT) {
    return fail(step_error(errno, "stat", target));
  }
  return move_no_replace(dir.fd(), fresh, target);
}

// The folder opened to read: it may be held to walk only, which neither fsync nor syncfs accept.
Result<platform::UniqueFd> open_folder_to_read(const DirectoryHandle& dir, std::string_view target) {
  platform::UniqueFd folder(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(step_error(errno, "open folder of", target));
  return folder;
}

// Flushes every volume that holds one of the writes' folders, once each.
Status flush_volumes(std::span<const MetadataWrite> writes) {
  std::set<std::uint64_t> flushed;
  for (const auto& write : writes) {
    if (!flushed.insert(write.dir->status().identity.volume).second) continue;
    auto folder = open_folder_to_read(*write.dir, write.name);
    if (!folder) return fail(std::move(folder.error()));
    if (::syncfs(folder->get()) != 0) return fail(step_error(errno, "flush volume of", write.name));
  }
  return {};
}

}  // namespace

Status replace_file_keeping_previous(const DirectoryHandle& dir, std::string_view name, std::string_view content) {
  const std::string target(name);
  auto fresh = write_fresh(dir, content, Flush::Now);
  if (!fresh) return fail(std::move(fresh.error()));
  if (auto ok = move_into_place(dir, target, *fresh); !ok) return ok;
  // The names changed in the folder: flush it too, so that a crash cannot bring back the old name
  // without the new one.
  auto folder = open_folder_to_read(dir, target);
  if (!folder) return fail(std::move(folder.error()));
  if (::fsync(folder->get()) != 0) return fail(step_error(errno, "flush folder of", target));
  return {};
}

Status replace_files_keeping_previous(std::span<const MetadataWrite> writes) {
  std::vector<std::string> fresh;
  fresh.reserve(writes.size());
  for (const auto& write : writes) {
    auto written = write_fresh(*write.dir, write.content, Flush::Later);
    if (!written) return fail(std::move(written.error()));
    fresh.push_back(std::move(*written));
  }
  // Every content is on disk before any of them takes its name.
  if (auto ok = flush_volumes(writes); !ok) return ok;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (auto ok = move_into_place(*writes[i].dir, writes[i].name, fresh[i]); !ok) return ok;
  }
  return flush_volumes(writes);
}

}  // namespace vlm::safe_fs
