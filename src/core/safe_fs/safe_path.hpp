// Safe path texts: the absolute machine paths that the safe file layer opens, and the single
// names it passes to the system. Names keep the Windows rules (mod archives are made for Windows
// games). Pure: reads nothing from the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"

namespace vlm::safe_fs {

inline constexpr std::size_t kMaxPathComponents = 256;
inline constexpr std::size_t kMaxNameUtf16Units = 32767;

// An absolute path, "/" followed by validated names separated by "/"; no components for "/".
// The components borrow from the parsed text.
struct SafePath {
  std::vector<std::string_view> components;
};

// The Denied error "无效或不安全的 Windows 路径: {}" with the display text of `offending`
// (paths::unsafe_path_error).
AppError path_error(std::string_view offending);

// "/" then names separated by single "/"; every name passes validate_windows_name (the error
// names that piece); an empty piece fails; more than 256 pieces fail naming the whole text. A
// backslash is not a separator in a machine path, so a name holding one fails.
Result<SafePath> parse_safe_path(std::string_view text);

// Not empty; not ending in a space or a full stop; no control character, none of " * / : < > ?
// \ |; not a reserved device name; at most 32767 UTF-16 units.
Status validate_windows_name(std::string_view name);

// A relative text ("\" and "/" both separate) split into its parent part and its last name,
// every piece validated; at least one and at most 256 pieces.
struct ChildName {
  std::string_view parent;
  std::string_view name;
};
Result<ChildName> validate_child_name(std::string_view relative);

// The validated pieces of a relative text, as validate_child_name checks them; an empty text
// gives no pieces.
Result<std::vector<std::string_view>> split_relative_path(std::string_view relative);

}  // namespace vlm::safe_fs
