/*
 * Moves a path to a free name and deletes directory trees, checking objects by recorded identity
 * instead of trusting path text. A move opens both parent directories, checks the source, renames
 * by name between the held parents and then looks at what landed at the target. A tree removal
 * opens the directory through its held parent, empties it recursively by descriptor and unlinks
 * the emptied directory last. System calls look names up anew, so identities are compared again
 * after the rename and before the final unlink.
 */
#include "core/safe_fs/move_remove.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/platform/beneath_open.hpp"
#include "core/platform/dir_read.hpp"
#include "core/platform/io_events.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"

namespace vlm::safe_fs {

namespace {

constexpr std::string_view kTargetExistsFormat = "目标已存在: {}";
// Each level of a removal holds one descriptor; deeper trees than this are not ours to remove.
constexpr int kMaxRemoveDepth = 256;
constexpr std::size_t kRecordBufferBytes = 64 * 1024;

// Sets the kind for EXDEV itself, so callers can tell a move between file systems from other
// failures. Other codes keep the mapping of io_from_errno, on whose "already exists" kind
// move_path_no_replace depends.
AppError rename_errno_error(int err, std::string_view name) {
  if (err == EXDEV) {
    return AppError::io(fmt::format("{}: {} (os error {})", paths::display_path(std::string(name)), std::strerror(err), err),
                        "crosses devices");
  }
  return AppError::io_from_errno(err, paths::display_path(std::string(name)));
}

// Does not follow a link, so a symbolic link yields its own identity. Any failure gives an empty
// optional, which compares unequal to every identity; callers thus treat a vanished name as a
// changed object.
std::optional<platform::FileIdentity> identity_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return platform::FileIdentity::from_stat(st);
}

// The names in an open directory (not "." or ".."), read to the end.
Result<std::vector<std::string>> list_names(int dir_fd, std::string_view display) {
  std::vector<std::string> names;
  // Allocated per listing and freed on return, so nested levels of a removal keep only their name
  // lists, not a buffer each.
  std::vector<std::byte> buffer(kRecordBufferBytes);
  // The descriptor keeps its read position, and remove_contents lists the same one repeatedly.
  // Without the rewind a second pass could start at the end and take the directory for empty.
  if (auto ok = platform::rewind_directory(dir_fd); !ok) return fail(AppError::io_from_errno(ok.error(), display));
  while (true) {
    auto filled = platform::read_directory_records(dir_fd, buffer);
    if (!filled) return fail(AppError::io_from_errno(filled.error(), display));
    if (*filled == 0) return names;
    std::size_t offset = 0;
    while (offset < *filled) {
      // One read returns several records of varying length. With 56 bytes filled by records of 24
      // and 32, parsing happens at offsets 0 and 24, and the loop ends at 56.
      auto record = parse_dir_records(std::span<const std::byte>(buffer.data() + offset, *filled - offset));
      if (!record) return fail(record.error());
      // A record may carry no name; its length is still added, otherwise the loop would parse it
      // forever.
      if (record->name) names.push_back(std::move(*record->name));
      offset += record->length;
    }
  }
}

// Empties the directory open at `dir_fd`, never leaving it: subdirectories are opened beneath it
// without crossing into another mount, links and files are unlinked by name in it.
Status remove_contents(int dir_fd, std::uint64_t device, std::string_view display, int depth) {
  // The first call passes 0, so depth 256 is still accepted and 257 fails before anything at that
  // level is listed.
  if (depth > kMaxRemoveDepth) return fail(AppError::io(fmt::format("{}: 目录层级过深", display), "other"));
  // Removing while reading may make a file system skip entries; read again until nothing is left.
  while (true) {
    auto names = list_names(dir_fd, display);
    if (!names) return fail(names.error());
    // Only an empty listing ends the loop, so a pass that removed everything is followed by one
    // more read. Entries added meanwhile are removed too.
    if (names->empty()) return {};
    for (const auto& name : *names) {
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The entry vanished after it was listed, which is the wanted result; the unlink calls
        // below treat ENOENT alike.
        if (errno == ENOENT) continue;
        return fail(AppError::io_from_errno(errno, display));
      }
      if (S_ISDIR(st.st_mode)) {
        // Another device number means a mounted file system, refused before it is opened. A bind
        // mount of the same file system has an equal number and passes here; the open below
        // refuses that crossing.
        if (static_cast<std::uint64_t>(st.st_dev) != device) return fail(reparse_point_error());
        auto child = platform::open_beneath(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0,
                                            platform::MountCrossing::Refuse);
        if (!child) {
          if (child.error() == ELOOP || child.error() == EXDEV) return fail(reparse_point_error());
          return fail(AppError::io_from_errno(child.error(), display));
        }
        // A failure below stops every level at once. What was already removed stays removed.
        if (auto ok = remove_contents(child->get(), device, display, depth + 1); !ok) return fail(ok.error());
        // AT_REMOVEDIR only removes an empty directory, so an entry created since the child's last
        // listing makes this fail instead of being lost.
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
          if (errno != ENOENT) return fail(AppError::io_from_errno(errno, display));
        } else {
          platform::note_io_change(platform::IoChange::Remove, dir_fd, name);
        }
      } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
        if (errno != ENOENT) return fail(AppError::io_from_errno(errno, display));
      } else {
        platform::note_io_change(platform::IoChange::Remove, dir_fd, name);
      }
    }
  }
}

}  // namespace

Status rename_relative_no_replace(const DirectoryHandle& from_dir, std::string_view from_name, const DirectoryHandle* to_dir,
                                  std::string_view new_name) {
  // Only the new name must meet the Windows rule; the old one already exists and is passed on as
  // it is.
  if (auto ok = validate_windows_name(new_name); !ok) return fail(ok.error());
  const int target_fd = to_dir != nullptr ? to_dir->fd() : from_dir.fd();
  auto renamed = platform::rename_no_replace(from_dir.fd(), std::string(from_name), target_fd, std::string(new_name));
  if (!renamed) return fail(rename_errno_error(renamed.error(), new_name));
  return {};
}

Status move_path_no_replace(std::string_view from, std::string_view to,
                            const std::optional<platform::FileIdentity>& expected) {
  auto source_parent = open_parent_dir(from, CreateMissing::No);
  if (!source_parent) return fail(source_parent.error());
  auto target_parent = open_parent_dir(to, expected ? CreateMissing::No : CreateMissing::Yes);
  if (!target_parent) return fail(target_parent.error());

  // O_PATH is enough to identify the object and needs no read permission on it.
  auto source = open_relative_no_reparse(source_parent->dir, source_parent->name, O_PATH, Disposition::OpenExisting);
  if (!source) return fail(source.error());
  const auto& status = source->status;
  // Directories are exempt from the link count, which subdirectories raise on many file systems.
  // An expected identity with birth set is refused without comparing the rest.
  if (status.delete_pending() || (!status.is_dir() && status.link_count != 1) ||
      (expected &&
       (expected->birth || expected->volume != status.identity.volume || expected->object != status.identity.object))) {
    return fail(object_changed_error(from));
  }

  auto renamed = rename_relative_no_replace(source_parent->dir, source_parent->name, &target_parent->dir,
                                            target_parent->name);
  if (!renamed) {
    // The kind is matched by its text, so rewording it elsewhere would turn this Conflict into a
    // plain Io error.
    if (renamed.error().os_kind() == "already exists") {
      return fail(AppError::conflict(fmt::format(fmt::runtime(kTargetExistsFormat), paths::display_path(std::string(to)))));
    }
    return fail(renamed.error());
  }
  // The source name is looked up again by the rename. Should another object have taken its place
  // since the check, put that one back and report the change.
  if (identity_at(target_parent->dir.fd(), target_parent->name) != status.identity) {
    (void)platform::rename_no_replace(target_parent->dir.fd(), target_parent->name, source_parent->dir.fd(),
                                      source_parent->name);
    // Putting the object back is best effort: its result is dropped, and the caller gets the same
    // error either way.
    return fail(object_changed_error(from));
  }
  // Reached only after the identity check, so a rename that was undone is not noted.
  platform::note_io_step(platform::IoStep::Rename, from, to);
  return {};
}

Status remove_dir_tree_if_same(std::string_view path, const platform::FileIdentity& expected) {
  auto parent = open_parent_dir(path, CreateMissing::No);
  if (!parent) return fail(parent.error());
  auto dir = open_dir_component(parent->dir, parent->name, DirAccess::List, Disposition::OpenExisting);
  if (!dir) {
    const auto& error = dir.error();
    // A missing directory or a Denied open counts as a changed object; other failures reach the
    // caller as they are.
    const bool gone_or_swapped = error.kind() == ErrorKind::Denied || error.os_kind() == "not found";
    return fail(gone_or_swapped ? object_changed_error(path) : error);
  }
  // The identity comes from the open descriptor, so the object checked here is the one emptied
  // below, whatever the path names by then.
  if (dir->status().identity != expected) return fail(object_changed_error(path));

  const std::string display = paths::display_path(std::string(path));
  if (auto ok = remove_contents(dir->fd(), dir->status().identity.device(), display, 0); !ok) return fail(ok.error());
  // The emptied directory goes last, and only if the name in the held parent is still it.
  if (identity_at(parent->dir.fd(), parent->name) != expected) return fail(object_changed_error(path));
  // Unlike inside the tree, ENOENT is an error here.
  if (::unlinkat(parent->dir.fd(), parent->name.c_str(), AT_REMOVEDIR) != 0) {
    return fail(AppError::io_from_errno(errno, display));
  }
  platform::note_io_change(platform::IoChange::Remove, parent->dir.fd(), parent->name);
  return {};
}

}  // namespace vlm::safe_fs
