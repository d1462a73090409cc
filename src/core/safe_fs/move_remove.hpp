// Moving without replacing, and removing a directory tree only while it is still the object that
// was recorded. Both work through open directory descriptors, so a path swapped while they run
// cannot redirect them. Touches the disk; blocking; holds no lock.
#pragma once

#include <optional>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "core/safe_fs/directory_handle.hpp"

namespace vlm::safe_fs {

// Renames `from` to `to` (files and directories alike) without ever replacing an existing
// object: an existing target is the Conflict "目标已存在: {}" and nothing changes. With an
// expected identity the source must still be that object (else "文件对象已改变: {}" naming the
// source) and the destination's parents must exist; without one they are created. A source that
// is a file with several hard links, or deleted, is refused the same way. A move across file
// systems fails as an Io error of kind "crosses devices".
Status move_path_no_replace(std::string_view from, std::string_view to,
                            const std::optional<platform::FileIdentity>& expected);

// Renames `from_name` in `from_dir` to `new_name` in `to_dir` (the same directory when null),
// never replacing: an existing target fails with kind "already exists".
Status rename_relative_no_replace(const DirectoryHandle& from_dir, std::string_view from_name, const DirectoryHandle* to_dir,
                                  std::string_view new_name);

// Removes the directory at `path` with everything below it, when it is still the recorded object
// (else the Conflict "文件对象已改变: {}" and nothing is removed). The removal runs through the
// descriptors of the directory and of its parent: a link inside is removed as a link, and a
// mount inside stops the removal with "Windows 路径包含重解析点" before anything in it is touched.
Status remove_dir_tree_if_same(std::string_view path, const platform::FileIdentity& expected);

}  // namespace vlm::safe_fs
