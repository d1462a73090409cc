// A work directory the program created and keeps open while it works inside it. Every operation
// first proves that the path still names the directory held open, and then works relative to
// the held descriptor. Touches the disk; blocking; holds no lock.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/safe_fs/directory_handle.hpp"

namespace vlm::safe_fs {

struct HeldDirectory {
  std::string path;
  DirectoryHandle directory;
};

// Creates exactly one new directory whose parent must exist, and holds it open.
Result<HeldDirectory> create_dir_existing_parent(std::string_view path);
// The held descriptor is a directory, not deleted, and the path names it now; otherwise the
// Conflict "文件对象已改变: {}" naming the held path.
Status verify_held_directory(const HeldDirectory& held);
// The identity of the held directory and a copy of its path, after verify_held_directory.
Result<std::pair<platform::FileIdentity, std::string>> held_directory_identity(const HeldDirectory& held);
// Creates the missing directories of a relative text ("\" and "/" separate) below the held one.
Status create_dir_path_in(const HeldDirectory& held, std::string_view relative);
// Creates a new file (never replacing one) at a relative text below the held directory, with its
// missing parent directories; open for writing.
Result<platform::UniqueFd> create_file_in_dir(const HeldDirectory& held, std::string_view relative);

}  // namespace vlm::safe_fs
