// Turning a user- or launcher-given folder into the canonical game-root text, and the path tests
// that game discovery shares. Reads the file system (realpath, stat); holds no lock.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::games {

inline constexpr std::string_view kNotAbsoluteRootText = "请选择绝对目录路径";
inline constexpr std::string_view kRootNotDirectoryText = "游戏根必须是已存在的目录";
inline constexpr std::string_view kNotUtf8DirectoryText = "目录名无法无损表示为 UTF-8";
// The scan's warning on a folder the program cannot manage; its argument "detail" is the reason.
inline constexpr std::string_view kRootUnmanageableKey = "scan.root_unmanageable";

// Absolute, canonicalised through the file system, an existing directory and UTF-8: the
// canonical text. Failures: Invalid for a relative path, a non-directory or a name that is not
// UTF-8; Io (kind "not found" when missing) when the path cannot be resolved or read.
Result<std::string> canonical_game_root(std::string_view directory);

// canonical_game_root, and a folder the safe file layer can manage (safe_fs::check_folder_manageable):
// a root that no road could work in is refused when it is chosen, with the layer's reason.
Result<std::string> validate_game_root(std::string_view directory);

// The path as UTF-8 text, or Invalid "目录名无法无损表示为 UTF-8".
Result<std::string> directory_name_to_utf8(std::string_view path);

// An Io error whose system kind is "not found".
bool is_not_found(const AppError& error);

// The canonical path of an existing object, all links resolved; an Io error otherwise.
Result<std::string> canonicalize(std::string_view path);

// Whether `path` is `prefix` or lies below it, comparing whole components byte for byte.
bool path_within(std::string_view prefix, std::string_view path);

// `base` and a relative text joined with one "/".
std::string join_path(std::string_view base, std::string_view relative);

// The last component ("" for "/").
std::string_view final_component(std::string_view path);
// Everything before the last component ("/" for a top-level name, "" for "/").
std::string_view parent_path(std::string_view path);

}  // namespace vlm::games
