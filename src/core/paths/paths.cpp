/*
 * Checks path texts by the Windows name rules, compares paths component by component, and resolves
 * them against the disk. The text checks share is_safe_path_component_text and
 * is_reserved_device_name, applied piece by piece after a caller has split the text.
 * absolutize_path works in stages: refuse a NUL, try opens that follow no link, then realpath,
 * then a walk over the components for paths whose end is missing; a later stage runs only when the
 * earlier ones left the answer open. require_path_within_roots compares its results, so both sides
 * must pass through the same resolution. The state kept between calls is the thread's
 * FolderWayMemo, while a scope for it is alive.
 */
#include "core/paths/paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/util/ascii_text.hpp"

namespace vlm::paths {

namespace fs = std::filesystem;

namespace {

// Four characters once the escapes are read, which is why validate_windows_path_text continues at
// offset 4.
constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
// Formatted through fmt::runtime, so a placeholder without an argument would throw when the error
// is built instead of failing to compile.
constexpr std::string_view kUnsafePathFormat = "无效或不安全的 Windows 路径: {}";
constexpr std::string_view kForbiddenCharacterText = "名称含有 Windows 不允许的字符（< > : \" / \\ | ? * 或控制字符）";
constexpr std::string_view kTrailingText = "名称以空格或句点结尾，Windows 不允许";
constexpr std::string_view kReservedNameText = "名称是 Windows 的保留设备名";

// U8_NEXT moves `i` past each sequence and sets `c` negative for an ill-formed one. The empty text
// is valid.
bool valid_utf8(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives one piece more than there are separators, empty ones included: "a\\b\\" split at the
// backslash is "a", "b" and "". The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Forgives one trailing backslash. A doubled one inside leaves an empty piece, which is refused,
// and so is an empty `components`, since split then gives a single empty piece.
bool every_piece_safe(std::string_view components) {
  if (!components.empty() && components.back() == '\\') components.remove_suffix(1);
  for (auto piece : split(components, '\\')) {
    if (!is_safe_path_component_text(piece) || is_reserved_device_name(piece)) return false;
  }
  return true;
}

// Meant for comparison only, as the original bytes cannot be recovered: a lone FF and a lone FE
// both become the same replacement character.
std::string lossy(std::string_view text) {
  // Replaces invalid UTF-8 with U+FFFD so such names still compare consistently.
  std::string out;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

AppError not_a_directory(const fs::path& so_far) {
  return AppError::io(fmt::format("{} 不是目录", display_path(so_far)), "not a directory");
}

}  // namespace

// Each failed check returns the input untouched, so a caller never gets a half-stripped path.
// `\\?\C:\mods\a` becomes `C:\mods\a` and `\\?\UNC\srv\share` becomes `\\srv\share`, but
// `\\?\C:\NUL` keeps its prefix because NUL is a device name.
std::string validate_windows_path_text(std::string_view text) {
  const std::string input(text);
  if (!valid_utf8(text) || text.size() < 4 || !text.starts_with(kVerbatimPrefix)) return input;
  const std::string_view rest = text.substr(4);
  // The backslash after "UNC" is part of the test, so a name that merely begins with those letters
  // is not read as a network path.
  if (rest.size() >= 4 && util::equal_ignoring_ascii_case(rest.substr(0, 3), "unc") && rest[3] == '\\') {
    const std::string_view unc = rest.substr(4);
    const auto slash = unc.find('\\');
    // Both a server and a share are required: "srv", "srv\" and "\share" all leave the text as it
    // was.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == unc.size() || unc[slash + 1] == '\\') {
      return input;
    }
    if (!every_piece_safe(unc)) return input;
    return "\\\\" + std::string(unc);
  }
  if (rest.size() < 3 || !is_ascii_letter(rest[0]) || rest[1] != ':' || rest[2] != '\\') return input;
  // A bare drive root such as `C:\` has no components left, and every_piece_safe would refuse the
  // empty text, so it is answered first.
  if (rest.size() == 3) return std::string(rest);
  if (!every_piece_safe(rest.substr(3))) return input;
  return std::string(rest);
}

// The explicit string_view picks the text overload; a plain std::string converts equally well to a
// path, and the call would be ambiguous.
fs::path validate_windows_path_text(const fs::path& path) {
  return fs::path(validate_windows_path_text(std::string_view(path.native())));
}

std::string display_path(const fs::path& path) { return validate_windows_path_text(std::string_view(path.native())); }

AppError unsafe_path_error(std::string_view offending) {
  return AppError::denied(fmt::format(fmt::runtime(kUnsafePathFormat), display_path(std::string(offending))));
}

// For "mods/a", NUL, "b/c" the NUL is at 6, the piece starts at 5 and ends at 8, so the error
// names "a", NUL, "b". With no later slash the piece runs to the end of the text.
Status reject_nul_path_text(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return {};
  // Named like the safe file layer names a bad component: the piece between machine separators.
  const auto start = text.rfind('/', nul) == std::string_view::npos ? 0 : text.rfind('/', nul) + 1;
  const auto end = text.find('/', nul);
  return fail(unsafe_path_error(text.substr(start, end == std::string_view::npos ? end : end - start)));
}

namespace {

// A control character (U+0000-U+001F, U+007F-U+009F) or one of / < > : " | ? *.
bool has_forbidden_character(std::string_view text) {
  // Walks code points, not bytes: "À" is C3 80 in UTF-8, and a byte test would take its 80 for a
  // control character.
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    if (c < 0) continue;  // not a character of the forbidden sets
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
    switch (c) {
      case '/':
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*': return true;
      default: break;
    }
  }
  return false;
}

}  // namespace

// A backslash passes this test, so callers must split at it first or test for it themselves, as
// windows_name_refusal does. Looking at the last byte is enough because a space or full stop is
// never part of a longer UTF-8 sequence.
bool is_safe_path_component_text(std::string_view text) {
  if (text.empty() || has_forbidden_character(text)) return false;
  const char last = text.back();
  return last != ' ' && last != '.';
}

// The returned views point at string constants and stay valid after `name` is gone.
std::optional<std::string_view> windows_name_refusal(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The characters first: a name ending in "?" is refused for the character, not for its end.
  if (name.find('\\') != std::string_view::npos || has_forbidden_character(name)) return kForbiddenCharacterText;
  // Comes before the device test, so "CON." is reported for its end, while "CON.txt" goes on and
  // is reported as a device name.
  if (name.back() == ' ' || name.back() == '.') return kTrailingText;
  if (is_reserved_device_name(name)) return kReservedNameText;
  return std::nullopt;
}

// "nul .tar.gz" is reserved: the stem up to the first full stop is "nul ", the space goes, and
// upper-casing gives "NUL".
bool is_reserved_device_name(std::string_view text) {
  std::string_view stem = text.substr(0, text.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // The shortest reserved names have three characters.
  if (stem.size() < 3) return false;
  std::string upper;
  if (util::is_ascii(stem)) {
    // No ASCII stem longer than the longest reserved name ("CONOUT$") is one.
    if (stem.size() > 7) return false;
    // ASCII upper-cases byte by byte exactly as the Unicode mapping does; archive listings ask
    // this for every component of every entry.
    upper = util::ascii_uppercase(stem);
  } else {
    // Needed for stems such as "com¹", and for letters outside ASCII whose upper case is an ASCII
    // letter. The root locale keeps the answer independent of the user's language settings.
    icu::UnicodeString::fromUTF8(icu::StringPiece(stem.data(), static_cast<std::int32_t>(stem.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(upper);
  }
  static constexpr std::array<std::string_view, 7> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (auto name : kNames) {
    if (upper == name) return true;
  }
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    // Exactly one digit from 1 to 9 may follow, so COM0 and COM10 are ordinary names.
    const std::string_view tail = std::string_view(upper).substr(3);
    if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return true;
    // Superscript one, two and three.
    if (tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3") return true;
  }
  return false;
}

// Empty and "." pieces vanish: "a\.\b//c" becomes "a/b/c". A ".." is refused wherever it stands,
// even in "a/../b", which would not leave the folder.
Result<std::string> validate_relative_path_string(std::string_view text) {
  // The entry's text is passed as an argument, never as the format, so braces in a name are
  // printed as they are.
  auto refuse = [&](std::string_view format) {
    return std::unexpected(AppError::unsafe_archive(fmt::format(fmt::runtime(format), text)));
  };
  if (text.empty()) return std::unexpected(AppError::unsafe_archive("空的归档条目名"));
  // "\" separates like "/"; archive listings ask this for every entry, so the pieces are taken
  // where they stand instead of from a copy with the separators replaced.
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  const auto piece_end = [&](std::size_t from) {
    while (from < text.size() && !is_separator(text[from])) ++from;
    // Equals text.size() when no separator is left, which is what ends the loop below.
    return from;
  };
  const std::string_view first = text.substr(0, piece_end(0));
  // The whole first piece must match: "~mods/x.pak" is let through, "~/x" and "~modsx/y" are
  // refused.
  const bool tilde_mods = util::equal_ignoring_ascii_case(first, "~mods");
  if (is_separator(text.front()) || (text.front() == '~' && !tilde_mods)) return refuse("绝对路径条目: {}");
  if (text.size() > 1 && text[1] == ':') return refuse("盘符路径条目: {}");
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t end = piece_end(start);
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece != ".") {
      // Tested before the name rules, which would also refuse ".." for its trailing full stop but
      // with a less telling message.
      if (piece == "..") return refuse("路径穿越条目: {}");
      if (!is_safe_path_component_text(piece)) return refuse("不安全的条目名: {}");
      if (is_reserved_device_name(piece)) return refuse("设备名称条目: {}");
      if (!joined.empty()) joined.push_back('/');
      joined.append(piece);
    }
    // After a trailing separator `start` equals text.size(); the last piece is then empty, is
    // skipped, and the loop ends here.
    if (end == text.size()) break;
    start = end + 1;
  }
  // Reached by texts such as "." or "./", which name nothing once normalised.
  if (joined.empty()) return refuse("无效条目: {}");
  return joined;
}

Result<fs::path> validate_relative_path_text(const fs::path& base, std::string_view text) {
  // The pieces joined as text make the same path as appending them one by one.
  auto joined = validate_relative_path_string(text);
  if (!joined) return std::unexpected(std::move(joined.error()));
  fs::path normalised(std::move(*joined));
  // The checked text never begins with "/", which matters because joining an absolute path would
  // discard `base`.
  return base.empty() ? normalised : base / normalised;
}

bool components_equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  return util::equal_ignoring_ascii_case(lossy(a), lossy(b));
}

namespace {
// An empty prefix matches every path. Whole components are compared, so "/g/A" is no prefix of
// "/g/AB", and a prefix with more components than the path fails.
template <typename Equal>
bool starts_with_components(const fs::path& prefix, const fs::path& path, Equal equal) {
  auto it = path.begin();
  for (const auto& component : prefix) {
    if (component.empty()) continue;  // a trailing separator names no component
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end()) return false;
    if (!equal(component.native(), it->native())) return false;
    ++it;
  }
  return true;
}
}  // namespace

bool path_starts_with_components_exact(const fs::path& prefix, const fs::path& path) {
  return starts_with_components(prefix, path, [](const std::string& a, const std::string& b) { return a == b; });
}

// A prefix test in both directions leaves neither side with a component the other lacks.
bool path_components_equal(const fs::path& a, const fs::path& b) {
  return path_starts_with_components_exact(a, b) && path_starts_with_components_exact(b, a);
}

bool path_starts_with_components(const fs::path& prefix, const fs::path& path) {
  return starts_with_components(
      prefix, path, [](const std::string& a, const std::string& b) { return components_equal_ignore_ascii_case(a, b); });
}

// "/a/./b/../c" becomes "/a/c", and "a/.." becomes the empty path. Because links are not looked
// at, dropping a name before ".." can give another folder than the kernel would reach;
// absolutize_path therefore does its own walk.
fs::path normalize_path_components(const fs::path& path) {
  std::vector<fs::path> parts;
  bool has_root = false;
  fs::path root;
  for (const auto& component : path) {
    const auto& text = component.native();
    if (text.empty() || text == ".") continue;
    if (component == path.root_directory() && parts.empty() && !has_root) {
      has_root = true;
      root = component;
      continue;
    }
    if (text == "..") {
      // A ".." already kept is not cancelled by the next one: "a/../../x" becomes "../x" and
      // "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (parts.empty() && has_root) {
        // ".." above the root has no effect.
      } else {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.push_back(component);
  }
  fs::path out = root;
  for (const auto& p : parts) out /= p;
  return out;
}

namespace {

// An absolute text whose every component is a plain name: no empty, "." or ".." component and no
// slash at the end (but for "/" itself). Such a text without links is its own canonical form.
bool lexically_plain(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  if (text.size() == 1) return true;
  if (text.back() == '/') return false;
  std::size_t start = 1;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

// Missing and Unsure are kept apart because link_free_as_written retries one folder higher after
// Missing but gives up after Unsure.
enum class LinkFree { Yes, Missing, Unsure };

// One open that refuses every link on the way: Yes when the whole text exists without one,
// Missing when some component does not exist, Unsure for everything else (a link, a file where a
// folder should be, no permission, a kernel without openat2), which the caller settles the slow
// way.
LinkFree open_without_links(const std::string& text, int flags = 0) {
  // Zeroed because the kernel refuses a call whose mode is set without a creating flag.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(O_PATH | O_CLOEXEC | flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof(how)));
  if (fd >= 0) {
    ::close(fd);
    return LinkFree::Yes;
  }
  // A link met before the missing component fails with another error, so Missing also says that
  // the existing part was walked without one.
  return errno == ENOENT ? LinkFree::Missing : LinkFree::Unsure;
}

// The folder above `text` (a plain absolute text), "" for a name just below "/".
std::string parent_text(const std::string& text) {
  const auto slash = text.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : text.substr(0, slash);
}

// The absolute form of a plain absolute text whose existing part holds no link: the text itself,
// which is what the component walk of absolutize_path gives for it (the missing rest is kept as
// written). Costs one open per missing component, instead of a lookup per component.
bool link_free_as_written(const std::string& text) {
  if (!lexically_plain(text)) return false;
  FolderWayMemo* memo = FolderWayReuse::current();
  // With only "/g/A" on disk, "/g/A/new/x" is probed as "/g/A/new/x", "/g/A/new" and "/g/A"; the
  // last one opens, and the memo then holds "/g/A" and "/g".
  std::string probe = text;
  while (true) {
    // The path itself is always opened; a folder above it may have been found link-free already.
    if (memo && probe.size() < text.size() && memo->folders.contains(probe)) return true;
    switch (open_without_links(probe)) {
      case LinkFree::Yes:
        if (memo) {
          // The full path is not stored, as it may be a file. A shorter probe is a folder: had it
          // been a file, the open below it would have failed as Unsure, not Missing.
          if (probe.size() < text.size()) memo->folders.insert(probe);
          if (auto above = parent_text(probe); !above.empty()) memo->folders.insert(std::move(above));
        }
        return true;
      case LinkFree::Unsure: return false;
      case LinkFree::Missing: break;
    }
    const auto slash = probe.rfind('/');
    // Even the topmost name is missing, so the answer is left to the slower stages of
    // absolutize_path.
    if (slash == 0 || slash == std::string::npos) return false;
    probe.resize(slash);
  }
}

}  // namespace

bool is_plain_absolute(const fs::path& path) { return lexically_plain(path.native()); }

// The fallback also accepts a trailing slash, which lexically_plain refuses but
// path_components_equal ignores. A relative path gives false, since its canonical form is
// absolute.
bool folder_resolves_to_itself(const fs::path& path) {
  if (lexically_plain(path.native()) && open_without_links(path.native(), O_DIRECTORY) == LinkFree::Yes) return true;
  std::error_code ec;
  const auto canonical = fs::canonical(path, ec);
  if (ec || !path_components_equal(canonical, path)) return false;
  return fs::is_directory(path, ec) && !ec;
}

bool resolves_to_itself(const fs::path& path) {
  if (lexically_plain(path.native()) && open_without_links(path.native()) == LinkFree::Yes) return true;
  std::error_code ec;
  const auto canonical = fs::canonical(path, ec);
  return !ec && path_components_equal(canonical, path);
}

Result<fs::path> absolutize_path(const fs::path& path) {
  if (auto ok = reject_nul_path_text(path.native()); !ok) return fail(std::move(ok.error()));
  std::error_code ec;
  fs::path absolute = path;
  if (!path.is_absolute()) {
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(AppError::io(ec.message(), "other"));
    // Joined without cleaning: any ".." in `path` has to be applied after the links before it are
    // resolved.
    absolute = cwd / path;
  }
  if (link_free_as_written(absolute.native())) return absolute;
  {
    // realpath allocates its result with malloc when given no buffer, hence the std::free deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(absolute.c_str(), nullptr), &std::free);
    if (real) return fs::path(real.get());
    // A file standing where a folder should be shows up as ENOTDIR here; the walk below names it.
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(AppError::io_from_errno(errno, absolute.string()));
  }

  // `result` stays resolved after each step. If "/g/link" points to "/d" and "new" does not exist,
  // "/g/link/new/x" passes through "/g", "/d" and "/d/new" to "/d/new/x".
  fs::path result;
  std::vector<fs::path> components(absolute.begin(), absolute.end());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& component = components[i];
    const auto& text = component.native();
    if (text.empty() || text == ".") continue;
    if (component == absolute.root_directory() && result.empty()) {
      result = component;
      continue;
    }
    // Steps up from the resolved folder, as the kernel does: with "/g/link" pointing to "/d",
    // "/g/link/.." is "/", not "/g". A missing component is simply taken off again.
    if (text == "..") {
      struct stat st {};
      if (::lstat(result.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(not_a_directory(result));
      } else if (errno != ENOENT) {
        return std::unexpected(AppError::io_from_errno(errno, result.string()));
      }
      // At "/" there is no relative part, so ".." stays at the root.
      if (result.has_relative_path()) result = result.parent_path();
      continue;
    }
    result /= component;
    struct stat st {};
    // lstat sees a link even when its target is gone. Such a link therefore goes on to realpath
    // and fails there, instead of being kept as a name that does not exist yet.
    if (::lstat(result.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(AppError::io_from_errno(errno, result.string()));
    }
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(result.c_str(), nullptr), &std::free);
    if (!real) return std::unexpected(AppError::io_from_errno(errno, result.string()));
    result = real.get();
    // A trailing slash counts as more to follow, because path iteration yields an empty last
    // component for it; "/g/file/" is refused while "/g/file" is accepted.
    const bool more_follow = i + 1 < components.size();
    if (more_follow) {
      struct stat target {};
      if (::stat(result.c_str(), &target) != 0) return std::unexpected(AppError::io_from_errno(errno, result.string()));
      if (!S_ISDIR(target.st_mode)) return std::unexpected(not_a_directory(result));
    }
  }
  return result;
}

// Links are resolved before the comparison, so a link inside a root that points elsewhere is
// judged by its target. Roots are tried in order, and one that cannot be resolved ends the call
// with its error. With no roots, every path is refused.
Result<fs::path> require_path_within_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  auto absolute = absolutize_path(path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  std::string listed;
  for (const auto& root : roots) {
    auto base = absolutize_path(root);
    if (!base) return std::unexpected(std::move(base.error()));
    if (path_starts_with_components_exact(*base, *absolute)) return std::move(*absolute);
    if (!listed.empty()) listed += ", ";
    listed += display_path(*base);
  }
  return std::unexpected(AppError::path_escape(fmt::format("{} 不在允许的目录内 ({})", display_path(*absolute), listed)));
}

bool is_link_free_canonical_directory(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  // "/" has no components and skips the loop, which would otherwise see one empty part and refuse
  // it.
  if (path.size() > 1) {
    std::size_t start = 1;
    // The bound includes path.size() so that a trailing slash gives an empty last part: for "/g/"
    // the second round starts at 3 and returns false.
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view part = path.substr(start, end - start);
      if (part.empty() || part == "." || part == "..") return false;
      start = end + 1;
    }
  }
  // The view need not end in a NUL, which the system call relies on, so the text is copied.
  const std::string text(path);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

}  // namespace vlm::paths
