/*
 * Prepares the data root and decides which paths callers may act on. manager_root_paths makes the
 * folders, and with_app_folder adds the fixed folder when it differs. check_registered_root_intact
 * then judges a path in three steps: the roots are still unlinked, the path lies in one of them,
 * and it avoids the credential area. Roots found intact are kept per thread in the memo of a
 * living RootCheckReuse.
 */
#include "storage/location/managed_roots.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/safe_fs/directory_handle.hpp"
#include "core/util/ascii_text.hpp"
#include "storage/credentials/plain_files.hpp"
#include "storage/location/storage_location.hpp"

namespace vlm::storage_location {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRelinkedText = "管理器目录已被链接或其他文件替换: {}";
constexpr std::string_view kRegisteredRootBrokenText = "已登记管理根缺失或已被链接替换: {}";
constexpr std::string_view kCredentialAreaText = "凭据目录和 .env 不可通过文件或 Agent 工具访问";
constexpr std::string_view kOutsideRootsText = "{} 不在允许的目录内 ({})";

bool equal_exact(const fs::path& a, const fs::path& b) { return paths::path_components_equal(a, b); }

// `path` lies at or under `prefix`, names compared exactly.
bool under_exact(const fs::path& prefix, const fs::path& path) {
  return paths::path_starts_with_components_exact(prefix, path);
}

// Tested both ways round, so a folder that contains the other counts as well as one inside it: for
// a=/data/x and b=/data the second call matches.
bool overlaps(const fs::path& a, const fs::path& b) {
  return paths::path_starts_with_components(a, b) || paths::path_starts_with_components(b, a);
}

std::string shown(const fs::path& p) { return paths::display_path(paths::validate_windows_path_text(p)); }

}  // namespace

namespace {

// resolve_within_allowed_roots for roots just found to resolve to themselves: a plain one is its
// own absolute form and is not resolved again.
Result<fs::path> resolve_within_checked_roots(const fs::path& path, const std::vector<fs::path>& allowed) {
  auto absolute = paths::absolutize_path(path);
  if (!absolute) return fail(std::move(absolute.error()));
  for (const auto& root : allowed) {
    // A plain root can be compared as it stands. The first one that is not plain hands the whole
    // list to the full resolver, which makes each root absolute before comparing.
    if (paths::is_plain_absolute(root)) {
      if (under_exact(root, *absolute)) return absolute;
      continue;
    }
    return resolve_within_allowed_roots(path, allowed);
  }
  // No root matched directly; the full resolver compares again and builds the error that lists the
  // allowed folders.
  return resolve_within_allowed_roots(path, allowed);
}

}  // namespace

Result<ManagedRoots> manager_root_paths(const fs::path& data_root) {
  const auto normalized = paths::normalize_path_components(data_root);
  // A data root made here is the user's alone, as the fixed application folder is.
  auto root = credentials::make_canonical_folder(normalized);
  if (!root) return fail(std::move(root.error()));
  for (const auto folder : kStandardFolders) {
    // Built on the canonical root returned above, not on the path passed in.
    auto dir = safe_fs::open_path_on_local_volume((*root / folder).native(), safe_fs::CreateMissing::Yes);
    if (!dir) return fail(std::move(dir.error()));
  }
  return ManagedRoots{std::move(*root), std::nullopt};
}

ManagedRoots with_app_folder(ManagedRoots roots, const fs::path& app_folder) {
  // Equal folders must leave app_folder unset: check_registered_root_intact denies everything
  // under it, so setting it to the data root would deny every managed path.
  if (!equal_exact(roots.data_root, app_folder)) roots.app_folder = app_folder;
  return roots;
}

Status check_dir_not_relinked(const ManagedRoots&, const fs::path& dir) {
  // The quick answer. When it is no, the steps below find out why: a failed lstat gives Io, a link
  // or a non-folder gives Denied.
  if (paths::folder_resolves_to_itself(dir)) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "inspect " + dir.string()));
  // lstat does not follow a link in the last name; links further up are caught by the canonical
  // form. With /a/b linked to /c, /a/b/data becomes /c/data and is denied.
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    auto canonical = fs::canonical(dir, ec);
    if (ec) return fail(AppError::io_from_errno(ec.value(), "canonicalize " + dir.string()));
    // Only the exact canonical form passes: a relinked component shows up as a different form.
    if (equal_exact(canonical, dir)) return {};
  }
  return fail(AppError::denied(fmt::format(fmt::runtime(kRelinkedText), shown(dir))));
}

Result<fs::path> resolve_within_allowed_roots(const fs::path& path, const std::vector<fs::path>& allowed) {
  auto absolute = paths::absolutize_path(path);
  if (!absolute) return fail(std::move(absolute.error()));
  for (const auto& root : allowed) {
    auto absolute_root = paths::absolutize_path(root);
    // A root that cannot be made absolute fails the whole call, even if a later root would have
    // matched.
    if (!absolute_root) return fail(std::move(absolute_root.error()));
    if (under_exact(*absolute_root, *absolute)) return absolute;
  }
  std::string listed;
  for (const auto& root : allowed) {
    if (!listed.empty()) listed += ", ";
    listed += shown(root);
  }
  return fail(AppError::path_escape(fmt::format(fmt::runtime(kOutsideRootsText), shown(path), listed)));
}

// Keyed by the path text, so two spellings of one folder are remembered separately.
struct RootCheckReuse::Memo {
  std::set<std::string> intact;
};

namespace {

// folder_resolves_to_itself, remembered while a RootCheckReuse lives.
bool root_resolves_to_itself(const fs::path& root) {
  RootCheckReuse::Memo* memo = util::ThreadScope<RootCheckReuse::Memo>::current();
  if (memo && memo->intact.contains(root.native())) return true;
  const bool intact = paths::folder_resolves_to_itself(root);
  // A failed result is not stored, so the next call looks again and a root put back in place can
  // pass within the same scope.
  if (memo && intact) memo->intact.insert(root.native());
  return intact;
}

}  // namespace

// Defined here, where Memo is a complete type; the header only declares it.
RootCheckReuse::RootCheckReuse() = default;
RootCheckReuse::~RootCheckReuse() = default;

Result<fs::path> absolute_registered_root(const fs::path& root) {
  if (root_resolves_to_itself(root)) return root;
  return paths::absolutize_path(root);
}

Result<fs::path> check_registered_root_intact(const ManagedRoots& roots, const fs::path& path,
                                              const std::vector<fs::path>& registered, bool any_location) {
  // The remembered test goes first. Only when it says no does the fuller check run, to give the
  // exact error or to accept a folder whose canonical form equals its path.
  if (!root_resolves_to_itself(roots.data_root)) {
    if (auto ok = check_dir_not_relinked(roots, roots.data_root); !ok) return fail(std::move(ok.error()));
  }
  std::vector<fs::path> allowed{roots.data_root};
  for (const auto& root : registered) {
    // A broken root is left out of the allowed list and is an error only for paths beneath it, so
    // one missing game folder does not block the others. With /g/a missing and /g/b intact, /g/b/x
    // goes on while /g/a/x is denied.
    if (root_resolves_to_itself(root)) {
      allowed.push_back(root);
    } else if (under_exact(root, path)) {
      return fail(AppError::denied(fmt::format(fmt::runtime(kRegisteredRootBrokenText), shown(root))));
    }
  }

  fs::path resolved;
  // any_location lifts only the membership test; the root checks above and the credential tests
  // below still apply.
  if (any_location) {
    auto absolute = paths::absolutize_path(path);
    if (!absolute) return fail(std::move(absolute.error()));
    resolved = std::move(*absolute);
  } else {
    auto absolute = resolve_within_checked_roots(path, allowed);
    if (!absolute) return fail(std::move(absolute.error()));
    resolved = std::move(*absolute);
  }

  // These tests use the resolved path, not the text passed in, and apply even when the path lies
  // in an allowed root.
  const bool in_app_folder = roots.app_folder && paths::path_starts_with_components(*roots.app_folder, resolved);
  const bool in_private = paths::path_starts_with_components(roots.data_root / kPrivateDirName, resolved);
  bool env_name = false;
  // Every component counts, not just the last, so a folder with such a name also bars everything
  // beneath it.
  for (const auto& c : resolved) env_name = env_name || util::is_env_file_name(c.native());
  if (in_app_folder || in_private || env_name) return fail(AppError::denied(std::string(kCredentialAreaText)));
  return resolved;
}

bool overlaps_manager_data(const ManagedRoots& roots, const fs::path& path) {
  return overlaps(roots.data_root, path) || (roots.app_folder && overlaps(*roots.app_folder, path));
}

}  // namespace vlm::storage_location
