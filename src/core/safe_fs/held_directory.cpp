#include "core/safe_fs/held_directory.hpp"

#include <fcntl.h>

#include "core/safe_fs/file_ops.hpp"

namespace vlm::safe_fs {

Result<HeldDirectory> create_dir_existing_parent(std::string_view path) {
  auto parent = open_parent_dir(path, CreateMissing::No);
  if (!parent) return fail(parent.error());
  auto dir = open_dir_component(parent->dir, parent->name, DirAccess::Walk, Disposition::CreateDirectory);
  if (!dir) return fail(dir.error());
  return HeldDirectory{std::string(path), std::move(*dir)};
}

Status verify_held_directory(const HeldDirectory& held) {
  auto status = platform::query_fd_status(held.directory.fd());
  if (!status) return fail(status.error());
  if (!status->is_dir() || status->delete_pending()) return fail(object_changed_error(held.path));
  auto now = stat_path(held.path);
  if (!now) return fail(now.error());
  if (!*now || (*now)->birth || (*now)->volume != status->identity.volume || (*now)->object != status->identity.object) {
    return fail(object_changed_error(held.path));
  }
  return {};
}

Result<std::pair<platform::FileIdentity, std::string>> held_directory_identity(const HeldDirectory& held) {
  auto identity = query_handle_identity(held.directory.fd());
  if (!identity) return fail(identity.error());
  if (auto ok = verify_held_directory(held); !ok) return fail(ok.error());
  return std::pair{*identity, held.path};
}

Status create_dir_path_in(const HeldDirectory& held, std::string_view relative) {
  if (auto ok = verify_held_directory(held); !ok) return fail(ok.error());
  auto dir = open_dir_below(held.directory, relative, CreateMissing::Yes);
  if (!dir) return fail(dir.error());
  return {};
}

Result<platform::UniqueFd> create_file_in_dir(const HeldDirectory& held, std::string_view relative) {
  auto child = validate_child_name(relative);
  if (!child) return fail(child.error());
  if (auto ok = verify_held_directory(held); !ok) return fail(ok.error());
  auto dir = open_dir_below(held.directory, child->parent, CreateMissing::Yes);
  if (!dir) return fail(dir.error());
  auto file = open_relative_no_reparse(*dir, child->name, O_WRONLY, Disposition::CreateFile);
  if (!file) return fail(file.error());
  return std::move(file->fd);
}

}  // namespace vlm::safe_fs
