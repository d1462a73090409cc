/*
 * Decides whether a folder may be used as a game directory, and computes a fingerprint of one that
 * may. The check resolves the path to its canonical form and compares that with the manager's
 * data, system folders, credential folders and the user's home. The fingerprint runs the check
 * first, hashes the root and its direct entries, then stamps and checks the root again so that a
 * change during the scan is refused. Both read the disk and the environment on each call and keep
 * no state. Later steps use the canonical path, not the caller's text.
 */
#include "games/identity/directory_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/platform/known_folders.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/utf8.hpp"
#include "games/registry/game_root.hpp"

namespace vlm::game_identity {

namespace {

constexpr std::string_view kBoundedAbsoluteText = "Select a bounded absolute game directory";
constexpr std::string_view kNotRealDirectoryText = "Game root must be a real directory, not a link";
constexpr std::string_view kRootNotUtf8Text = "Root must be UTF-8";
constexpr std::string_view kFilesystemRootText = "Filesystem roots are not game directories";
constexpr std::string_view kOverlapsDataText = "Game directory overlaps manager data";
constexpr std::string_view kSensitiveSystemText = "Sensitive system directory";
constexpr std::string_view kSensitiveCredentialText = "Sensitive credential directory";
constexpr std::string_view kSpecificDirectoryText = "Select a specific game directory";
constexpr std::string_view kSensitiveUserText = "Sensitive user directory";
constexpr std::string_view kEntryLimitText = "Directory entry limit exceeded";
constexpr std::string_view kEntryNotUtf8Text = "Entry name must be UTF-8";
constexpr std::string_view kEntryNameLimitText = "Directory entry name exceeds safe limits";
constexpr std::string_view kUnsupportedTimestampText = "Unsupported directory timestamp";
constexpr std::string_view kFingerprintDomain = "game-identity-v1";

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kIntervalsTo1970 = 116444736000000000;

// Everything at or below these is refused, unlike the broad folders further down, which are
// refused only as exact matches.
constexpr std::array kSystemPrefixes = {"/System",
                                        "/Library",
                                        "/etc",
                                        "/private/etc",
                                        "/proc",
                                        "/sys",
                                        "/dev",
                                        "/bin",
                                        "/sbin",
                                        "/usr",
                                        "/boot",
                                        "/root",
                                        "/run",
                                        "/var/lib",
                                        "/var/log",
                                        "/var/run",
                                        "/private/var/db",
                                        "/private/var/log",
                                        "/private/var/run"};
constexpr std::array kCredentialComponents = {".ssh", ".aws", ".kube", ".gnupg", ".azure"};
constexpr std::array kTooBroad = {"/Users", "/home", "/Volumes",     "/Applications", "/private",
                                  "/var",   "/tmp",  "/private/tmp", "/private/var",  "/private/var/folders"};
constexpr std::array kHomeSecretFolders = {".ssh", ".gnupg", ".aws", ".config", ".local/share/keyrings"};
constexpr std::array kSystemPieces = {"windows", "system32", "programdata", "$recycle.bin", "system volume information"};
constexpr std::array kSystemVariables = {"WINDIR", "SYSTEMROOT", "PROGRAMDATA", "APPDATA", "LOCALAPPDATA"};

// Splits at both kinds of slash and drops empty pieces, so doubled and trailing separators do not
// matter. The views point into `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < path.size()) {
    const auto next = path.find_first_of("/\\", at);
    const auto piece = path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (!piece.empty()) out.push_back(piece);
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return out;
}

// The components of `path` after those of `base`, when `base` is a prefix (ASCII case aside).
std::optional<std::vector<std::string_view>> remainder_within(std::string_view base, std::string_view path) {
  // Whole components are compared, so "/home/an" is no prefix of "/home/ann/Games", while
  // "/home/ann" leaves "Games". Equal paths give an empty list, which differs from no value. The
  // views belong to `path`, so `base` may be a temporary.
  const auto base_parts = components(base);
  const auto path_parts = components(path);
  if (base_parts.size() > path_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (!util::equal_ignoring_ascii_case(base_parts[i], path_parts[i])) return std::nullopt;
  }
  return std::vector<std::string_view>(path_parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()),
                                       path_parts.end());
}

// Tells whether `rest` is one of two exceptions inside an otherwise refused folder: exactly
// `fixed`, or one game folder in a Steam library. The library sits below the first `steam_at`
// parts of `fixed`, so `steam_at` must not exceed its size.
bool is_allowed_location(const std::vector<std::string_view>& rest, const std::vector<std::string_view>& fixed,
                         std::size_t steam_at) {
  for (const auto part : rest) {
    if (!util::is_valid_utf8(part)) return false;
  }
  const auto same = util::equal_ignoring_ascii_case;
  if (rest.size() == fixed.size() && std::ranges::equal(rest, fixed, same)) return true;
  const std::array steam = {"steam", "steamapps", "common"};
  // Counts the leading parts, the three Steam parts and one game name. With `steam_at` 1,
  // "Application Support/Steam/steamapps/common/Game" has the required 5 parts; "common" alone or
  // a folder inside the game does not fit.
  if (rest.size() != steam_at + 4) return false;
  for (std::size_t i = 0; i < steam_at; ++i) {
    if (!same(rest[i], fixed[i])) return false;
  }
  for (std::size_t i = 0; i < steam.size(); ++i) {
    if (!same(rest[steam_at + i], steam[i])) return false;
  }
  return true;
}

// For comparison folders that may be missing: a failure means there is nothing to compare with,
// not that the check fails.
std::optional<std::string> canonical_or_none(const std::string& path) {
  auto canonical = games::canonicalize(path);
  if (!canonical) return std::nullopt;
  return *canonical;
}

AppError invalid(std::string_view text) { return AppError::invalid(std::string(text)); }

// size:mtime-ns:creation:read-only, read without following links.
Result<std::string> metadata_stamp(int dir_fd, const char* name, const struct stat& st) {
  // Times before 1970 are refused, so the nanosecond count is not negative.
  if (st.st_mtim.tv_sec < 0) return fail(invalid(kUnsupportedTimestampText));
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Not every filesystem records a creation time. The fixed word keeps the stamp at four fields
  // and does not fail the scan.
  std::string creation = "created:none";
  struct statx sx {};
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME) != 0) {
    // Counts in 100-nanosecond steps from 1601. A creation 1 second and 250 nanoseconds after 1970
    // adds 10000000 and 2 to the base, giving 116444736010000002.
    const std::int64_t intervals = kIntervalsTo1970 + static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 10000000 +
                                   sx.stx_btime.tv_nsec / 100;
    creation = "created:" + std::to_string(intervals);
  }
  // Looks at the owner's write bit alone, not at whether this process may write.
  const bool read_only = (st.st_mode & S_IWUSR) == 0;
  return std::to_string(st.st_size) + ":" + std::to_string(mtime_ns) + ":" + creation + ":" + (read_only ? "true" : "false");
}

Result<std::string> stamp_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "metadata " + path));
  return metadata_stamp(AT_FDCWD, path.c_str(), st);
}

// Writes the length as eight bytes, lowest first, ahead of the field. Without it "ab" then "c"
// would hash the same as "a" then "bc". Changing this layout changes every fingerprint.
void feed(util::Sha256& digest, std::string_view field) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = field.size();
  for (auto& byte : length) {
    byte = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  digest.update(std::span<const std::uint8_t>(length));
  digest.update(field);
}

// Closes the directory on each early return of the scan. A unique_ptr does not call it for null,
// so a failed opendir is not closed.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Holds its own copy of the name because the next readdir may overwrite the previous entry.
struct EvidenceEntry {
  std::string name;
  std::string kind;
  std::string stamp;
};

}  // namespace

// Covers control characters and invisible or direction-changing Unicode characters, such as
// zero-width spaces and text-direction overrides. Two names differing just in these could look
// alike when shown.
bool is_refused_name_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

Result<std::string> validate_game_directory(const storage_location::ManagedRoots& roots, std::string_view directory) {
  if (directory.size() > kMaxDirectoryPathBytes || !directory.starts_with('/')) {
    return fail(invalid(kBoundedAbsoluteText));
  }
  const std::string given(directory);
  struct stat st {};
  // Looks at the path as given and does not follow a link there. It has to come before
  // canonicalizing, whose result no longer shows that a link was chosen.
  if (::lstat(given.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "metadata " + given));
  if (!S_ISDIR(st.st_mode)) return fail(invalid(kNotRealDirectoryText));
  auto canonical = games::canonicalize(given);
  if (!canonical) return canonical;
  if (!util::is_valid_utf8(*canonical)) return fail(invalid(kRootNotUtf8Text));
  // The length is tested again because resolving links can make the path longer than the text
  // given. A path without a parent is the filesystem root.
  if (canonical->size() > kMaxDirectoryPathBytes || games::parent_path(*canonical).empty()) {
    return fail(invalid(kFilesystemRootText));
  }
  // Confirms the manager's own data root before the overlap test relies on it.
  if (auto intact = storage_location::check_dir_not_relinked(roots, roots.data_root); !intact) {
    return fail(intact.error());
  }
  if (storage_location::overlaps_manager_data(roots, *canonical)) return fail(invalid(kOverlapsDataText));
  for (const std::string_view prefix : kSystemPrefixes) {
    if (games::path_within(prefix, *canonical)) return fail(invalid(kSensitiveSystemText));
  }
  const auto parts = components(*canonical);
  for (const auto part : parts) {
    // Matches at any depth, so a folder inside some other user's .ssh is refused as well.
    if (std::ranges::find(kCredentialComponents, part) != kCredentialComponents.end()) {
      return fail(invalid(kSensitiveCredentialText));
    }
  }
  for (const std::string_view broad : kTooBroad) {
    // These hold many unrelated things; a folder inside one of them can still be chosen.
    if (*canonical == broad) return fail(invalid(kSpecificDirectoryText));
  }
  // Without a known home folder, or when it cannot be resolved, the tests in this block are
  // skipped and the others still apply.
  if (auto home = platform::user_home_folder()) {
    if (auto home_canonical = canonical_or_none(home->string())) {
      // An empty remainder is the home folder itself; folders below it go on to the next tests.
      if (auto rest = remainder_within(*home_canonical, *canonical); rest && rest->empty()) {
        return fail(invalid(kSensitiveUserText));
      }
      for (const std::string_view secret : kHomeSecretFolders) {
        if (remainder_within(games::join_path(*home_canonical, secret), *canonical)) {
          return fail(invalid(kSensitiveUserText));
        }
      }
      // Everything in the user's Library is refused but two places: "Application
      // Support/minecraft" and a single game in the Steam library under "Application Support".
      if (auto rest = remainder_within(games::join_path(*home_canonical, "Library"), *canonical);
          rest && !is_allowed_location(*rest, {"Application Support", "minecraft"}, 1)) {
        return fail(invalid(kSensitiveUserText));
      }
    }
  }
  for (const auto part : parts) {
    // Lower-cased first because Windows names ignore case, and matched at any depth, which also
    // catches a mounted Windows disk.
    if (std::ranges::find(kSystemPieces, util::ascii_lowercase(part)) != kSystemPieces.end()) {
      return fail(invalid(kSensitiveSystemText));
    }
  }
  for (const std::string_view variable : kSystemVariables) {
    const char* value = std::getenv(std::string(variable).c_str());
    if (value == nullptr) continue;
    auto folder = canonical_or_none(value);
    if (!folder) continue;
    auto rest = remainder_within(*folder, *canonical);
    if (!rest) continue;
    // The two application data folders permit ".minecraft" or one Steam game directly below them.
    // The folders themselves leave an empty remainder, which fits neither form and is refused.
    const bool app_data = variable == "APPDATA" || variable == "LOCALAPPDATA";
    if (!app_data || !is_allowed_location(*rest, {".minecraft"}, 0)) return fail(invalid(kSensitiveSystemText));
  }
  return canonical;
}

Result<DirectoryFingerprint> fingerprint_game_directory(const storage_location::ManagedRoots& roots,
                                                        std::string_view directory) {
  auto root = validate_game_directory(roots, directory);
  if (!root) return fail(std::move(root.error()));
  // Taken before the directory is opened and compared after the scan, so entries added or removed
  // meanwhile show in the root's modification time.
  auto before = stamp_path(*root);
  if (!before) return fail(std::move(before.error()));

  std::unique_ptr<DIR, DirCloser> dir(::opendir(root->c_str()));
  if (!dir) return fail(AppError::io_from_errno(errno, "read_dir " + *root));
  // The descriptor belongs to the open directory and is closed with it. Entries are examined
  // relative to it, so they come from the folder being read even if its path is replaced
  // meanwhile.
  const int dir_fd = ::dirfd(dir.get());
  std::vector<EvidenceEntry> entries;
  std::size_t counted = 0;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared beforehand.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counted before links are skipped, so a folder full of links also reaches the limit.
    if (++counted > kMaxFingerprintEntries) return fail(invalid(kEntryLimitText));
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(AppError::io_from_errno(errno, "metadata " + games::join_path(*root, name)));
    }
    // Links are left out without following them, and their names are not checked. Adding one still
    // alters the root's modification time and so the fingerprint.
    if (S_ISLNK(st.st_mode)) continue;
    if (!util::is_valid_utf8(name)) return fail(invalid(kEntryNotUtf8Text));
    if (name.size() > kMaxEntryNameBytes || std::ranges::any_of(util::code_points(name), is_refused_name_char)) {
      return fail(invalid(kEntryNameLimitText));
    }
    auto stamp = metadata_stamp(dir_fd, entry->d_name, st);
    if (!stamp) return fail(std::move(stamp.error()));
    // Anything that is not a directory is recorded as "file", including sockets and pipes.
    // Subfolders are not entered; they count through their own stamp.
    entries.push_back({std::string(name), S_ISDIR(st.st_mode) ? "directory" : "file", std::move(*stamp)});
    errno = 0;
  }
  if (errno != 0) return fail(AppError::io_from_errno(errno, "read_dir " + *root));
  // readdir gives no fixed order, so sorting by name makes an unchanged folder hash the same each
  // time.
  std::ranges::sort(entries, {}, &EvidenceEntry::name);

  util::Sha256 digest;
  // The fixed label goes in first, which keeps these hashes apart from others made over similar
  // fields.
  feed(digest, kFingerprintDomain);
  feed(digest, *root);
  feed(digest, *before);
  for (const auto& entry : entries) {
    feed(digest, entry.name);
    feed(digest, entry.kind);
    feed(digest, entry.stamp);
  }
  auto after = stamp_path(*root);
  if (!after) return fail(std::move(after.error()));
  if (*after != *before) return fail(invalid(kDirectoryChangedDuringScanText));
  // Equal stamps do not show that the path still leads to the same place, so the whole check runs
  // again and must give the same canonical path.
  auto again = validate_game_directory(roots, directory);
  if (!again) return fail(std::move(again.error()));
  if (*again != *root) return fail(invalid(kDirectoryChangedDuringScanText));

  DirectoryFingerprint result{*root, digest.finish_hex(), {}};
  // The signals are the first names in sorted order, up to the limit; the hash covers all the
  // recorded entries.
  for (std::size_t i = 0; i < entries.size() && i < kMaxSignals; ++i) {
    result.signals.push_back(entries[i].kind + ": " + entries[i].name);
  }
  return result;
}

}  // namespace vlm::game_identity
