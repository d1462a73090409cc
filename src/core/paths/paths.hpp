// Path texts that come from outside the program (archive entries, adapter and plan paths, folders
// the user chose, paths shown to the user): validation, normalisation, comparison and the
// absolute form. The relative names the program would write inside a game's folder keep the
// Windows name rules, because mod archives are made for Windows games and a game run under
// Proton opens no other; a folder the user or a launcher chose is a Linux path and is not held
// to them. All functions but absolutize_path are pure.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/util/thread_scope.hpp"

namespace vlm::paths {

// Drops the verbatim prefix (\\?\C:\..., \\?\UNC\srv\share\...) when every component of the rest
// is a safe, non-reserved name; otherwise returns the text unchanged. POSIX paths have no such
// prefix and come back as they are.
std::string validate_windows_path_text(std::string_view text);
std::filesystem::path validate_windows_path_text(const std::filesystem::path& path);
// The text of a path as it is shown to the user.
std::string display_path(const std::filesystem::path& path);

// The Denied error "无效或不安全的 Windows 路径: {}" naming the display text of `offending`: the
// refusal of a path text or name that may not reach the system.
AppError unsafe_path_error(std::string_view offending);
// Refuses a path text holding a NUL byte with unsafe_path_error naming the component that holds
// it. The system calls stop at the NUL, so such a text would name another file than the one
// checked; every path from outside passes this before any system call sees it.
Status reject_nul_path_text(std::string_view text);

// False for the empty text, control characters (U+0000-U+001F, U+007F-U+009F), any of / < > : " | ? *
// and a trailing space or full stop.
bool is_safe_path_component_text(std::string_view text);
// Why the program writes no file or folder of this name, which a game run under Proton or
// Windows' rules could not open: "名称含有 Windows 不允许的字符（< > : \" / \\ | ? * 或控制字符）",
// "名称以空格或句点结尾，Windows 不允许" or "名称是 Windows 的保留设备名"; none for a name
// the program writes (and for the empty text, which names nothing).
std::optional<std::string_view> windows_name_refusal(std::string_view name);

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM1-9, LPT1-9 and COM/LPT with a superscript
// digit, judged on the stem before the first full stop, trailing spaces removed, upper-cased.
bool is_reserved_device_name(std::string_view text);

// Checks a relative entry path ("\" and "/" both separate), normalises it and joins it to `base`.
// With an empty base the result is the normalised relative path. Refusals are UnsafeArchive errors.
Result<std::filesystem::path> validate_relative_path_text(const std::filesystem::path& base, std::string_view text);
// The same check; the normalised relative path as text, its components joined by "/". Archive
// listings check every entry's name with it and need no path object.
Result<std::string> validate_relative_path_string(std::string_view text);

// Component-wise prefix test; components compare equal ignoring the case of ASCII letters.
bool path_starts_with_components(const std::filesystem::path& prefix, const std::filesystem::path& path);
bool components_equal_ignore_ascii_case(std::string_view a, std::string_view b);
// Component-wise prefix test with names compared exactly (letter case significant).
bool path_starts_with_components_exact(const std::filesystem::path& prefix, const std::filesystem::path& path);
// The same components, compared exactly; repeated separators and a trailing one do not count.
bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Lexical normalisation of "." and ".." without touching the disk; ".." above the root is dropped.
std::filesystem::path normalize_path_components(const std::filesystem::path& path);

// Whether `path` is absolute and in canonical form (no empty, "." or ".." component, no trailing
// separator) and the kernel reaches it as a directory without following any link on the way.
// Such a path is its own canonical path: one system call proves what realpath learns with a
// readlink per component. False when anything differs or the kernel lacks the call; callers then
// take the full resolution, which also names the failure.
bool is_link_free_canonical_directory(std::string_view path);

// While one of these lives on a thread, absolutize_path on that thread remembers the folders it
// found on the way to a path without a link, and takes them as found for later paths below
// them; the last component of each path is looked at every time. Scopes the few paths of one
// step, whose folders do not change under it (the file operations that follow open every name
// again without following links). An inner scope shares the outer one.
struct FolderWayMemo {
  std::set<std::string> folders;
};
using FolderWayReuse = util::ThreadScope<FolderWayMemo>;

// The absolute, canonical form of a path whose last components need not exist yet, links
// resolved. Reads the file system and the current folder. A component that exists but is not a
// folder (or is a link) while more follow fails with "<path> 不是目录"; a text holding a NUL byte
// is refused by reject_nul_path_text before anything is read.
Result<std::filesystem::path> absolutize_path(const std::filesystem::path& path);

// Whether `path` exists and is its own canonical form (std::filesystem::canonical gives it back
// component for component): absolute, without "." or ".." or empty components, and no link on
// the way. Reads the file system; a failure to read is a false.
bool resolves_to_itself(const std::filesystem::path& path);
// The same for a folder: true when `path` is its own canonical form and a folder.
bool folder_resolves_to_itself(const std::filesystem::path& path);
// Absolute, and every component a plain name (no empty, "." or ".." component, no slash at the
// end): such a path that resolves to itself needs no resolution. Pure.
bool is_plain_absolute(const std::filesystem::path& path);

// The absolute form of `path` (absolutize_path) when it lies at or below one of `roots` (each made
// absolute the same way), compared component by component, so /g/A does not contain /g/AB; else
// the PathEscape "{} 不在允许的目录内 ({})" with the path and the roots joined by ", ".
Result<std::filesystem::path> require_path_within_roots(const std::filesystem::path& path,
                                                        const std::vector<std::filesystem::path>& roots);

}  // namespace vlm::paths
