// Opening one name relative to an open directory without following any symbolic link. Uses
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS (and RESOLVE_NO_XDEV
// unless crossing is allowed) where the kernel has it, else openat with O_NOFOLLOW followed by a
// device comparison with the parent. Touches the disk (one open, one fstat); holds no lock.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "core/platform/unique_fd.hpp"

namespace vlm::platform {

enum class MountCrossing { Refuse, Allow };

// Opens `name` (one component, no "/") below `dir_fd` with the POSIX `flags` (O_CLOEXEC and
// O_NOFOLLOW are always added) and `mode` when O_CREAT is given. On failure the errno: ELOOP for
// a symbolic link, EXDEV when the name is a mount point and crossing is refused.
std::expected<UniqueFd, int> open_beneath(int dir_fd, const std::string& name, int flags, mode_t mode,
                                          MountCrossing crossing);

// Opens the relative path `path` ("a/b/c", never creating) below `dir_fd` in one openat2 call
// with the same refusals as open_beneath for every component on the way. ENOSYS where openat2
// is not in use: the caller then opens one component at a time.
std::expected<UniqueFd, int> open_path_beneath(int dir_fd, const std::string& path, int flags, MountCrossing crossing);

// renameat2 with RENAME_NOREPLACE; on failure the errno (EEXIST for an existing target).
std::expected<void, int> rename_no_replace(int from_dir, const std::string& from_name, int to_dir,
                                           const std::string& to_name);

// True while openat2 is in use (the kernel has it and tests have not turned it off).
bool openat2_in_use();

#ifdef VLM_TEST_BUILD
// Tests run the per-component fallback on kernels that do have openat2.
void set_openat2_disabled_for_testing(bool disabled);
#endif

}  // namespace vlm::platform
