/*
 * Reads a two-file package folder below the data root and refuses any path that runs through a
 * link. The package reader checks the folder path, lists the folder to prove its contents, then
 * has the file reader fetch the two names one after the other. The file reader repeats the full
 * path check on both sides of its read, so the folder is looked at again for each file. The state
 * carried between these steps is the normalised path, which later steps use in place of the
 * caller's spelling.
 */
#include "games/plugin_publish/source_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "core/paths/paths.hpp"
#include "core/platform/file_identity.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "games/adapters/package.hpp"

namespace vlm::plugin_publish {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotManaged = "Publication source is not a managed package path";
constexpr std::string_view kSymlink = "Publication source contains a symlink";
constexpr std::string_view kRedirected = "Publication source was redirected";
constexpr std::string_view kNotDirectory = "Publication source is not a directory";
constexpr std::string_view kNotPackage = "Publication package must contain exactly adapter.json and SKILL.md";
// Three names are enough to tell a two-file package from anything else; a big folder is not
// listed in full.
constexpr std::size_t kListedEntries = 3;

Result<struct stat> look_without_following(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(AppError::io_from_errno(errno, "read metadata of " + paths::display_path(path)));
  }
  return st;
}

Result<fs::path> canonical_form(const fs::path& path) {
  // With a null buffer realpath allocates the result itself, so the pointer is owned here and
  // released with free on each way out.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(AppError::io_from_errno(errno, "resolve " + paths::display_path(path)));
  return fs::path(resolved.get());
}

}  // namespace

Result<fs::path> check_publication_source_path(const storage_location::ManagedRoots& roots, const fs::path& path) {
  if (auto ok = storage_location::check_dir_not_relinked(roots, roots.data_root); !ok) return fail(std::move(ok.error()));
  // This has to run before the path is normalised: folding "a/../b" into "b" is pure text work and
  // would hide that "a" may be a link leading elsewhere.
  const bool has_parent_step = std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
  if (!path.is_absolute() || has_parent_step) return fail(AppError::path_escape(std::string(kNotManaged)));
  // Without "..", the normal form only drops "." components and repeated separators, which name
  // nothing of their own; a trailing separator goes as well.
  fs::path normal = path.lexically_normal();
  // The normal form of "/data/pkg/" still ends in an empty file name, so its parent "/data/pkg" is
  // taken. The bare root "/" has no relative part and is left alone.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  if (!paths::path_starts_with_components_exact(roots.data_root, normal)) {
    return fail(AppError::path_escape(std::string(kNotManaged)));
  }
  fs::path prefix = roots.data_root;
  // Walks down one component at a time, because lstat spares only the last component from being
  // followed. With data root /data and path /data/a/b, it looks at /data/a and then /data/a/b. A
  // path equal to the data root yields ".", which is skipped.
  for (const fs::path& part : normal.lexically_relative(roots.data_root)) {
    if (part.empty() || part == ".") continue;
    prefix /= part;
    auto st = look_without_following(prefix);
    if (!st) return fail(std::move(st.error()));
    if (S_ISLNK(st->st_mode)) return fail(AppError::denied(std::string(kSymlink)));
  }
  auto canonical = canonical_form(path);
  if (!canonical) return fail(std::move(canonical.error()));
  // Covers what the loop does not look at, such as a link above the data root. It also means the
  // data root must itself be given in canonical form, or no path below it passes.
  if (*canonical != normal) return fail(AppError::denied(std::string(kRedirected)));
  return normal;
}

Result<records::PublicationFile> read_publication_file(const storage_location::ManagedRoots& roots, const fs::path& dir,
                                                       std::string_view name, std::uint64_t limit) {
  auto path = check_publication_source_path(roots, dir / std::string(name));
  if (!path) return fail(std::move(path.error()));
  auto text = adapters::read_adapter_text_file(path->string(), limit);
  if (!text) return fail(std::move(text.error()));
  // A folder swapped for a link while the file was read shows up here.
  if (auto ok = check_publication_source_path(roots, *path); !ok) return fail(std::move(ok.error()));
  return adapters::make_publication_file(name, std::move(*text));
}

Result<records::PublicationFiles> read_publication_package(const storage_location::ManagedRoots& roots,
                                                           const fs::path& requested_dir) {
  auto checked = check_publication_source_path(roots, requested_dir);
  if (!checked) return fail(std::move(checked.error()));
  const fs::path& dir = *checked;
  auto st = look_without_following(dir);
  if (!st) return fail(std::move(st.error()));
  // A regular file inside the data root passes the path check, so the type is tested here, on
  // metadata that does not follow a link.
  if (!S_ISDIR(st->st_mode)) return fail(AppError::invalid(std::string(kNotDirectory)));

  // The identity comes from the metadata just read, which ties the listing to the folder that was
  // checked and not merely to its name.
  auto listing = safe_fs::open_verified_dir_listing(dir.string(), platform::FileIdentity::from_stat(*st));
  if (!listing) return fail(std::move(listing.error()));
  std::set<std::string> names;
  std::size_t listed = 0;
  while (listed < kListedEntries) {
    auto entry = safe_fs::read_dir_batch(listing->reader);
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) break;
    names.insert((*entry)->name);
    ++listed;
  }
  const std::set<std::string> expected{std::string(adapters::kAdapterFileName), std::string(adapters::kSkillFileName)};
  // Both tests are needed for an exact match. A folder with the two files and one more stops at
  // listed = 3 and fails the count, while two entries with one wrong name pass the count and fail
  // the set.
  if (listed != expected.size() || names != expected) return fail(AppError::denied(std::string(kNotPackage)));

  auto adapter = read_publication_file(roots, dir, adapters::kAdapterFileName, kMaxAdapterJsonBytes);
  if (!adapter) return fail(std::move(adapter.error()));
  auto skill = read_publication_file(roots, dir, adapters::kSkillFileName, kMaxSkillMarkdownBytes);
  if (!skill) return fail(std::move(skill.error()));
  // The order is fixed: index 0 is the adapter file and index 1 the skill file. Code that compares
  // hashes or parses the texts relies on these positions.
  return records::PublicationFiles{std::move(*adapter), std::move(*skill)};
}

}  // namespace vlm::plugin_publish
