/*
 * Validates path texts and names and splits them into pieces under two rule sets. Absolute paths
 * are checked piece by piece with the Linux name rule, relative texts with the Windows one.
 * Nothing is normalised: one bad piece fails the whole text. The pieces returned are views into
 * the caller's text, which must outlive them.
 */
#include "core/safe_fs/safe_path.hpp"

#include <fmt/format.h>

#include "core/paths/paths.hpp"

namespace vlm::safe_fs {

namespace {

// UTF-16 units of a UTF-8 text: four-byte sequences count two. Bytes that are not UTF-8 count
// one each, as the unpaired units they stand for would.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // Only lead bytes count: "a", "é" and a four-byte emoji take 7 bytes but give 1 + 1 + 2 = 4
    // units.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

constexpr std::string_view kMachinePathFormat = "无效的 Linux 路径: {}";

}  // namespace

AppError path_error(std::string_view offending) { return paths::unsafe_path_error(offending); }

AppError machine_path_error(std::string_view offending) {
  return AppError::denied(fmt::format(fmt::runtime(kMachinePathFormat), paths::display_path(std::string(offending))));
}

Status validate_machine_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxMachineNameBytes ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return fail(machine_path_error(name));
  }
  return {};
}

Status validate_windows_name(std::string_view name) {
  // The shared rules leave the backslash to callers that split on it; a single name never holds
  // one.
  if (!paths::is_safe_path_component_text(name) || name.find('\\') != std::string_view::npos ||
      paths::is_reserved_device_name(name) || utf16_units(name) > kMaxNameUtf16Units) {
    return fail(path_error(name));
  }
  return {};
}

Result<SafePath> parse_safe_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return fail(path_error(text));
  SafePath path;
  // Without this return the empty rest of "/" would be checked as a name and refused.
  if (text.size() == 1) return path;
  std::string_view rest = text.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    // Tested before the piece is added, so 256 pieces pass and a 257th fails.
    if (path.components.size() == kMaxPathComponents) return fail(path_error(text));
    if (auto ok = validate_machine_name(piece); !ok) return fail(ok.error());
    path.components.push_back(piece);
    if (slash == std::string_view::npos) break;
    // After a trailing or doubled "/" the next piece is empty and fails validation, so "/a/" and
    // "/a//b" are both refused.
    rest = rest.substr(slash + 1);
  }
  return path;
}

Result<std::vector<std::string_view>> split_relative_path(std::string_view relative) {
  std::vector<std::string_view> pieces;
  if (relative.empty()) return pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < relative.size() && !is_separator(relative[end])) ++end;
    if (pieces.size() == kMaxPathComponents) return fail(path_error(relative));
    const std::string_view piece = relative.substr(start, end - start);
    if (auto ok = validate_windows_name(piece); !ok) return fail(ok.error());
    pieces.push_back(piece);
    // A trailing separator does not end the loop here; it leads to one more, empty piece, which is
    // refused.
    if (end == relative.size()) break;
    start = end + 1;
  }
  return pieces;
}

Result<ChildName> validate_child_name(std::string_view relative) {
  // Splitting an empty text succeeds with no pieces, and back() below needs at least one.
  if (relative.empty()) return fail(path_error(relative));
  auto pieces = split_relative_path(relative);
  if (!pieces) return fail(pieces.error());
  const std::string_view last = pieces->back();
  // The last piece points into `relative`, so the difference is its offset. In "mods/a.txt" it is
  // 5, and the parent is the first 4 characters, without the separator; in "a.txt" it is 0 and the
  // parent is empty.
  const std::size_t parent_length = static_cast<std::size_t>(last.data() - relative.data());
  return ChildName{relative.substr(0, parent_length == 0 ? 0 : parent_length - 1), last};
}

}  // namespace vlm::safe_fs
