// Which files a diagnosis may read and how it proves they stayed the same: a path must lie
// inside one of the game's roots, be reached without a symbolic link or a mount point on the
// way, and be its own canonical form; an open file is re-checked (identity, size, last-write
// time) against the snapshot taken when it was opened. Reads the disk; writes nothing.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/platform/unique_fd.hpp"

namespace vlm::diagnostics {

// The refusal of a declared path whose user-managed root the user has not registered yet,
// followed by the root's id.
inline constexpr std::string_view kUserRootUnregisteredPrefix = "请先登记用户管理根: ";

// The game's root folder and its registered user roots, in this order.
using DiagnosticRoots = std::vector<std::filesystem::path>;

// Success when `path` may be read by a diagnosis. PathEscape for a relative path, "." or "..",
// a path under no root or one whose canonical form leaves its root; Denied
// "诊断不跟随符号链接: <prefix>" for a link or a mount point on the way below the root and
// "诊断路径已被重定向" when the canonical form differs; the managed-root check's errors for the
// root itself. A path that does not exist yet passes: the open reports it missing.
Status resolve_diagnostic_path(const DiagnosticRoots& roots, const std::filesystem::path& path);

// What an open was taken against; compared at every re-check and never refreshed.
struct FileSnapshot {
  std::uint64_t size = 0;
  std::timespec modified{};
};

struct OpenDiagnosticFile {
  platform::UniqueFd fd;
  std::filesystem::path path;
  FileSnapshot snapshot;
};

// Resolves, opens read-only, resolves again, proves the handle is the plain file the path
// names now, and takes the snapshot. Any failure closes the handle.
Result<OpenDiagnosticFile> open_diagnostic_file(const DiagnosticRoots& roots, const std::filesystem::path& path);

// The size and last-write time of an open descriptor.
Result<FileSnapshot> snapshot_of(int fd);

// The path still resolves, the handle is still the file at the path, and size and last-write
// time are unchanged: otherwise Conflict "读取期间文件有变化；请重新开始诊断" (or the
// resolution's or identity check's own error).
Status recheck_diagnostic_file(const DiagnosticRoots& roots, const OpenDiagnosticFile& file);

}  // namespace vlm::diagnostics
