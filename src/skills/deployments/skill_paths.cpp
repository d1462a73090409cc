/*
 * Builds the paths of skill documents and scratch copies and reads the files behind them, with
 * check_skill_path as the common gate. The path builders judge the name or id first, join it, then
 * pass the result through the gate; only skill_md_place skips both steps. read_installed_skill
 * goes from the path to the folder listing and then to the guarded read. The gate describes the
 * disk only at the moment of the call, so it is run again around later steps instead of being
 * remembered.
 */
#include "skills/deployments/skill_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/paths/paths.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/util/uuid.hpp"
#include "games/adapters/package.hpp"
#include "games/adapters/validate.hpp"

namespace vlm::skills {
namespace {

constexpr std::string_view kLinkRefused = "拒绝 Skill 路径中的符号链接";
constexpr std::string_view kRedirected = "Skill 路径已被重定向";
constexpr std::string_view kBadOperationId = "Skill 操作 ID 无效";
constexpr std::string_view kNotPlainFile = "Skill/适配文件须为普通文件";
constexpr std::string_view kFolderReplaced = "Skill 目录被普通文件替换";
constexpr std::string_view kNotPlainFolder = "Skill 所在位置不是普通目录";
constexpr std::string_view kForeignAsset = "Skill 目录含未声明资产；仅接受规定的声明文件";
constexpr std::size_t kOperationIdDigits = 32;

// Empty text passes, so the length has to be tested by the caller, as skill_scratch_path does.
bool is_lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

AppError metadata_error(int err, const fs::path& path) {
  return AppError::io_from_errno(err, "read metadata of " + paths::display_path(path));
}

// The folder's entries, for a folder whose metadata `st` was just read without following links.
Result<std::vector<std::string>> list_names(const fs::path& folder, const struct stat& st) {
  // The identity taken from `st` ties the listing to the folder the caller looked at, not just to
  // whatever has its path now.
  auto listing = safe_fs::open_verified_dir_listing(folder.string(), platform::FileIdentity::from_stat(st));
  if (!listing) return fail(std::move(listing.error()));
  std::vector<std::string> names;
  for (;;) {
    auto entry = safe_fs::read_dir_batch(listing->reader);
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) return names;
    names.push_back(std::move((*entry)->name));
  }
}

}  // namespace

Status check_skill_path(const storage_location::ManagedRoots& roots, const fs::path& path) {
  // Comes first because all later tests measure the path against this root.
  if (auto ok = storage_location::check_dir_not_relinked(roots, roots.data_root); !ok) return ok;
  // The prefix test compares components as written: <root>/skills/../../x begins with the root and
  // still leads out of it, so ".." is refused separately.
  const bool has_dot_dot = std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
  if (!path.is_absolute() || has_dot_dot || !paths::path_starts_with_components_exact(roots.data_root, path)) {
    return fail(AppError::path_escape(paths::display_path(path)));
  }
  fs::path prefix = roots.data_root;
  // What stands on disk of the path; below a file nothing can, and only that part is resolved.
  fs::path standing = path;
  for (const fs::path& part : path.lexically_relative(roots.data_root)) {
    // The root itself gives "." as its relative path and a trailing slash gives an empty part;
    // neither names a further entry.
    if (part.empty() || part == ".") continue;
    prefix /= part;
    struct stat st {};
    // lstat reports a link itself, where stat would follow it and hide it from the test below.
    if (::lstat(prefix.c_str(), &st) != 0) {
      // If skills/foo is a file, looking up skills/foo/SKILL.md ends in ENOTDIR and `standing`
      // becomes skills/foo. The guard can then still judge the path, and skill_dir_vacant gets to
      // report that a file stands in the folder's place.
      if (errno == ENOTDIR) standing = prefix.parent_path();
      if (errno == ENOENT || errno == ENOTDIR) break;  // the rest is yet to be created
      return fail(metadata_error(errno, prefix));
    }
    if (S_ISLNK(st.st_mode)) return fail(AppError::denied(std::string(kLinkRefused)));
  }
  auto canonical = storage_location::resolve_within_allowed_roots(standing, {roots.data_root});
  if (!canonical) return fail(std::move(canonical.error()));
  // Lying inside the root is not enough: a path that resolves to another place within it is
  // refused too.
  if (!paths::path_components_equal(*canonical, standing)) return fail(AppError::denied(std::string(kRedirected)));
  return {};
}

fs::path skill_md_place(const storage_location::ManagedRoots& roots, std::string_view name) {
  return roots.skills_dir() / std::string(name) / std::string(kSkillDocumentName);
}

Result<fs::path> skill_md_path(const storage_location::ManagedRoots& roots, std::string_view name) {
  if (auto ok = adapters::validate_adapter_slug(name); !ok) return fail(std::move(ok.error()));
  fs::path path = skill_md_place(roots, name);
  if (auto ok = check_skill_path(roots, path); !ok) return fail(std::move(ok.error()));
  return path;
}

Result<fs::path> skill_scratch_path(const storage_location::ManagedRoots& roots, std::string_view operation_id,
                                    std::string_view name) {
  // The prefix has 6 characters, so an id has exactly 38. Length and prefix are tested before the
  // substr, which then holds just the 32 digits.
  if (operation_id.size() != kSkillOperationPrefix.size() + kOperationIdDigits ||
      !operation_id.starts_with(kSkillOperationPrefix) || !is_lower_hex(operation_id.substr(kSkillOperationPrefix.size()))) {
    return fail(AppError::invalid(std::string(kBadOperationId)));
  }
  if (auto ok = adapters::validate_adapter_slug(name); !ok) return fail(std::move(ok.error()));
  fs::path path = roots.staging_dir() / std::string(kSkillScratchFolder) / std::string(operation_id) / std::string(name) /
                  std::string(kSkillDocumentName);
  if (auto ok = check_skill_path(roots, path); !ok) return fail(std::move(ok.error()));
  return path;
}

std::string new_skill_operation_id() {
  // Passes on "skill" without its underscore; the id that comes back has to satisfy the test in
  // skill_scratch_path.
  return util::new_compact_prefixed_id(kSkillOperationPrefix.substr(0, kSkillOperationPrefix.size() - 1));
}

Result<std::string> check_import_file_plain(const storage_location::ManagedRoots& roots, const fs::path& path, bool capped) {
  if (auto ok = check_skill_path(roots, path); !ok) return fail(std::move(ok.error()));
  struct stat st {};
  // The guard lets missing components pass, so a file that does not exist is first noticed here
  // and is an error.
  if (::lstat(path.c_str(), &st) != 0) return fail(metadata_error(errno, path));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail(AppError::invalid(std::string(kNotPlainFile)));
  // Without the cap the reader gets no limit from here; installed skills are read that way, trash
  // manifests with the cap.
  auto text = adapters::read_adapter_text_file(path.string(), capped ? std::optional(kPlainReadCap) : std::nullopt);
  if (!text) return fail(std::move(text.error()));
  // A folder swapped for a link while the file was read shows up here.
  if (auto ok = check_skill_path(roots, path); !ok) return fail(std::move(ok.error()));
  return text;
}

Result<bool> skill_dir_vacant(const storage_location::ManagedRoots& roots, const fs::path& document) {
  if (auto ok = check_skill_path(roots, document); !ok) return fail(std::move(ok.error()));
  const fs::path folder = document.parent_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // Only ENOENT counts as vacant. Any other failure leaves the state of the folder unknown and
    // is returned as an error.
    if (errno == ENOENT) return true;
    return fail(metadata_error(errno, folder));
  }
  if (!S_ISDIR(st.st_mode)) return fail(AppError::invalid(std::string(kFolderReplaced)));
  auto names = list_names(folder, st);
  if (!names) return fail(std::move(names.error()));
  return names->empty();
}

Result<Content> read_installed_skill(const storage_location::ManagedRoots& roots, std::string_view name) {
  auto document = skill_md_path(roots, name);
  if (!document) return fail(std::move(document.error()));
  const fs::path folder = document->parent_path();
  if (auto ok = check_skill_path(roots, folder); !ok) return fail(std::move(ok.error()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(metadata_error(errno, folder));
  if (!S_ISDIR(st.st_mode)) return fail(AppError::invalid(std::string(kNotPlainFolder)));
  auto names = list_names(folder, st);
  if (!names) return fail(std::move(names.error()));
  // An empty folder is refused like one with extra entries. The size is tested first, so front()
  // is never called on an empty list.
  if (names->size() != 1 || names->front() != kSkillDocumentName) {
    return fail(AppError::denied(std::string(kForeignAsset)));
  }
  // Reads through the guard once more, since the folder may have changed after it was listed.
  auto text = check_import_file_plain(roots, *document, false);
  if (!text) return fail(std::move(text.error()));
  return prepare_skill_content(*text, name);
}

}  // namespace vlm::skills
