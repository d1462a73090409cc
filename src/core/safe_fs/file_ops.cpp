#include "core/safe_fs/file_ops.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/safe_fs/directory_handle.hpp"

namespace vlm::safe_fs {

namespace {

constexpr std::string_view kObjectChangedFormat = "文件对象已改变: {}";

Result<UniqueFd> open_regular_file(std::string_view path, int flags, Disposition disposition, CreateMissing parents) {
  auto parent = open_parent_dir(path, parents);
  if (!parent) return fail(parent.error());
  auto opened = open_relative_no_reparse(parent->dir, parent->name, flags, disposition);
  if (!opened) return fail(opened.error());
  if (opened->status.is_dir()) return fail(AppError::io_from_errno(EISDIR, paths::display_path(std::string(path))));
  return std::move(opened->fd);
}

bool is_not_found(const AppError& error) { return error.kind() == ErrorKind::Io && error.os_kind() == "not found"; }

std::optional<FileIdentity> usable_identity(const platform::FileStatus& status, bool volume_root) {
  if (status.delete_pending()) return std::nullopt;
  if (status.is_dir()) return status.identity;
  if (!volume_root && status.link_count == 1) return status.identity;
  return std::nullopt;
}

}  // namespace

AppError object_changed_error(std::string_view path) {
  return AppError::conflict(fmt::format(fmt::runtime(kObjectChangedFormat), paths::display_path(std::string(path))));
}

namespace {

Status create_new_directory(std::string_view path, Disposition disposition) {
  auto parent = open_parent_dir(path, CreateMissing::Yes);
  if (!parent) return fail(parent.error());
  auto created = open_dir_component(parent->dir, parent->name, DirAccess::Walk, disposition);
  if (!created) return fail(created.error());
  return {};
}

}  // namespace

Status create_dir_new(std::string_view path) { return create_new_directory(path, Disposition::CreateDirectory); }

Status create_private_dir_new(std::string_view path) {
  return create_new_directory(path, Disposition::CreatePrivateDirectory);
}

Result<UniqueFd> create_file_new(std::string_view path) {
  return open_regular_file(path, O_WRONLY, Disposition::CreateFile, CreateMissing::Yes);
}

Result<UniqueFd> open_file_read(std::string_view path) {
  return open_regular_file(path, O_RDONLY, Disposition::OpenExisting, CreateMissing::No);
}

Result<UniqueFd> open_file_read_write(std::string_view path, bool create) {
  auto fd = open_regular_file(path, O_RDWR, create ? Disposition::CreateFile : Disposition::OpenExisting, CreateMissing::No);
  if (!fd) return fail(fd.error());
  if (auto ok = verify_regular_file_handle(fd->get(), path); !ok) return fail(ok.error());
  return fd;
}

Status verify_regular_file_handle(int fd, std::string_view path) {
  auto status = platform::query_fd_status(fd);
  if (!status) return fail(status.error());
  if (!status->is_regular() || status->link_count != 1) return fail(object_changed_error(path));
  auto now = stat_path(path);
  if (!now) return fail(now.error());
  if (!*now || **now != status->identity) return fail(object_changed_error(path));
  return {};
}

Status ensure_dir_path(std::string_view path) {
  auto dir = open_path_on_local_volume(path, CreateMissing::Yes);
  if (!dir) return fail(dir.error());
  return {};
}

Result<std::optional<FileIdentity>> stat_path(std::string_view path) {
  auto parsed = parse_safe_path(path);
  if (!parsed) return fail(parsed.error());
  auto volume = open_local_volume_root(*parsed, DirAccess::Walk);
  if (!volume) return is_not_found(volume.error()) ? Result<std::optional<FileIdentity>>() : fail(volume.error());
  const auto& components = parsed->components;
  if (volume->covered_components == components.size()) return usable_identity(volume->root.status(), true);

  const std::vector<std::string_view> below(components.begin() + static_cast<std::ptrdiff_t>(volume->covered_components),
                                            components.end());
  if (auto whole = open_in_one(volume->root, below, 0)) return usable_identity(whole->status, false);
  const std::vector<std::string_view> middle(below.begin(), below.end() - 1);
  auto parent = walk_dir_components(volume->root, middle, CreateMissing::No);
  if (!parent) return is_not_found(parent.error()) ? Result<std::optional<FileIdentity>>() : fail(parent.error());
  auto opened = open_relative_no_reparse(*parent, components.back(), O_PATH, Disposition::OpenExisting);
  if (!opened) return is_not_found(opened.error()) ? Result<std::optional<FileIdentity>>() : fail(opened.error());
  return usable_identity(opened->status, false);
}

Result<FileIdentity> query_handle_identity(int fd) {
  auto status = platform::query_fd_status(fd);
  if (!status) return fail(status.error());
  return status->identity;
}

Result<FileIdentity> query_regular_file_identity(int fd, std::string_view path) {
  if (auto ok = verify_regular_file_handle(fd, path); !ok) return fail(ok.error());
  return query_handle_identity(fd);
}

}  // namespace vlm::safe_fs
