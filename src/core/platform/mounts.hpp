// The mount table of this process and what it says about the file system behind a descriptor:
// which mount holds a path, whether a descriptor is the root of that mount, and whether the file
// system is a local disk one. Reads /proc/self/mountinfo, statx and fstatfs; only the table
// reading holds a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"

namespace vlm::platform {

struct MountEntry {
  std::uint64_t id = 0;
  std::uint64_t device = 0;  // makedev(major, minor)
  std::string root;          // the folder of the file system shown at the mount point
  std::string mount_point;   // absolute, octal escapes decoded
  std::string fs_type;       // "ext4", "fuse.sshfs", "fuseblk"...
};

// Parses the text of /proc/self/mountinfo; lines that do not parse are skipped.
std::vector<MountEntry> parse_mount_table(std::string_view text);
// The current table. Read again only when the kernel reports a change (or another mount
// namespace); otherwise the last reading is answered. Takes a process-wide lock of its own.
Result<std::vector<MountEntry>> read_mount_table();

// The mount whose mount point is the longest component-wise prefix of the absolute path given
// as its components; among equal mount points the last one listed (the one on top). The count of
// components the mount point covers is returned beside it.
struct CoveringMount {
  MountEntry entry;
  std::size_t covered_components = 0;
};
std::optional<CoveringMount> find_covering_mount(const std::vector<MountEntry>& table,
                                                 const std::vector<std::string_view>& components);

// The mount id of the descriptor's mount (statx STATX_MNT_ID, else the "mnt_id" line of
// /proc/self/fdinfo); none when neither tells.
std::optional<std::uint64_t> descriptor_mount_id(int fd);
// True when statx reports the descriptor as the root of its mount; none when the kernel cannot
// tell.
std::optional<bool> descriptor_is_mount_root(int fd);

// Empty when the descriptor's file system is a local disk (or memory) file system; otherwise a
// short text naming why not (network, FUSE other than block-device backed, kernel pseudo file
// systems). `fs_type` is the mount table's type of that mount.
Result<std::string> non_local_file_system_reason(int fd, std::string_view fs_type);

}  // namespace vlm::platform
