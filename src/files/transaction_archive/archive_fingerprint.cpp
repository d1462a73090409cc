/*
 * Hashes regular files and whole folder trees, and can copy them in the same pass so that the
 * digest describes exactly the bytes written. The tree walk keeps its own stack of folders, hands
 * each file to the file routine and records every entry in a sorted map, from which the tree
 * digest is made at the end. One budget object is shared by the walk and the file routine, which
 * both charge it before they write. Identities and sizes noted before reading are compared again
 * afterwards, and a difference ends the work with an error.
 */
#include "files/transaction_archive/archive_fingerprint.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/platform/file_identity.hpp"
#include "core/platform/io_events.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "files/archive/catalog.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction_archive/archive_checks.hpp"

namespace vlm::transaction_archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTreeLimitText = "归档目录的条目数、路径深度或元数据超过限制";
constexpr std::string_view kCaseConflictText = "归档目录包含大小写冲突的路径: {}";
constexpr std::string_view kUnfinishedPayloadText = "归档操作不能访问未完成或隔离的载荷";
constexpr std::string_view kTreeSizeText = "归档树大小无法表示";

AppError changed(std::string_view path) { return transaction::retained_identity_message(path); }

// Free space is measured again only now and then, not per file: what is left may only shrink.
Status remeasure(ArchiveCopyBudget& budget) {
  auto measure = archive::available_disk_budget(budget.space_path);
  if (!measure) return fail(std::move(measure.error()));
  budget.remaining = std::min(budget.remaining, *measure);
  budget.until_recheck = kSpaceRecheckInterval;
  return {};
}

// Charged before the write it pays for; a refused charge leaves the budget as it was.
Status charge(ArchiveCopyBudget& budget, std::uint64_t bytes) {
  if (budget.remaining < bytes) return fail(archive::disk_space_error(bytes, budget.remaining));
  budget.remaining -= bytes;
  // Stops at zero because an unsigned subtraction would wrap to a huge count and put off the next
  // measurement.
  budget.until_recheck = budget.until_recheck > bytes ? budget.until_recheck - bytes : 0;
  return {};
}

// Downloads in progress and quarantined downloads never leave the data root's download areas
// inside an archive operation.
bool in_download_area(const storage_location::ManagedRoots& roots, std::string_view logical_root) {
  const fs::path root(std::string{logical_root});
  return paths::path_starts_with_components(roots.downloads_dir(), root) ||
         paths::path_starts_with_components(roots.staging_dir(), root);
}

// A folder found but not yet listed. The identity is the one seen on discovery; the folder must
// still have it when it is opened and again after its last entry.
struct PendingFolder {
  std::vector<std::string> components;
  std::string full_path;
  platform::FileIdentity identity;
};

std::string join(const std::vector<std::string>& components, char separator) {
  std::string out;
  for (const auto& component : components) {
    if (!out.empty()) out += separator;
    out += component;
  }
  return out;
}

}  // namespace

Result<records::Fingerprint> fingerprint_archive_file(std::string_view path, ArchiveCopyBudget* budget, int destination) {
  const std::string shown = paths::display_path(std::string(path));
  auto fd = safe_fs::open_file_read(path);
  if (!fd) return fail(std::move(fd.error()));
  if (auto ok = safe_fs::verify_regular_file_handle(fd->get(), path); !ok) return fail(std::move(ok.error()));
  auto status = platform::query_fd_status(fd->get());
  if (!status) return fail(std::move(status.error()));
  const std::uint64_t size = status->size;
  // Refuses an oversized file before reading it: with 1,000 bytes reviewed and 900 already copied,
  // a file of 101 bytes counts as a change of the source.
  if (budget && size > budget->expected_remaining) return fail(changed(path));

  util::Sha256 digest;
  std::vector<std::uint8_t> chunk(kFileReadChunk);
  std::uint64_t count = 0;
  while (true) {
    if (util::program_stopping()) return fail(AppError::cancelled());
    const ssize_t got = ::read(fd->get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, shown));
    }
    if (got == 0) break;
    const auto n = static_cast<std::uint64_t>(got);
    count += n;
    // Stands before the hash, the charge and the write, so bytes beyond the size first seen never
    // reach the copy, and a file that keeps growing cannot keep the loop going.
    if (count > size) return fail(changed(path));
    const std::span<const std::uint8_t> bytes(chunk.data(), static_cast<std::size_t>(n));
    digest.update(bytes);
    if (budget) {
      // Measures again when this chunk would use up the interval, so the charge below works from
      // the fresh figure.
      if (n >= budget->until_recheck) {
        if (auto ok = remeasure(*budget); !ok) return fail(std::move(ok.error()));
      }
      if (auto ok = charge(*budget, n); !ok) return fail(std::move(ok.error()));
      if (auto ok = platform::write_all(destination,
                                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
          !ok) {
        return fail(std::move(ok.error()));
      }
    }
  }
  // The same check as before the read. Failing it now means the file changed meanwhile, so the
  // check's own error is replaced by the change error.
  if (!safe_fs::verify_regular_file_handle(fd->get(), path)) return fail(changed(path));
  auto again = platform::query_fd_status(fd->get());
  if (!again) return fail(std::move(again.error()));
  // Both comparisons are needed: the count catches a file cut short during the read, the second
  // status one that changed length after the last chunk.
  if (count != size || again->size != size) return fail(changed(path));
  if (budget) {
    platform::note_io_change(platform::IoChange::Write, destination, {});
    if (::fsync(destination) != 0) return fail(AppError::io_from_errno(errno, shown));
    platform::note_io_change(platform::IoChange::FileFlush, destination, {});
    // Deducted once per finished file, so the next file is held against what remains of the
    // reviewed size.
    budget->expected_remaining -= size;
  }
  return records::Fingerprint{"file", size, digest.finish_hex()};
}

Result<records::Fingerprint> fingerprint_archive_tree(const storage_location::ManagedRoots& roots,
                                                      std::string_view scan_root, std::string_view logical_root,
                                                      ArchiveCopyBudget* budget) {
  auto root_identity = safe_fs::stat_path(scan_root);
  if (!root_identity) return fail(std::move(root_identity.error()));
  if (!*root_identity) return fail(changed(scan_root));
  // Judged by where the tree belongs, not where it is read: unpacked output is scanned in its
  // staging folder but follows the rules of its target.
  const bool download_area = in_download_area(roots, logical_root);

  // The root has no components, so recorded paths start below it and the root itself is neither
  // recorded nor counted.
  std::vector<PendingFolder> stack{PendingFolder{{}, std::string(scan_root), **root_identity}};
  // Holds whole relative paths in lower case. Folders "Mods" and "mods" side by side already
  // collide, before their contents are looked at.
  std::set<std::string> seen_lower;
  // Component order, each name by its bytes: "a\b" sorts before "a-b".
  std::map<std::vector<std::string>, records::Fingerprint> recorded;
  std::uint64_t metadata = 0;
  std::uint64_t total = 0;

  while (!stack.empty()) {
    const PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    // Opening by identity makes a folder that was swapped while it waited on the stack fail
    // instead of being walked.
    auto listing = safe_fs::open_verified_dir_listing(folder.full_path, folder.identity);
    if (!listing) return fail(std::move(listing.error()));
    while (true) {
      if (util::program_stopping()) return fail(AppError::cancelled());
      auto next = safe_fs::read_dir_batch(listing->reader);
      if (!next) return fail(std::move(next.error()));
      if (!*next) break;
      const safe_fs::DirEntry& item = **next;
      // Must come before the join: a name containing the separator would read as two components in
      // the listing.
      if (auto name = validate_archive_entry_name(item.name); !name) return fail(std::move(name.error()));

      std::vector<std::string> components = folder.components;
      components.push_back(item.name);
      const std::string relative = join(components, records::kTreeListingSeparator);
      std::string lower = archive::lower_unicode(relative);
      // For the file "a.txt" in "data" this is 10 bytes of path, 10 of lower-case path and 128
      // fixed, 148 in all.
      const std::uint64_t cost = relative.size() + lower.size() + kTreeEntryMetadataCost;
      // `recorded` does not yet hold this entry, so the 100,000th is accepted and the next one
      // refused. A path of exactly 128 components still passes.
      if (recorded.size() >= kMaxTreeEntries || metadata + cost > kTreeMetadataBudget || components.size() > kMaxTreeDepth) {
        return fail(AppError::invalid(std::string(kTreeLimitText)));
      }
      metadata += cost;
      if (!seen_lower.insert(std::move(lower)).second) {
        return fail(AppError::unsafe_archive(fmt::format(fmt::runtime(kCaseConflictText), relative)));
      }
      if (budget) {
        // Folders and empty files use disk too, so every entry is charged and may trigger a
        // measurement, even if no content is ever written.
        if (budget->until_recheck <= kCopiedEntryDiskCost) {
          if (auto ok = remeasure(*budget); !ok) return fail(std::move(ok.error()));
        }
        if (auto ok = charge(*budget, kCopiedEntryDiskCost); !ok) return fail(std::move(ok.error()));
      }
      if (auto ok = transaction::check_archive_op_paths(join(components, '/')); !ok) return fail(std::move(ok.error()));
      if (download_area && (util::ends_with_ignoring_ascii_case(item.name, ".part") ||
                            util::ends_with_ignoring_ascii_case(item.name, ".rejected"))) {
        return fail(AppError::denied(std::string(kUnfinishedPayloadText)));
      }

      const std::string full_path = folder.full_path + "/" + item.name;
      if (item.is_dir) {
        auto identity = safe_fs::stat_path(full_path);
        if (!identity) return fail(std::move(identity.error()));
        if (!*identity) return fail(changed(full_path));
        // The contents are read later, but the folder is recreated right away so that its children
        // find their parent in the destination.
        stack.push_back(PendingFolder{components, full_path, **identity});
        if (budget) {
          if (auto ok = safe_fs::create_dir_path_in(budget->destination, relative); !ok) return fail(std::move(ok.error()));
        }
        // Recorded even when empty, so an added or missing empty folder changes the digest while
        // adding 0 to the total size.
        recorded.emplace(std::move(components), records::Fingerprint{"dir", 0, ""});
        continue;
      }
      platform::UniqueFd copy;
      if (budget) {
        auto created = safe_fs::create_file_in_dir(budget->destination, relative);
        if (!created) return fail(std::move(created.error()));
        copy = std::move(*created);
      }
      // Without a budget `copy` holds no file and the descriptor passed on is not used.
      auto file = fingerprint_archive_file(full_path, budget, copy.get());
      if (!file) return fail(std::move(file.error()));
      if (copy) {
        // Closed explicitly so that an error reported at closing fails the copy; a destructor
        // could not return it.
        if (auto ok = platform::close_checked(copy, fs::path(budget->destination.path) / join(components, '/')); !ok) {
          return fail(std::move(ok.error()));
        }
      }
      if (__builtin_add_overflow(total, file->size, &total)) return fail(AppError::invalid(std::string(kTreeSizeText)));
      recorded.emplace(std::move(components), std::move(*file));
    }
    // The path must still lead to the folder that was listed. Subfolders still on the stack get
    // the same check after their own listing.
    auto again = safe_fs::stat_path(folder.full_path);
    if (!again) return fail(std::move(again.error()));
    if (!*again || **again != folder.identity) return fail(changed(folder.full_path));
  }

  util::Sha256 digest;
  // The map's order makes the digest independent of the order in which the disk returned the
  // entries.
  for (const auto& [components, fingerprint] : recorded) {
    digest.update(records::tree_listing_record(join(components, records::kTreeListingSeparator), fingerprint));
  }
  return records::Fingerprint{"dir", total, digest.finish_hex()};
}

}  // namespace vlm::transaction_archive
