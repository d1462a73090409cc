/*
 * Resolves folder text through the file system into one canonical spelling and offers purely
 * textual tests and splits on such paths. validate_game_root builds on canonical_game_root, which
 * runs canonicalize, then stat, then the UTF-8 check, so the first failing step decides the error.
 * The path helpers below touch no disk and expect canonical input, since they do not interpret
 * ".." or links.
 */
#include "games/registry/game_root.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/safe_fs/managed_root.hpp"
#include "core/util/utf8.hpp"

namespace vlm::games {

Result<std::string> canonicalize(std::string_view path) {
  const std::string text(path);
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
  if (!real) return fail(AppError::io_from_errno(errno, "canonicalize " + text));
  return std::string(real.get());
}

Result<std::string> validate_game_root(std::string_view directory) {
  auto canonical = canonical_game_root(directory);
  if (!canonical) return canonical;
  if (auto ok = safe_fs::check_folder_manageable(*canonical); !ok) return fail(std::move(ok.error()));
  return canonical;
}

Result<std::string> canonical_game_root(std::string_view directory) {
  if (!directory.starts_with('/')) return fail(AppError::invalid(std::string(kNotAbsoluteRootText)));
  auto canonical = canonicalize(directory);
  if (!canonical) return canonical;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "metadata " + *canonical));
  if (!S_ISDIR(st.st_mode)) return fail(AppError::invalid(std::string(kRootNotDirectoryText)));
  return directory_name_to_utf8(*canonical);
}

Result<std::string> directory_name_to_utf8(std::string_view path) {
  if (!util::is_valid_utf8(path)) return fail(AppError::invalid(std::string(kNotUtf8DirectoryText)));
  return std::string(path);
}

bool is_not_found(const AppError& error) { return error.kind() == ErrorKind::Io && error.os_kind() == "not found"; }

bool path_within(std::string_view prefix, std::string_view path) {
  while (prefix.size() > 1 && prefix.ends_with('/')) prefix.remove_suffix(1);
  // A bare prefix test is not enough: "/games/ab" starts with "/games/a", but the next character
  // is "b", not a slash, so it is outside.
  if (!path.starts_with(prefix)) return false;
  if (path.size() == prefix.size()) return true;
  return prefix == "/" || path[prefix.size()] == '/';
}

std::string join_path(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += relative;
  return out;
}

std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_path(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  // The empty result for "/" is how registration recognises a file-system root.
  if (slash == std::string_view::npos || path == "/") return {};
  // "/games" yields "/" and "/games/a" yields "/games"; without the first case a top-level name
  // would yield an empty parent.
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace vlm::games
