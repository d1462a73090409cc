// Opening from a verified local volume: the root of the mount that holds a path is proven to be
// the root of a local disk file system, and every further name is opened relative to the
// descriptor of the directory above it, never following a symbolic link and never crossing into
// another mount. Touches the disk (opens, fstat, the mount table); blocking; holds no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/safe_fs/safe_path.hpp"
#include "core/util/thread_scope.hpp"

namespace vlm::safe_fs {

// An open directory that keeps a chain of ancestors open up to its volume root (the folders it
// was opened through). Copies
// share the descriptors; the last copy closes them. Linux has no share modes, so a held chain
// does not stop others from renaming its directories: every operation works relative to the
// descriptors, and the identity checks of the operations notice a path that names another object.
class DirectoryHandle {
 public:
  int fd() const;
  // The directory's status as read when it was opened.
  const platform::FileStatus& status() const;
  // The directory it was opened relative to; null for a volume root.
  const DirectoryHandle* parent() const;

  static DirectoryHandle adopt(platform::UniqueFd fd, platform::FileStatus status, const DirectoryHandle* parent);

 private:
  struct Node;
  explicit DirectoryHandle(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// How a directory is opened: to walk through it (O_PATH) or to read its entries.
enum class DirAccess { Walk, List };

enum class Disposition {
  OpenExisting,
  CreateFile,              // O_CREAT | O_EXCL: an existing name fails with kind "already exists"
  CreateDirectory,         // mkdirat, then opened to walk
  CreatePrivateDirectory,  // the same, the new directory its owner's alone (0700)
};

// An object opened by name below a directory: its descriptor (owned) and its status.
struct OpenedObject {
  platform::UniqueFd fd;
  platform::FileStatus status;
};

// The root of the mount holding `path` and the number of the path's components it covers. The
// mount must be a local disk (or memory) file system and the descriptor the root of that mount.
// `access` is how the root is opened when it is the whole path; otherwise it is opened to walk.
struct VolumeRoot {
  DirectoryHandle root;
  std::size_t covered_components = 0;
};
Result<VolumeRoot> open_local_volume_root(const SafePath& path, DirAccess access);

// While one of these lives on a thread, open_local_volume_root on that thread proves each mount
// root once: the mount table is taken at the first call and a root opened to walk is kept and
// handed out again. Every name below a root is still opened and checked each time, so a link or
// mount placed on the way since is refused as before. Scopes one transaction's run, whose paths
// share a few volumes. An inner scope shares the outer one.
class VolumeRootReuse {
 public:
  VolumeRootReuse();
  ~VolumeRootReuse();

  struct Memo;

 private:
  util::ThreadScope<Memo> scope_;
};

// Opens one name below `parent` with the POSIX access `flags` (O_PATH, O_RDONLY, O_WRONLY or
// O_RDWR). An existing name is checked by validate_machine_name, a name a create disposition
// makes by validate_windows_name. A symbolic link or a mount point fails with "Windows 路径包含重解析点"; a device,
// FIFO or socket with "只允许打开 Windows 磁盘上的文件或目录"; a name the kernel reports in
// another form with "不允许使用 Windows 路径别名"; a missing name is an Io error of kind "not
// found", an existing one under a create disposition of kind "already exists".
Result<OpenedObject> open_relative_no_reparse(const DirectoryHandle& parent, std::string_view name, int flags,
                                              Disposition disposition);

// open_relative_no_reparse of a directory; anything else fails with "Windows 路径组件不是目录".
Result<DirectoryHandle> open_dir_component(const DirectoryHandle& parent, std::string_view name, DirAccess access,
                                           Disposition disposition);

enum class CreateMissing { No, Yes };

// The whole way down to the last of `names` in one open (O_PATH with the extra `flags`), for the
// common case where every name exists and is a plain folder on the start's mount and the last is
// a folder or a regular file there: the kernel refuses links and mount crossings on the way, and
// the name it records for the end must be the start's followed by exactly the names asked for,
// so a name reached in another spelling is noticed as a walk would notice it. Anything else
// (a missing name, a refusal, no openat2, no /proc) answers nothing, and the caller takes the
// walk one name at a time, which gives the precise error.
std::optional<OpenedObject> open_in_one(const DirectoryHandle& start, const std::vector<std::string_view>& names, int flags);

// Each name in turn as a directory, creating missing ones when asked (a name created meanwhile by
// someone else is opened). The start itself for no names.
// Where every name exists the way down is opened at once, and the held chain then goes from the
// end straight to the start.
Result<DirectoryHandle> walk_dir_components(const DirectoryHandle& start, const std::vector<std::string_view>& names,
                                            CreateMissing create);

// The whole path taken as a directory.
Result<DirectoryHandle> open_path_on_local_volume(std::string_view path, CreateMissing create);
// The path's directory, opened so that its entries can be read.
Result<DirectoryHandle> open_dir_for_listing(std::string_view path);
// A relative text ("\" and "/" separate) below `start`; the start itself for an empty text.
Result<DirectoryHandle> open_dir_below(const DirectoryHandle& start, std::string_view relative, CreateMissing create);

// The directory above the path's last name, and that name (not opened). A volume root (a path
// that is itself a mount point) has no parent here and fails with the path error.
struct ParentDir {
  DirectoryHandle dir;
  std::string name;
};
Result<ParentDir> open_parent_dir(std::string_view path, CreateMissing create);

// The Denied error "Windows 路径包含重解析点".
AppError reparse_point_error();

}  // namespace vlm::safe_fs
