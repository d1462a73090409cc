/*
 * Opens directories and files beneath held descriptors, refusing links, foreign file systems and
 * other spellings of a name. A path is parsed, open_local_volume_root finds and checks the mount
 * that covers it, and walk_dir_components goes down the remaining components. The walk first tries
 * one open for the whole way and falls back to single steps through open_relative_no_reparse,
 * which also gives the precise errors. Each handle keeps the handle it was opened from alive.
 * Where a VolumeRootReuse memo is current, calls share one mount table and the roots opened to
 * walk.
 */
#include "core/safe_fs/directory_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/platform/beneath_open.hpp"
#include "core/platform/fd_path.hpp"
#include "core/platform/io_events.hpp"
#include "core/platform/mounts.hpp"

namespace vlm::safe_fs {

namespace {

constexpr std::string_view kReparseText = "Windows 路径包含重解析点";
constexpr std::string_view kNotDiskText = "只允许打开 Windows 磁盘上的文件或目录";
constexpr std::string_view kNotDirectoryText = "Windows 路径组件不是目录";
constexpr std::string_view kAliasText = "不允许使用 Windows 路径别名";
constexpr std::string_view kNotVolumeRootText = "Windows 盘符未指向本地卷根目录";
constexpr std::string_view kUnconfirmedLocalFormat = "无法确认 Windows 盘符是本地卷: {}";
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kNewDirectoryMode = 0777;
constexpr mode_t kPrivateDirectoryMode = 0700;

// An O_PATH descriptor can be the start of further opens but cannot be read, so listing needs
// O_RDONLY.
int directory_open_flags(DirAccess access) { return access == DirAccess::Walk ? O_PATH : O_RDONLY; }

AppError open_errno_error(int err, std::string_view name) {
  // Under openat2's resolve limits, ELOOP stands for a refused link and EXDEV for a refused mount
  // crossing or a way out, so both get the link error.
  if (err == ELOOP || err == EXDEV) return reparse_point_error();
  return AppError::io_from_errno(err, paths::display_path(std::string(name)));
}

AppError unconfirmed_local(std::string_view reason) {
  return AppError::denied(fmt::format(fmt::runtime(kUnconfirmedLocalFormat), reason));
}

// The checks every opened object passes: a plain file or directory, not a link, on the parent's
// file system.
Status check_object(const platform::FileStatus& status, std::uint64_t parent_device) {
  if (status.type == platform::ObjectType::Symlink) return fail(reparse_point_error());
  if (status.type == platform::ObjectType::Other) return fail(AppError::denied(std::string(kNotDiskText)));
  // A device other than the parent's means the name led onto another file system; it is reported
  // like a link.
  if (status.identity.device() != parent_device) return fail(reparse_point_error());
  return {};
}

// The kernel reaches an object under the name it was asked for; on a case-folding file system
// another spelling may reach it too. The name the kernel recorded must be the one requested.
Status check_no_alias(int fd, const platform::FileStatus& status, std::string_view name) {
  auto held = platform::descriptor_path(fd);
  if (!held) return {};  // no /proc: nothing to compare with
  std::string_view recorded = *held;
  // The suffix counts only together with a pending delete, because a live file may really be
  // called "x (deleted)".
  if (status.delete_pending() && recorded.ends_with(kDeletedSuffix)) {
    return fail(AppError::io(fmt::format("{}: 对象已被删除", paths::display_path(std::string(name))), "not found"));
  }
  const auto slash = recorded.rfind('/');
  if (slash != std::string_view::npos) recorded = recorded.substr(slash + 1);
  // Only the last component is compared: asked for "save" and recorded as "/mnt/games/Save", the
  // object is refused.
  if (recorded != name) return fail(AppError::denied(std::string(kAliasText)));
  return {};
}

Status clear_nonblocking(int fd) {
  // F_SETFL replaces the status flags as a set, so the present ones are read first; otherwise the
  // others would be lost.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(AppError::io_from_errno(errno, "fcntl"));
  return {};
}

// The same for a descriptor this file opened with `open_flags`: F_SETFL takes the status flags
// from them, so there is nothing to read first.
Status clear_nonblocking(int fd, int open_flags) {
  if (::fcntl(fd, F_SETFL, open_flags & ~O_NONBLOCK) != 0) return fail(AppError::io_from_errno(errno, "fcntl"));
  return {};
}

}  // namespace

// What the copies of one handle share. The descriptor closes when the last copy goes, and with it
// goes this node's hold on its parent.
struct DirectoryHandle::Node {
  platform::UniqueFd fd;
  platform::FileStatus status;
  std::unique_ptr<DirectoryHandle> parent;
};

int DirectoryHandle::fd() const { return node_->fd.get(); }
// The status given to adopt when the object was opened, not a fresh query.
const platform::FileStatus& DirectoryHandle::status() const { return node_->status; }
const DirectoryHandle* DirectoryHandle::parent() const { return node_->parent.get(); }

// Takes over the descriptor. A null parent marks a volume root, which open_in_one relies on to
// know whose name may be remembered.
DirectoryHandle DirectoryHandle::adopt(platform::UniqueFd fd, platform::FileStatus status, const DirectoryHandle* parent) {
  auto node = std::make_shared<Node>();
  node->fd = std::move(fd);
  node->status = status;
  if (parent != nullptr) node->parent = std::make_unique<DirectoryHandle>(*parent);
  return DirectoryHandle(std::move(node));
}

AppError reparse_point_error() { return AppError::denied(std::string(kReparseText)); }

struct VolumeRootReuse::Memo {
  // Filled by the first open_local_volume_root call and not read again for this memo; a newly
  // opened root is still checked against its entry.
  std::optional<std::vector<platform::MountEntry>> table;
  // Roots opened to walk, by mount id and the number of components the mount point covers.
  std::map<std::pair<std::uint64_t, std::size_t>, VolumeRoot> roots;
  // The names the kernel records for the held roots, by descriptor: a mount root is not renamed.
  std::map<int, std::string> root_names;
};

namespace {

// Null when no scope is current, so callers need a way without the memo.
VolumeRootReuse::Memo* volume_memo() { return util::ThreadScope<VolumeRootReuse::Memo>::current(); }

Result<VolumeRoot> open_volume_root_of(const SafePath& path, const platform::CoveringMount& covering, DirAccess access);

// Whether `fd` is one of the roots the memo holds open (and so keeps its number).
bool memo_holds_root(const VolumeRootReuse::Memo& memo, int fd) {
  for (const auto& [key, root] : memo.roots) {
    if (root.root.fd() == fd) return true;
  }
  return false;
}

}  // namespace

VolumeRootReuse::VolumeRootReuse() = default;
VolumeRootReuse::~VolumeRootReuse() = default;

// Finds the mount that covers the path and opens its root. For "/mnt/games/save" with mounts at
// "/" and "/mnt/games", the second one covers 2 components and the caller still has to open
// "save".
Result<VolumeRoot> open_local_volume_root(const SafePath& path, DirAccess access) {
  VolumeRootReuse::Memo* memo = volume_memo();
  // The run's table where a scope holds one, else one read for this call.
  std::optional<std::vector<platform::MountEntry>> own;
  auto& table = memo ? memo->table : own;
  if (!table) {
    auto read = platform::read_mount_table();
    // A table that cannot be read means the volume cannot be confirmed as local, so this is a
    // denial and not an I/O error.
    if (!read) return fail(unconfirmed_local(read.error().text()));
    table = std::move(*read);
  }
  const auto covering = platform::find_covering_mount(*table, path.components);
  if (!covering) return fail(AppError::denied(std::string(kNotVolumeRootText)));

  // `access` applies to the mount root only when it is the whole path; otherwise it is walked.
  if (covering->covered_components != path.components.size()) access = DirAccess::Walk;
  // Listing goes round the memo: the roots it holds are O_PATH descriptors, which cannot be read.
  if (!memo || access != DirAccess::Walk) return open_volume_root_of(path, *covering, access);
  const std::pair key{covering->entry.id, covering->covered_components};
  // The copy handed out shares the held descriptor, so the memo and the callers keep the root open
  // together.
  if (const auto known = memo->roots.find(key); known != memo->roots.end()) return known->second;
  auto opened = open_volume_root_of(path, *covering, access);
  // Only a success is remembered; after a failure the next call tries again.
  if (opened) memo->roots.emplace(key, *opened);
  return opened;
}

namespace {

// Walks from "/" to the mount point, then proves that what it reached is the root of the expected
// mount and a local file system.
Result<VolumeRoot> open_volume_root_of(const SafePath& path, const platform::CoveringMount& covering, DirAccess access) {
  // The way down to the mount point may cross other mounts; it may not pass a link.
  const bool root_is_target = covering.covered_components == 0;
  // For a mount at "/" the loop below does not run, so this open must already carry the wanted
  // access.
  const int root_flags = (root_is_target ? directory_open_flags(access) : O_PATH) | O_DIRECTORY | O_CLOEXEC;
  platform::UniqueFd current(::open("/", root_flags));
  if (!current) return fail(AppError::io_from_errno(errno, "/"));
  for (std::size_t i = 0; i < covering.covered_components; ++i) {
    const bool last = i + 1 == covering.covered_components;
    // Components on the way are only passed through. The last one takes the caller's access, with
    // O_NONBLOCK for listing so that a FIFO in its place cannot block the open before the type
    // check.
    const int flags = last ? directory_open_flags(access) | (access == DirAccess::List ? O_NONBLOCK : 0) : O_PATH;
    auto next = platform::open_beneath(current.get(), std::string(path.components[i]), flags, 0,
                                       platform::MountCrossing::Allow);
    if (!next) return fail(open_errno_error(next.error(), path.components[i]));
    auto status = platform::query_fd_status(next->get());
    if (!status) return fail(status.error());
    // An O_PATH open can yield a link or a file instead of failing, so the type is checked at each
    // step.
    if (status->type == platform::ObjectType::Symlink) return fail(reparse_point_error());
    if (!status->is_dir()) return fail(AppError::denied(std::string(kNotDirectoryText)));
    // The next component is already open, so the assignment can close the one before it.
    current = std::move(*next);
  }
  if (access == DirAccess::List && !root_is_target) {
    if (auto ok = clear_nonblocking(current.get()); !ok) return fail(ok.error());
  }

  // Asked again after the loop because a mount at "/" has not been checked until here.
  auto status = platform::query_fd_status(current.get());
  if (!status) return fail(status.error());
  if (status->type == platform::ObjectType::Symlink) return fail(reparse_point_error());
  if (status->type == platform::ObjectType::Other) return fail(AppError::denied(std::string(kNotDiskText)));
  if (!status->is_dir()) return fail(AppError::denied(std::string(kNotDirectoryText)));

  // The descriptor must be the root of exactly the mount the table named: a mount placed over it
  // since, or a folder that is no mount root, is refused.
  const auto mount_id = platform::descriptor_mount_id(current.get());
  // Without a mount id the device number decides, which is weaker: two mounts of one file system
  // share it.
  const bool same_mount = mount_id ? *mount_id == covering.entry.id : status->identity.device() == covering.entry.device;
  const auto mount_root = platform::descriptor_is_mount_root(current.get());
  // A kernel that cannot tell about mount roots leaves mount_root empty, and then the mount
  // comparison alone decides.
  if (!same_mount || (mount_root && !*mount_root)) return fail(AppError::denied(std::string(kNotVolumeRootText)));

  auto reason = platform::non_local_file_system_reason(current.get(), covering.entry.fs_type);
  // Failing to find out refuses the volume just as a named reason does; only an empty text lets it
  // through.
  if (!reason) return fail(unconfirmed_local(reason.error().text()));
  if (!reason->empty()) return fail(unconfirmed_local(*reason));

  return VolumeRoot{DirectoryHandle::adopt(std::move(current), *status, nullptr), covering.covered_components};
}

}  // namespace

// Opens or creates one name directly under the parent and checks the result by its descriptor. A
// failed check closes the descriptor, but a file or directory created by then stays on the disk.
Result<OpenedObject> open_relative_no_reparse(const DirectoryHandle& parent, std::string_view name, int flags,
                                              Disposition disposition) {
  // A name the program creates keeps the rules a game run under Proton opens; one that is
  // already there is opened under the name Linux gave it.
  const bool creates = disposition != Disposition::OpenExisting;
  if (auto ok = creates ? validate_windows_name(name) : validate_machine_name(name); !ok) return fail(ok.error());
  const std::string owned_name(name);
  if (disposition == Disposition::CreateDirectory || disposition == Disposition::CreatePrivateDirectory) {
    const mode_t mode = disposition == Disposition::CreatePrivateDirectory ? kPrivateDirectoryMode : kNewDirectoryMode;
    // The umask still narrows the mode: 0777 under umask 022 gives 0755, while 0700 stays 0700. An
    // existing name fails here, and walk_dir_components counts on that error.
    if (::mkdirat(parent.fd(), owned_name.c_str(), mode) != 0) {
      return fail(open_errno_error(errno, name));
    }
    // Noted at once, because the open and the checks that follow can fail with the directory
    // already made.
    platform::note_io_change(platform::IoChange::Mkdir, parent.fd(), name);
  }
  // O_PATH ignores O_NONBLOCK, and F_SETFL fails on such a descriptor, so both the adding and the
  // clearing are skipped for it.
  const bool path_only = (flags & O_ACCMODE) == 0 && (flags & O_PATH) != 0;
  int open_flags = flags;
  // A FIFO or device must not block or become our terminal before it is refused.
  if (!path_only) open_flags |= O_NONBLOCK | O_NOCTTY;
  // O_EXCL makes an existing name an error, so a create never hands back somebody else's file.
  if (disposition == Disposition::CreateFile) open_flags |= O_CREAT | O_EXCL;
  auto opened = platform::open_beneath(parent.fd(), owned_name, open_flags, kNewFileMode, platform::MountCrossing::Refuse);
  if (!opened) return fail(open_errno_error(opened.error(), name));
  if (disposition == Disposition::CreateFile) platform::note_io_change(platform::IoChange::Create, parent.fd(), name);
  auto status = platform::query_fd_status(opened->get());
  if (!status) return fail(status.error());
  if (auto ok = check_object(*status, parent.status().identity.device()); !ok) return fail(ok.error());
  if (auto ok = check_no_alias(opened->get(), *status, name); !ok) return fail(ok.error());
  // A directory leaves here with O_NONBLOCK still set; open_dir_component clears it for listing.
  if (!path_only && status->is_regular()) {
    if (auto ok = clear_nonblocking(opened->get(), open_flags); !ok) return fail(ok.error());
  }
  return OpenedObject{std::move(*opened), *status};
}

Result<DirectoryHandle> open_dir_component(const DirectoryHandle& parent, std::string_view name, DirAccess access,
                                           Disposition disposition) {
  auto opened = open_relative_no_reparse(parent, name, directory_open_flags(access), disposition);
  if (!opened) return fail(opened.error());
  // The open does not ask for O_DIRECTORY, so a file gets as far as this line and the error says
  // what is wrong.
  if (!opened->status.is_dir()) return fail(AppError::denied(std::string(kNotDirectoryText)));
  if (access == DirAccess::List) {
    // The flags were put together inside open_relative_no_reparse, so this overload reads them
    // back from the descriptor.
    if (auto ok = clear_nonblocking(opened->fd.get()); !ok) return fail(ok.error());
  }
  return DirectoryHandle::adopt(std::move(opened->fd), opened->status, &parent);
}

namespace {

// open_in_one of a way through folders, whose held chain then goes from the end straight to the start.
std::optional<DirectoryHandle> walk_in_one_open(const DirectoryHandle& start, const std::vector<std::string_view>& names) {
  // A single name takes one open either way, so the stepwise walk handles it.
  if (names.size() < 2) return std::nullopt;
  auto opened = open_in_one(start, names, O_DIRECTORY);
  if (!opened || !opened->status.is_dir()) return std::nullopt;
  // The folders between are not held, so parent() of the result is the start and need not be the
  // folder directly above.
  return DirectoryHandle::adopt(std::move(opened->fd), opened->status, &start);
}

}  // namespace

// Opens several components with one call and compares the resulting path with the one asked for.
// An empty result says only that this shortcut did not work out, never why; the caller must go
// step by step to learn the reason.
std::optional<OpenedObject> open_in_one(const DirectoryHandle& start, const std::vector<std::string_view>& names,
                                        int flags) {
  if (names.empty()) return std::nullopt;
  std::string relative;
  for (const auto name : names) {
    if (!validate_machine_name(name)) return std::nullopt;
    if (!relative.empty()) relative += '/';
    relative += name;
  }
  // The descriptor is O_PATH whatever flags are given, so it names the object but cannot read or
  // write it.
  auto opened = platform::open_path_beneath(start.fd(), relative, O_PATH | flags, platform::MountCrossing::Refuse);
  if (!opened) return std::nullopt;
  auto status = platform::query_fd_status(opened->get());
  if (!status || status->delete_pending() || status->identity.device() != start.status().identity.device() ||
      (!status->is_dir() && !status->is_regular())) {
    return std::nullopt;
  }
  std::optional<std::string> above;
  // Only a start without a parent may have its name remembered; other folders can be renamed, so
  // theirs is read anew each time.
  VolumeRootReuse::Memo* memo = start.parent() == nullptr ? volume_memo() : nullptr;
  if (memo) {
    if (const auto known = memo->root_names.find(start.fd()); known != memo->root_names.end()) above = known->second;
  }
  if (!above) {
    above = platform::descriptor_path(start.fd());
    // Names are kept by descriptor number, so the memo must itself hold the root open. Otherwise
    // the number could be closed and reused, and the old name would be taken for another folder's.
    if (memo && above && memo_holds_root(*memo, start.fd())) memo->root_names.emplace(start.fd(), *above);
  }
  const auto below = platform::descriptor_path(opened->get());
  if (!above || !below) return std::nullopt;
  // From "/" the names a and b give "/a/b", from "/mnt/games" they give "/mnt/games/a/b"; without
  // the special case the first would be "//a/b" and never match.
  const std::string expected = (*above == "/" ? std::string() : *above) + "/" + relative;
  // One comparison covers the spelling of each component, as check_no_alias does for a single
  // name. A rename between the two readings also ends here and merely costs the stepwise walk.
  if (*below != expected) return std::nullopt;
  return OpenedObject{std::move(*opened), *status};
}

Result<DirectoryHandle> walk_dir_components(const DirectoryHandle& start, const std::vector<std::string_view>& names,
                                            CreateMissing create) {
  // Success means that the whole way exists, so there is nothing to create.
  if (auto whole = walk_in_one_open(start, names)) return std::move(*whole);
  // With no names the result is a copy of the start, sharing its descriptor.
  DirectoryHandle current = start;
  for (const auto name : names) {
    auto next = open_dir_component(current, name, DirAccess::Walk, Disposition::OpenExisting);
    // Creating comes only after a failed open, and it checks the name by the stricter rules for
    // new names: an existing folder may open under a name that would be refused for a missing one.
    if (!next && next.error().os_kind() == "not found" && create == CreateMissing::Yes) {
      next = open_dir_component(current, name, DirAccess::Walk, Disposition::CreateDirectory);
      // Another process may make the folder between the two calls; it is then opened as an
      // existing one and passes the same checks.
      if (!next && next.error().os_kind() == "already exists") {
        next = open_dir_component(current, name, DirAccess::Walk, Disposition::OpenExisting);
      }
    }
    if (!next) return fail(next.error());
    // The handle replaced here lives on as the parent of the new one. Folders created earlier in
    // the walk remain if a later step fails.
    current = std::move(*next);
  }
  return current;
}

Result<DirectoryHandle> open_path_on_local_volume(std::string_view path, CreateMissing create) {
  auto parsed = parse_safe_path(path);
  if (!parsed) return fail(parsed.error());
  auto volume = open_local_volume_root(*parsed, DirAccess::Walk);
  if (!volume) return fail(volume.error());
  // The mount point's components are already behind the root: with 2 covered, "/mnt/games/save/a"
  // leaves save and a. The views point into parsed, which must outlive the walk.
  const std::vector<std::string_view> rest(
      parsed->components.begin() + static_cast<std::ptrdiff_t>(volume->covered_components), parsed->components.end());
  return walk_dir_components(volume->root, rest, create);
}

Result<DirectoryHandle> open_dir_for_listing(std::string_view path) {
  auto parsed = parse_safe_path(path);
  if (!parsed) return fail(parsed.error());
  auto volume = open_local_volume_root(*parsed, DirAccess::List);
  if (!volume) return fail(volume.error());
  const auto& components = parsed->components;
  // The path is the mount point itself, so the root was opened readable and is the answer.
  if (volume->covered_components == components.size()) return volume->root;
  // At least one component is left after the check above, so stepping back from the end is valid;
  // the last one is kept out to be opened for listing.
  const std::vector<std::string_view> middle(components.begin() + static_cast<std::ptrdiff_t>(volume->covered_components),
                                             components.end() - 1);
  auto parent = walk_dir_components(volume->root, middle, CreateMissing::No);
  if (!parent) return fail(parent.error());
  return open_dir_component(*parent, components.back(), DirAccess::List, Disposition::OpenExisting);
}

Result<DirectoryHandle> open_dir_below(const DirectoryHandle& start, std::string_view relative, CreateMissing create) {
  auto pieces = split_relative_path(relative);
  if (!pieces) return fail(pieces.error());
  return walk_dir_components(start, *pieces, create);
}

Result<ParentDir> open_parent_dir(std::string_view path, CreateMissing create) {
  auto parsed = parse_safe_path(path);
  if (!parsed) return fail(parsed.error());
  // The path "/" has no last name to return.
  if (parsed->components.empty()) return fail(path_error(path));
  auto volume = open_local_volume_root(*parsed, DirAccess::Walk);
  if (!volume) return fail(volume.error());
  const auto& components = parsed->components;
  // A mount point is refused too, since the folder that holds its name belongs to another mount.
  if (volume->covered_components == components.size()) return fail(path_error(path));
  const std::vector<std::string_view> middle(components.begin() + static_cast<std::ptrdiff_t>(volume->covered_components),
                                             components.end() - 1);
  auto dir = walk_dir_components(volume->root, middle, create);
  if (!dir) return fail(dir.error());
  // The last name is copied out but neither opened nor checked for existence; that is left to the
  // caller.
  return ParentDir{std::move(*dir), std::string(components.back())};
}

}  // namespace vlm::safe_fs
