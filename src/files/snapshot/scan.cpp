#include "files/snapshot/scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::snapshot {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRetainedRootText = "快照不能扫描事务保留路径";
constexpr std::string_view kLinkText = "快照不支持链接或特殊文件: {}";
constexpr std::string_view kPathChangedText = "生成快照计划时路径已变化: {}";
// Relative paths of a snapshot keep one separator, whatever the machine's is.
constexpr char kRelativeSeparator = '\\';

Result<std::string> relative_text(const fs::path& root, const fs::path& child) {
  if (!paths::path_starts_with_components_exact(root, child) || paths::path_components_equal(root, child)) {
    return fail(AppError::path_escape(paths::display_path(child)));
  }
  std::string out;
  auto it = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (!r->empty()) ++it;
  }
  for (; it != child.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out += kRelativeSeparator;
    out += it->native();
  }
  if (out.empty()) return fail(AppError::path_escape(paths::display_path(child)));
  return out;
}

// lstat without following a link; a vanished object is a change under the planner's feet.
Result<struct stat> attributes_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(snapshot_path_changed_error(path));
    return fail(AppError::io_from_errno(errno, paths::display_path(path)));
  }
  return st;
}

}  // namespace

AppError snapshot_path_changed_error(const fs::path& path) {
  return AppError::conflict(fmt::format(fmt::runtime(kPathChangedText), paths::display_path(path)));
}

Result<platform::FileIdentity> identify_directory(const transaction::TransactionContext& ctx, const fs::path& dir) {
  if (auto st = attributes_of(dir); !st) return fail(std::move(st.error()));
  if (auto ok = storage_location::check_dir_not_relinked(ctx.paths, dir); !ok) return fail(std::move(ok.error()));
  auto identity = safe_fs::stat_path(dir.native());
  if (!identity) return fail(std::move(identity.error()));
  if (!*identity) return fail(snapshot_path_changed_error(dir));
  return **identity;
}

records::Fingerprint directory_fingerprint() { return records::Fingerprint{"dir", 0, util::sha256_hex_of_reader_range("")}; }

Result<records::Fingerprint> fingerprint_snapshot_file(const fs::path& path) {
  const std::string& text = path.native();
  auto fd = safe_fs::open_file_read(text);
  if (!fd) return fail(std::move(fd.error()));
  auto identity = safe_fs::query_regular_file_identity(fd->get(), text);
  if (!identity) return fail(std::move(identity.error()));
  auto before = platform::query_fd_status(fd->get());
  if (!before) return fail(std::move(before.error()));
  auto digest = util::sha256_hex_of_file_limited(fd->get(), before->size, util::program_stop());
  if (!digest) {
    if (digest.error().kind() == ErrorKind::Cancelled) return fail(std::move(digest.error()));
    return fail(
        AppError::io(fmt::format("{}: {}", paths::display_path(path), digest.error().text()), digest.error().os_kind()));
  }
  const off_t hashed = ::lseek(fd->get(), 0, SEEK_CUR);
  if (hashed < 0) return fail(AppError::io_from_errno(errno, paths::display_path(path)));
  auto after = platform::query_fd_status(fd->get());
  if (!after) return fail(std::move(after.error()));
  auto identity_after = safe_fs::query_regular_file_identity(fd->get(), text);
  if (!identity_after) return fail(std::move(identity_after.error()));
  if (after->size != before->size || after->modified_seconds != before->modified_seconds ||
      after->modified_nanoseconds != before->modified_nanoseconds || *identity_after != *identity ||
      static_cast<std::uint64_t>(hashed) != before->size) {
    return fail(snapshot_path_changed_error(path));
  }
  return records::Fingerprint{"file", before->size, std::move(*digest)};
}

Result<SnapshotScan> scan_snapshot_tree(const transaction::TransactionContext& ctx, const fs::path& root,
                                        const transaction::PathList& retained_paths) {
  const transaction::FolderIndex retained(retained_paths);
  if (retained.covers(root)) return fail(AppError::denied(std::string(kRetainedRootText)));
  SnapshotScan scan;
  // An explicit stack: deep trees must not exhaust the call stack.
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    auto identity = identify_directory(ctx, dir);
    if (!identity) return fail(std::move(identity.error()));
    auto listing = safe_fs::open_verified_dir_listing(dir.native(), *identity);
    if (!listing) return fail(std::move(listing.error()));

    bool has_content = false;
    while (true) {
      if (util::program_stopping()) return fail(AppError::cancelled());
      auto entry = safe_fs::read_dir_batch(listing->reader);
      if (!entry) return fail(std::move(entry.error()));
      if (!*entry) break;
      has_content = true;
      const fs::path child = dir / (*entry)->name;
      if (retained.covers(child)) continue;
      if (!paths::path_components_equal(child.parent_path(), dir)) return fail(snapshot_path_changed_error(child));
      // The link test comes before the resolution, which would follow the link and report it
      // as a path that moved instead of naming it.
      auto st = attributes_of(child);
      if (!st) return fail(std::move(st.error()));
      if (S_ISLNK(st->st_mode)) {
        return fail(AppError::denied(fmt::format(fmt::runtime(kLinkText), paths::display_path(child))));
      }
      auto resolved = storage_location::check_registered_root_intact(ctx.paths, child, {root}, false);
      if (!resolved) return fail(std::move(resolved.error()));
      if (!paths::path_components_equal(*resolved, child)) return fail(snapshot_path_changed_error(child));
      if (S_ISDIR(st->st_mode)) {
        stack.push_back(child);
        continue;
      }
      // Links, and objects a copy could not carry (pipes, sockets, devices), are refused
      // before anything opens them: opening a pipe would block the scan.
      if (!S_ISREG(st->st_mode)) {
        return fail(AppError::denied(fmt::format(fmt::runtime(kLinkText), paths::display_path(child))));
      }
      auto relative = relative_text(root, child);
      if (!relative) return fail(std::move(relative.error()));
      auto fingerprint = fingerprint_snapshot_file(child);
      if (!fingerprint) return fail(std::move(fingerprint.error()));
      scan.tree_entries.insert_or_assign(std::move(*relative), std::move(*fingerprint));
    }
    if (!has_content && !paths::path_components_equal(dir, root)) {
      auto relative = relative_text(root, dir);
      if (!relative) return fail(std::move(relative.error()));
      scan.tree_entries.insert_or_assign(std::move(*relative), directory_fingerprint());
    }
    scan.visited_directories.push_back(VisitedDirectory{dir, *identity});
  }
  return scan;
}

Status check_snapshot_path_unchanged(const std::vector<VisitedDirectory>& visited,
                                     const transaction::TransactionContext& ctx) {
  for (const auto& dir : visited) {
    auto now = identify_directory(ctx, dir.path);
    if (!now) return fail(std::move(now.error()));
    if (*now != dir.identity) return fail(snapshot_path_changed_error(dir.path));
  }
  return {};
}

}  // namespace vlm::snapshot
