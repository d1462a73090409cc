/*
 * Decides from file metadata whether a picked archive may be copied, and later whether it is still
 * the same object. validate_import_source turns the selected path into a final path and size;
 * check_import_handle judges a descriptor and yields an identity, which
 * check_import_source_unchanged compares with what it finds afterwards. The caller therefore has
 * to keep the descriptor, the final path and the first identity until that last check. The two
 * remaining checks concern the place the copy goes to. Nothing is remembered between calls.
 */
#include "mods/imports/import_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/paths/paths.hpp"
#include "core/platform/unique_fd.hpp"

namespace vlm::imports {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotAbsoluteText = "Import requires an absolute, non-traversing selected path";
constexpr std::string_view kNotLocalText = "Import requires a local disk file, not a device or network path";
constexpr std::string_view kSymlinkText = "Import paths cannot contain symbolic links";
constexpr std::string_view kAncestorText = "Import path ancestors must be ordinary directories";
constexpr std::string_view kManagerDataText = "Manager database, secrets and internal files cannot be imported";
constexpr std::string_view kNotPlainFileText =
    "Import source must be an ordinary archive file, never a directory or special file";
constexpr std::string_view kTooLargeText = "Import archive exceeds the 4 GiB limit";
constexpr std::string_view kLinkedText = "Hard links and reparse points cannot be imported";
constexpr std::string_view kOutsideStagingText = "Import output must remain in manager staging";
constexpr std::string_view kRedirectedText = "Import staging path was redirected";
constexpr std::string_view kInvalidStagingText = "Invalid staging path";
constexpr std::string_view kTakenText = "Import never takes over an existing artifact or namespace";

// File systems whose files live on another machine (statfs f_type).
constexpr std::array<unsigned long, 10> kNetworkFileSystems{
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x564C,      // NCP
    0x5346414F,  // AFS
    0x73757245,  // Coda
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x47504653,  // GPFS
};

AppError denied(std::string_view text) { return AppError::denied(std::string(text)); }
AppError changed() { return AppError::conflict(std::string(kSourceChangedText)); }

// Folds both parts into one comparable number: 2 s and 5 ns become 2,000,000,005.
std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The change time is kept beside the write time because a program can set the write time back,
// while the kernel moves the change time on such an edit.
SourceIdentity identity_of(const struct stat& st) {
  return SourceIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Used for paths and for open handles, so both obey the same limits. Exactly 4,294,967,296 bytes
// still pass; one byte more does not.
Status check_file_kind(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return fail(denied(kNotPlainFileText));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportBytes) return fail(AppError::invalid(std::string(kTooLargeText)));
  return {};
}

// Compares whole components, so a name such as `a..b.zip` passes while `/mods/../x.zip` does not.
bool has_dot_dot(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

Result<ImportSource> validate_import_source(const storage_location::ManagedRoots& roots, const fs::path& selected) {
  if (!selected.is_absolute() || has_dot_dot(selected)) return fail(denied(kNotAbsoluteText));
  // Every component in turn, without following links: a link anywhere could make the path name
  // another file between our checks and the copy.
  fs::path so_far;
  // A trailing slash shows up as an empty last component. For `/m/a.zip/` that empty part is
  // `last`, so `a.zip` counts as an ancestor and is refused because it is not a directory.
  const auto last = std::prev(selected.end());
  for (auto it = selected.begin(); it != selected.end(); ++it) {
    so_far /= *it;
    if (it->empty()) continue;
    struct stat st {};
    if (::lstat(so_far.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "stat " + so_far.string()));
    if (S_ISLNK(st.st_mode)) return fail(denied(kSymlinkText));
    // A directory as the last component gets through here; check_file_kind refuses it further down
    // with its own message.
    if (!S_ISDIR(st.st_mode) && it != last) return fail(denied(kAncestorText));
  }
  // statfs follows links, so it comes after the walk that refuses them. A file system type that is
  // not in the list counts as local.
  struct statfs fs_info {};
  if (::statfs(selected.c_str(), &fs_info) != 0) return fail(AppError::io_from_errno(errno, "statfs " + selected.string()));
  for (const auto type : kNetworkFileSystems) {
    if (static_cast<unsigned long>(fs_info.f_type) == type) return fail(denied(kNotLocalText));
  }
  std::error_code ec;
  // Takes out `.` parts and doubled slashes, so the folder comparisons below work on one spelling:
  // `/data/./x.zip` becomes `/data/x.zip`.
  const fs::path final_path = fs::canonical(selected, ec);
  if (ec) return fail(AppError::io_from_errno(ec.value(), "resolve " + selected.string()));
  const bool in_data_root = paths::path_starts_with_components(roots.data_root, final_path);
  const bool in_app_folder = roots.app_folder && paths::path_starts_with_components(*roots.app_folder, final_path);
  if (in_data_root || in_app_folder) return fail(denied(kManagerDataText));
  // Kind and size are taken from the final path, since that is the path handed back to the caller.
  struct stat st {};
  if (::lstat(final_path.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "stat " + final_path.string()));
  if (S_ISLNK(st.st_mode)) return fail(denied(kSymlinkText));
  if (auto ok = check_file_kind(st); !ok) return fail(std::move(ok.error()));
  return ImportSource{final_path, static_cast<std::uint64_t>(st.st_size)};
}

Result<SourceIdentity> check_import_handle(int fd) {
  // fstat describes the object that was opened, whatever the path names by now.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_from_errno(errno, "stat import source"));
  if (auto ok = check_file_kind(st); !ok) return fail(std::move(ok.error()));
  // More than one link means another name reaches the same data; zero means the file was deleted
  // while open. Both are refused.
  if (st.st_nlink != 1) return fail(denied(kLinkedText));
  return identity_of(st);
}

Status check_import_source_unchanged(const storage_location::ManagedRoots& roots, const fs::path& selected,
                                     const fs::path& final_path, int fd, const SourceIdentity& first) {
  // The path rules run again in full, and a failure among them keeps its own error. The changed
  // conflict is for a different final path, a different identity or a failed reopening.
  auto again = validate_import_source(roots, selected);
  if (!again) return fail(std::move(again.error()));
  if (again->final_path != final_path) return fail(changed());
  // The held descriptor tells whether the file being read was altered; the fresh open below tells
  // whether the path still leads to that file.
  auto held = check_import_handle(fd);
  if (!held) return fail(std::move(held.error()));
  if (*held != first) return fail(changed());
  // O_NOFOLLOW makes the open fail if the last component has become a link, and O_NONBLOCK keeps
  // it from hanging if a FIFO now stands there.
  platform::UniqueFd reopened(::open(final_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!reopened) return fail(changed());
  auto fresh = check_import_handle(reopened.get());
  if (!fresh) return fail(std::move(fresh.error()));
  if (*fresh != first) return fail(changed());
  return {};
}

Status check_staging_path(const storage_location::ManagedRoots& roots, const fs::path& path) {
  const fs::path staging = roots.staging_dir();
  if (!paths::path_starts_with_components_exact(staging, path)) return fail(denied(kOutsideStagingText));
  const fs::path below = path.lexically_relative(roots.data_root);
  if (below.empty() || below.native().starts_with("..")) return fail(denied(kInvalidStagingText));
  // The walk starts at the data root and not at the staging folder, so a staging folder that is
  // itself a link is found too.
  fs::path so_far = roots.data_root;
  for (const auto& part : below) {
    so_far /= part;
    struct stat st {};
    if (::lstat(so_far.c_str(), &st) != 0) {
      // The output need not exist yet. Nothing can exist below a missing part, so there are no
      // more links to look for.
      if (errno == ENOENT) break;
      return fail(AppError::io_from_errno(errno, "stat " + so_far.string()));
    }
    if (S_ISLNK(st.st_mode)) return fail(denied(kSymlinkText));
  }
  auto within = paths::require_path_within_roots(path, {staging});
  if (!within) return fail(std::move(within.error()));
  if (*within != path) return fail(denied(kRedirectedText));
  return {};
}

Status check_target_absent(const fs::path& path) {
  // lstat also sees a link whose target is missing, so a dangling link counts as taken.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return fail(AppError::conflict(std::string(kTakenText)));
  // Only ENOENT proves absence; a permission error, for instance, is reported and not read as a
  // free place.
  if (errno != ENOENT) return fail(AppError::io_from_errno(errno, "stat " + path.string()));
  return {};
}

}  // namespace vlm::imports
