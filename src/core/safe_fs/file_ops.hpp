// Safe file operations: create a new file or directory (never replacing one), open an existing
// regular file, look up the identity of a path, and compare what is open with what a path names
// now. Every path is opened through directory_handle.hpp, so no link is followed and no other
// mount is entered. Touches the disk; blocking; holds no lock.
#pragma once

#include <optional>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "core/platform/unique_fd.hpp"

namespace vlm::safe_fs {

using platform::FileIdentity;
using platform::UniqueFd;

// The Conflict error "文件对象已改变: {}" naming the path's display text.
AppError object_changed_error(std::string_view path);

// One new directory at the path; missing parents are created. An existing name fails with kind
// "already exists".
Status create_dir_new(std::string_view path);
// The same, the new directory (not its parents) created its owner's alone (0700).
Status create_private_dir_new(std::string_view path);
// One new regular file, open for writing; missing parents are created.
Result<UniqueFd> create_file_new(std::string_view path);
// An existing regular file, open for reading; the parent must exist. A directory fails as an Io
// error.
Result<UniqueFd> open_file_read(std::string_view path);
// An existing file (`create` false) or a new one (`create` true) open for reading and writing,
// then checked with verify_regular_file_handle.
Result<UniqueFd> open_file_read_write(std::string_view path, bool create);
// The descriptor is a regular file with exactly one link, not deleted, and the path names it
// now; otherwise the Conflict "文件对象已改变: {}".
Status verify_regular_file_handle(int fd, std::string_view path);
// The path as a directory, created with its missing parents.
Status ensure_dir_path(std::string_view path);

// The identity of what the path names, without following links; none when nothing usable is
// there (missing anywhere on the way, deleted, a file with several hard links, a volume root
// that is no directory). Links, other mounts and the other refusals of the layer are errors.
Result<std::optional<FileIdentity>> stat_path(std::string_view path);
// The identity of an open descriptor.
Result<FileIdentity> query_handle_identity(int fd);
// verify_regular_file_handle, then the descriptor's identity.
Result<FileIdentity> query_regular_file_identity(int fd, std::string_view path);

}  // namespace vlm::safe_fs
