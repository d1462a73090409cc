/*
 * Turns an archive listing that was verified earlier into an expected tree and holds a folder on
 * disk against it, by name, size and digest. Getting the cache first sweeps old build folders,
 * then either verifies the folder already present or extracts into a build folder, checks it,
 * renames it into place and verifies it there. The listing is the reference for both the build and
 * the cache folder, and the folder identity taken at extraction ties the later move and removal to
 * the same folder.
 */
#include "mods/install_library/payload_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <vector>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/directory_handle.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/uuid.hpp"
#include "files/archive/listing.hpp"
#include "mods/installs/file_ownership.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::install_library {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBlockBytes = 64 * 1024;
constexpr std::string_view kStagingChangedText = "暂存载荷目录已变化";
constexpr std::string_view kExtractMismatchText = "解压结果与已验证归档内容不符";
constexpr std::string_view kWalkedChangedText = "模组库载荷含链接或目录已变化";
constexpr std::string_view kUnverifiedText = "模组库缓存载荷含未验证的文件、目录或链接";
constexpr std::string_view kSizeChangedText = "模组库缓存文件大小已变化";
constexpr std::string_view kMissingText = "模组库缓存载荷缺少已验证的文件或目录";

AppError conflict(std::string_view text) { return AppError::conflict(std::string(text)); }

// True for paths that name the root itself, such as "", "." or "./", but not for "./a".
// expected_tree skips such folder entries because the walk starts at the root and does not meet it
// as a child, so a root entry left in the set would count as missing.
bool only_dots(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The normalised relative form of a listed path ("a/./b/" -> "a/b"), checked.
Result<std::string> relative_key(std::string_view listed) {
  auto normalised = paths::validate_relative_path_text(fs::path(), download_tasks::normalize_path_separators_text(listed));
  if (!normalised) return fail(std::move(normalised.error()));
  return normalised->generic_string();
}

// Keys are relative paths with "/" separators, the same form the walk builds, so the two can be
// compared as text.
struct Expected {
  std::map<std::string, std::uint64_t> files;
  std::set<std::string> directories;
};

Result<Expected> expected_tree(const VerifiedArchiveListing& listing) {
  Expected expected;
  for (const auto& entry : listing.entries) {
    const std::string path = download_tasks::normalize_path_separators_text(entry.path);
    if (entry.is_dir && only_dots(path)) continue;
    auto key = relative_key(path);
    if (!key) return fail(std::move(key.error()));
    if (entry.is_dir) {
      expected.directories.insert(*key);
    } else {
      expected.files.emplace(*key, entry.size);
    }
    // A listing may name a file without its folders, so the parents are added as well: "a/b/c.txt"
    // gives "a/b" and then "a". The set absorbs folders named more than once.
    for (auto slash = key->rfind('/'); slash != std::string::npos; slash = key->rfind('/', slash - 1)) {
      expected.directories.insert(key->substr(0, slash));
      // Stops before slash - 1 would wrap round to the largest value and start the search from the
      // end again.
      if (slash == 0) break;
    }
  }
  return expected;
}

// lstat describes a link itself and does not follow it. Only ENOENT means absent; any other errno
// is an error, so a folder that cannot be examined is not mistaken for a missing one.
Result<std::optional<platform::FileIdentity>> lstat_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<platform::FileIdentity>();
    return fail(AppError::io_from_errno(errno, "metadata " + path.native()));
  }
  return std::optional(platform::FileIdentity::from_stat(st));
}

// Hashes one verified file: its size before, during and after must be the listed size.
Result<std::string> hash_listed_file(const fs::path& path, std::uint64_t size, const std::stop_token& cancel,
                                     std::vector<char>& buffer) {
  auto file = safe_fs::open_file_read(path.native());
  if (!file) return fail(std::move(file.error()));
  auto before = safe_fs::query_regular_file_identity(file->get(), path.native());
  if (!before) return fail(std::move(before.error()));
  auto status = platform::query_fd_status(file->get());
  if (!status) return fail(std::move(status.error()));
  if (status->size != size) return fail(conflict(kSizeChangedText));
  util::Sha256 hasher;
  std::uint64_t total = 0;
  // Asks for up to one byte more than the listed size, so growth shows without reading the whole
  // of a larger file. With size 100 the first read wants 101 bytes; if 100 come back, the next
  // read wants 1, gets 0 and the loop ends. If there is a 101st byte, total becomes 101 and the
  // check below fails.
  while (total <= size) {
    if (util::job_stopping(cancel)) return fail(AppError::cancelled());
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), size + 1 - total);
    const ssize_t got = ::read(file->get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read " + path.native()));
    }
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    total += static_cast<std::uint64_t>(got);
  }
  auto after = platform::query_fd_status(file->get());
  if (!after) return fail(std::move(after.error()));
  if (total != size || after->size != size) return fail(conflict(kSizeChangedText));
  return hasher.finish_hex();
}

// Removes a build folder this call made, through the identity it was made with.
void remove_build_folder(const fs::path& path, const platform::FileIdentity& identity) {
  (void)safe_fs::remove_dir_tree_if_same(path.native(), identity);
}

// Build folders a crash left behind. Every maker of cache folders runs under the file-transaction
// lock, so none of these is still in use.
Status sweep_build_folders(const fs::path& base) {
  auto base_identity = lstat_identity(base);
  if (!base_identity) return fail(std::move(base_identity.error()));
  if (!*base_identity) return {};
  auto listing = safe_fs::open_verified_dir_listing(base.native(), **base_identity);
  if (!listing) return fail(std::move(listing.error()));
  // Names are gathered first and removed afterwards, so the folder is not changed while its
  // listing is being read.
  std::vector<std::string> leftovers;
  while (true) {
    auto entry = safe_fs::read_dir_batch(listing->reader);
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) break;
    if ((*entry)->is_dir && (*entry)->name.starts_with(kBuildFolderPrefix)) leftovers.push_back((*entry)->name);
  }
  for (const auto& name : leftovers) {
    const fs::path path = base / name;
    auto identity = lstat_identity(path);
    if (!identity) return fail(std::move(identity.error()));
    if (!*identity) continue;
    if (auto removed = safe_fs::remove_dir_tree_if_same(path.native(), **identity); !removed) {
      return fail(std::move(removed.error()));
    }
  }
  return {};
}

// The extraction wrote what the inspection verified: the same entries in order, the same files.
Status check_extraction(const archive::StagedArchive& staged, const VerifiedArchiveListing& listing, const fs::path& build) {
  const auto& entries = staged.listing.entries;
  // The entry counts must match before the loop, which uses one index for both lists.
  if (entries.size() != listing.entries.size() || staged.files.size() != listing.file_count) {
    return fail(conflict(kExtractMismatchText));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& a = entries[i];
    const auto& b = listing.entries[i];
    if (a.path != b.path || a.size != b.size || a.is_dir != b.is_dir) return fail(conflict(kExtractMismatchText));
  }
  for (const auto& [staged_path, sha256] : staged.files) {
    // Staged files carry paths below the build folder while the listing's keys are relative, so
    // build/a/b.txt is looked up as a/b.txt. lexically_relative works on the text alone and does
    // not touch the disk.
    const auto relative = fs::path(staged_path).lexically_relative(build).generic_string();
    const auto verified = listing.file_sha256.find(relative);
    if (verified == listing.file_sha256.end() || verified->second != sha256) {
      return fail(conflict(kExtractMismatchText));
    }
  }
  return {};
}

}  // namespace

AppError staging_payload_changed_error() { return conflict(kStagingChangedText); }

// Walks the tree with an explicit stack instead of recursion. Folders are crossed off the expected
// set as they are met and files are collected in the result, so an unlisted name fails at once and
// a missing one shows at the end.
Result<VerifiedFiles> verify_payload_directory(const fs::path& directory, const VerifiedArchiveListing& listing,
                                               std::stop_token cancel) {
  auto expected = expected_tree(listing);
  if (!expected) return fail(std::move(expected.error()));
  VerifiedFiles verified;
  std::vector<char> buffer(kHashBlockBytes);
  // The empty string stands for `directory` itself, which keeps child keys free of a leading
  // slash.
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string relative = std::move(stack.back());
    stack.pop_back();
    const fs::path absolute = relative.empty() ? directory : directory / relative;
    auto identity = safe_fs::stat_path(absolute.native());
    if (!identity) return fail(std::move(identity.error()));
    if (!*identity) return fail(conflict(kWalkedChangedText));
    auto listed = safe_fs::open_verified_dir_listing(absolute.native(), **identity);
    if (!listed) return fail(std::move(listed.error()));
    while (true) {
      auto entry = safe_fs::read_dir_batch(listed->reader);
      if (!entry) return fail(std::move(entry.error()));
      if (!*entry) break;
      if (util::job_stopping(cancel)) return fail(AppError::cancelled());
      const std::string child = relative.empty() ? (*entry)->name : relative + "/" + (*entry)->name;
      if ((*entry)->is_dir) {
        if (expected->directories.erase(child) == 0) return fail(conflict(kUnverifiedText));
        stack.push_back(child);
        continue;
      }
      const auto size = expected->files.find(child);
      const auto sha256 = listing.file_sha256.find(child);
      // The size comes from the entries and the digest from a separate map, so a file must be
      // known to both.
      if (size == expected->files.end() || sha256 == listing.file_sha256.end()) return fail(conflict(kUnverifiedText));
      auto digest = hash_listed_file(directory / child, size->second, cancel, buffer);
      if (!digest) {
        // A link or other non-file in a file's place is not what the listing verified.
        if (digest.error().kind() == ErrorKind::Conflict || digest.error().kind() == ErrorKind::Cancelled) {
          return fail(std::move(digest.error()));
        }
        return fail(conflict(kUnverifiedText));
      }
      if (*digest != sha256->second) return fail(conflict(kUnverifiedText));
      verified.emplace(directory / child, std::move(*digest));
    }
  }
  // Folders left in the set were not found on disk. For files the count is enough, as each
  // collected path was listed and the map holds a path only once.
  if (!expected->directories.empty() || verified.size() != listing.file_count) return fail(conflict(kMissingText));
  return verified;
}

Result<VerifiedFiles> ensure_library_payload_cache(const storage_location::ManagedRoots& roots,
                                                   const LibraryInstallEntry& entry, const VerifiedArchiveListing& listing,
                                                   std::stop_token cancel) {
  const fs::path& base = entry.payload_cache_base;
  if (auto opened = safe_fs::open_path_on_local_volume(base.native(), safe_fs::CreateMissing::Yes); !opened) {
    return fail(std::move(opened.error()));
  }
  if (auto ok = storage_location::check_dir_not_relinked(roots, base); !ok) return fail(std::move(ok.error()));
  if (auto swept = sweep_build_folders(base); !swept) return fail(std::move(swept.error()));

  const fs::path cache = entry.payload_cache_dir();
  auto present = lstat_identity(cache);
  if (!present) return fail(std::move(present.error()));
  if (*present) {
    if (auto ok = storage_location::check_dir_not_relinked(roots, cache); !ok) return fail(std::move(ok.error()));
    // A cache folder that fails this check gives an error and is left as it is; it is not rebuilt
    // here.
    return verify_payload_directory(cache, listing, cancel);
  }

  // The build folder is a sibling of the final one, so the later move stays within one parent
  // folder. The fresh UUID keeps its name apart from other builds.
  const fs::path build = base / (std::string(kBuildFolderPrefix) + util::new_uuid_v4());
  auto staged = archive::extract_archive_to_staging(entry.payload_path.native(), build.native(), entry.sha256, cancel);
  if (!staged) {
    // The extraction removes what it made itself; a folder left under this name is ours to sweep.
    if (auto leftover = lstat_identity(build); leftover && *leftover) remove_build_folder(build, **leftover);
    return fail(std::move(staged.error()));
  }
  const platform::FileIdentity build_identity = staged->staging.identity;
  // Once the extraction has succeeded, the build folder is this function's to remove, so failures
  // go through here unless the folder is already gone.
  auto fail_and_remove = [&](AppError error) -> Result<VerifiedFiles> {
    remove_build_folder(build, build_identity);
    return fail(std::move(error));
  };
  if (auto ok = check_extraction(*staged, listing, build); !ok) return fail_and_remove(std::move(ok.error()));
  auto still = lstat_identity(build);
  if (!still) return fail_and_remove(std::move(still.error()));
  if (!*still) return fail(staging_payload_changed_error());
  if (auto ok = verify_payload_directory(build, listing, cancel); !ok) return fail_and_remove(std::move(ok.error()));
  // The last point at which stopping still leaves no cache folder behind.
  if (util::job_stopping(cancel)) return fail_and_remove(AppError::cancelled());
  // Does not replace: a cache folder that has appeared under the final name makes the move fail,
  // and the build is then removed.
  if (auto moved = safe_fs::move_path_no_replace(build.native(), cache.native(), build_identity); !moved) {
    return fail_and_remove(std::move(moved.error()));
  }
  // The earlier result named files below the build folder, a name that is gone after the move.
  // Walking again gives paths below the cache folder, which callers can copy from, and checks what
  // is there now.
  return verify_payload_directory(cache, listing, cancel);
}

}  // namespace vlm::install_library
