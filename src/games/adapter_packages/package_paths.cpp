/*
 * Decides which paths, folders and slugs may be used for adapter packages. resolve_package_path is
 * the base: it accepts a path below the data root if no existing component is a link or is spelt
 * differently on disk. The folder check and the file reads call it themselves, so their callers
 * need not resolve beforehand. The slug functions add who may own a name, judged by a reserved
 * list and by the source stored in the plugins and skills tables.
 */
#include "games/adapter_packages/package_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/paths/paths.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "games/adapters/package.hpp"
#include "games/adapters/validate.hpp"

namespace vlm::adapter_packages {
namespace {

constexpr std::string_view kLinkRefused = "拒绝包路径符号链接: ";
constexpr std::string_view kRedirected = "包路径已被重定向";
constexpr std::string_view kNotPlainDir = "包路径不是普通目录";
constexpr std::string_view kForeignEntry = "声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件";
constexpr std::string_view kNotTwoFiles = "声明包必须恰好包含两个文件";
constexpr std::string_view kSystemSlug = "系统 Skill slug 已保留，请使用新 slug";
constexpr std::size_t kPackageFileCount = 2;

// The built-in skills own these names; no package may take one.
constexpr std::array<std::string_view, 7> kSystemSkillNames = {
    "system-web-search",    "system-mod-install",    "system-mod-download",     "system-mod-organize",
    "system-mod-uninstall", "system-mod-commission", "system-adapter-authoring"};

// Missing ends the walk in resolve_package_path, Link refuses the path, and Other, be it a folder
// or a file, lets the walk go on.
enum class Found { Missing, Link, Other };

Result<Found> look_without_following(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that an earlier component is not a folder, so nothing can exist at this path.
    // Other errors, such as a denied search permission, are passed on because they leave open
    // whether a link is there.
    if (errno == ENOENT || errno == ENOTDIR) return Found::Missing;
    return fail(AppError::io_from_errno(errno, "read metadata of " + paths::display_path(path)));
  }
  return S_ISLNK(st.st_mode) ? Found::Link : Found::Other;
}

// On a folder that ignores letter case a name can reach an entry spelt otherwise; the entry's own
// name must be the one we were given.
Result<bool> parent_lists_exact_name(const fs::path& path) {
  auto parent = safe_fs::open_dir_for_listing(path.parent_path().string());
  if (!parent) return fail(std::move(parent.error()));
  // The identity is taken from an open handle on the parent and then given to the listing, so that
  // both concern the same folder.
  auto identity = safe_fs::query_handle_identity(parent->fd());
  if (!identity) return fail(std::move(identity.error()));
  auto listing = safe_fs::open_verified_dir_listing(path.parent_path().string(), *identity);
  if (!listing) return fail(std::move(listing.error()));
  const std::string name = path.filename().string();
  for (;;) {
    auto entry = safe_fs::read_dir_batch(listing->reader);
    if (!entry) return fail(std::move(entry.error()));
    // If the path ends in "Games" and the folder lists "games", lstat may find the entry, but no
    // listed name matches and the end of the listing gives false.
    if (!*entry) return false;
    if ((*entry)->name == name) return true;
  }
}

AppError table_owner_error(std::string_view table, std::string_view slug) {
  return AppError::conflict("保留已有 " + std::string(table) + " 来源，不接管: " + std::string(slug));
}

}  // namespace

// Just joins the parts; check_adapter_slug_for_install is the variant that validates the slug and
// resolves the result.
fs::path installed_package_dir(const storage_location::ManagedRoots& roots, std::string_view slug) {
  return roots.plugins_dir() / "games" / std::string(slug);
}

// Returns the path as given once it has passed. It need not exist, which lets callers check a
// folder or file before they create it.
Result<fs::path> resolve_package_path(const storage_location::ManagedRoots& roots, const fs::path& path) {
  if (auto ok = storage_location::check_dir_not_relinked(roots, roots.data_root); !ok) return fail(std::move(ok.error()));
  // The prefix test compares components as written, so root/../x would pass it although it leads
  // out of the root. That is why ".." is refused separately.
  const bool has_dot_dot = std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
  if (!path.is_absolute() || has_dot_dot || !paths::path_starts_with_components_exact(roots.data_root, path)) {
    return fail(AppError::path_escape(paths::display_path(path)));
  }

  fs::path prefix = roots.data_root;
  const auto below = path.lexically_relative(roots.data_root);
  // For staging/a/b below the root, the walk looks at staging, then staging/a, then staging/a/b.
  // If staging/a is missing it stops there, and b is not looked at.
  for (const fs::path& part : below) {
    // A path equal to the root has the relative form ".", and a trailing slash gives an empty last
    // part; neither names an entry to examine.
    if (part.empty() || part == ".") continue;
    prefix /= part;
    auto found = look_without_following(prefix);
    if (!found) return fail(std::move(found.error()));
    if (*found == Found::Missing) break;
    if (*found == Found::Link) return fail(AppError::denied(std::string(kLinkRefused) + paths::display_path(prefix)));
    auto exact = parent_lists_exact_name(prefix);
    if (!exact) return fail(std::move(exact.error()));
    if (!*exact) return fail(AppError::denied(std::string(kRedirected)));
  }

  // A second test apart from the walk: full resolution has to lead back to the same components,
  // otherwise something on the way redirects the path.
  auto canonical = storage_location::resolve_within_allowed_roots(path, {roots.data_root});
  if (!canonical) return fail(std::move(canonical.error()));
  if (!paths::path_components_equal(*canonical, path)) return fail(AppError::denied(std::string(kRedirected)));
  return path;
}

Result<fs::path> check_adapter_slug_for_install(const storage_location::ManagedRoots& roots, std::string_view slug) {
  if (auto ok = adapters::validate_adapter_slug(slug); !ok) return fail(std::move(ok.error()));
  return resolve_package_path(roots, installed_package_dir(roots, slug));
}

// A slug passes when it is well formed, not reserved, and each table either has no row for it or
// has one with the source "external". Any other source is a conflict whose message names the
// table.
Status check_slug_ownership(const db::ManagerDb& db, std::string_view slug) {
  if (auto ok = adapters::validate_adapter_slug(slug); !ok) return ok;
  if (std::ranges::find(kSystemSkillNames, slug) != kSystemSkillNames.end()) {
    return fail(AppError::denied(std::string(kSystemSlug)));
  }
  // One lock spans both queries, so the two answers belong to the same moment.
  auto locked = db.lock();
  for (const auto& [table, sql] : {std::pair{std::string_view("plugins"), "SELECT source FROM plugins WHERE slug=?1"},
                                   std::pair{std::string_view("skills"), "SELECT source FROM skills WHERE name=?1"}}) {
    auto source = locked->query_optional(sql, {slug}, [](const db::Row& r) { return r.get<std::string>(0); });
    if (!source) return fail(std::move(source.error()));
    if (*source && **source != "external") return fail(table_owner_error(table, slug));
  }
  return {};
}

// Reads all plugin rows and picks the one with this slug; the row is moved out of the list, which
// is then discarded.
Result<adapters::PluginSummary> find_plugin_by_slug(const db::ManagerDb& db, std::string_view slug) {
  auto rows = adapters::read_plugin_rows(db);
  if (!rows) return fail(std::move(rows.error()));
  for (auto& row : *rows) {
    if (row.slug == slug) return std::move(row);
  }
  return fail(AppError::not_found("适配包: " + std::string(slug)));
}

Status check_package_directory(const storage_location::ManagedRoots& roots, const fs::path& folder) {
  auto resolved = resolve_package_path(roots, folder);
  if (!resolved) return fail(std::move(resolved.error()));
  struct stat st {};
  // A missing folder is an error here, although resolve_package_path accepts one.
  if (::lstat(folder.c_str(), &st) != 0) {
    return fail(AppError::io_from_errno(errno, "read metadata of " + paths::display_path(folder)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(AppError::invalid(std::string(kNotPlainDir)));

  auto listing = safe_fs::open_verified_dir_listing(folder.string(), platform::FileIdentity::from_stat(st));
  if (!listing) return fail(std::move(listing.error()));
  std::size_t count = 0;
  for (;;) {
    auto entry = safe_fs::read_dir_batch(listing->reader);
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) break;
    // Any name but the two fails at once, so the count below covers permitted names alone. A
    // folder lists a name once, so a count of 2 means that both files are there, while
    // adapter.json by itself gives 1 and is refused.
    if ((*entry)->name != adapters::kAdapterFileName && (*entry)->name != adapters::kSkillFileName) {
      return fail(AppError::denied(std::string(kForeignEntry)));
    }
    ++count;
  }
  if (count != kPackageFileCount) return fail(AppError::invalid(std::string(kNotTwoFiles)));
  return {};
}

Result<std::string> read_package_file_guarded(const storage_location::ManagedRoots& roots, const fs::path& path,
                                              std::optional<std::uint64_t> limit) {
  if (auto resolved = resolve_package_path(roots, path); !resolved) return fail(std::move(resolved.error()));
  auto text = adapters::read_adapter_text_file(path.string(), limit);
  if (!text) return fail(std::move(text.error()));
  // A folder swapped for a link while the file was read shows up here.
  if (auto resolved = resolve_package_path(roots, path); !resolved) return fail(std::move(resolved.error()));
  return text;
}

// Checks the folder's entries before opening either file. Each limit is handed on unchanged, with
// nullopt where the caller sets none.
Result<records::Content> read_package_contents(const storage_location::ManagedRoots& roots, const fs::path& folder,
                                               std::optional<std::uint64_t> adapter_limit,
                                               std::optional<std::uint64_t> skill_limit) {
  if (auto ok = check_package_directory(roots, folder); !ok) return fail(std::move(ok.error()));
  auto adapter = read_package_file_guarded(roots, folder / adapters::kAdapterFileName, adapter_limit);
  if (!adapter) return fail(std::move(adapter.error()));
  auto skill = read_package_file_guarded(roots, folder / adapters::kSkillFileName, skill_limit);
  if (!skill) return fail(std::move(skill.error()));
  // The content is made from the very texts just read, so callers that compare its hashes are not
  // depending on another read of the disk.
  return records::package_content(std::move(*adapter), std::move(*skill));
}

}  // namespace vlm::adapter_packages
