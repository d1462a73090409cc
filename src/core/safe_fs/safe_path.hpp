// Safe path texts: the absolute machine paths that the safe file layer opens, and the single
// names it passes to the system. A name that already exists on the machine (a folder the user or
// a launcher chose, and whatever the layer walks through to reach it) follows Linux's rules; a
// name the program creates or renames to keeps the Windows rules, because a game run under
// Proton or Windows' rules could not open it otherwise. Pure: reads nothing from the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"

namespace vlm::safe_fs {

inline constexpr std::size_t kMaxPathComponents = 256;
inline constexpr std::size_t kMaxNameUtf16Units = 32767;
// The longest name Linux's file systems hold, in bytes (NAME_MAX).
inline constexpr std::size_t kMaxMachineNameBytes = 255;

// An absolute path, "/" followed by validated names separated by "/"; no components for "/".
// The components borrow from the parsed text.
struct SafePath {
  std::vector<std::string_view> components;
};

// The Denied error "无效或不安全的 Windows 路径: {}" with the display text of `offending`
// (paths::unsafe_path_error).
AppError path_error(std::string_view offending);

// The Denied error "无效的 Linux 路径: {}" with the display text of `offending`: a name no Linux
// file system holds.
AppError machine_path_error(std::string_view offending);

// "/" then names separated by single "/"; every name passes validate_machine_name (the error
// names that piece); an empty piece fails; a text not starting with "/" or of more than 256 pieces
// fails with path_error naming the whole text. A backslash is not a separator in a machine path.
Result<SafePath> parse_safe_path(std::string_view text);

// A name as Linux holds it: not empty, not "." or "..", no "/" and no NUL, at most 255 bytes;
// otherwise machine_path_error naming it.
Status validate_machine_name(std::string_view name);

// The rule of a name the program writes: not empty; not ending in a space or a full stop; no
// control character, none of " * / : < > ? \ |; not a reserved device name; at most 32767
// UTF-16 units.
Status validate_windows_name(std::string_view name);

// A relative text ("\" and "/" both separate) below a folder the program works in, split into
// its parent part and its last name, every piece validated as a name the program writes; at
// least one and at most 256 pieces.
struct ChildName {
  std::string_view parent;
  std::string_view name;
};
Result<ChildName> validate_child_name(std::string_view relative);

// The validated pieces of a relative text, as validate_child_name checks them; an empty text
// gives no pieces.
Result<std::vector<std::string_view>> split_relative_path(std::string_view relative);

}  // namespace vlm::safe_fs
