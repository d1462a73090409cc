/*
 * Turns a bare file name into a VerifiedReceipt whose handle, size, digest and identity describe
 * one file. find_receipt_folders supplies the folders; locate_and_verify_receipt tries the name in
 * each through open_in_folder, then hashes the single match through the handle it opened.
 * reconfirm compares handle and path with the identity taken at opening, once before and once
 * after the hash, since the path can pass to another file meanwhile. reconfirm_receipt repeats
 * that comparison for a caller that holds the result.
 */
#include "agent/received_download/received_file.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "mods/library/receipt_folders.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLeadingBytes = 8;

AppError changed() { return AppError::conflict(std::string(kReceiptChangedText)); }

// An opened candidate. It owns the handle, so a refusal after opening also closes the file.
struct Found {
  fs::path path;
  platform::UniqueFd fd;
  platform::FileIdentity identity;
};

// One folder's attempt: the file, none when nothing is there, or the refusal that ends the call.
Result<std::optional<Found>> open_in_folder(const fs::path& folder, std::string_view filename) {
  const fs::path path = folder / std::string(filename);
  auto fd = safe_fs::open_file_read(path.string());
  if (!fd) {
    // A missing file counts as absence and lets the search go on to the other folder. Any other
    // error, such as denied access, ends the call even if the other folder has the file.
    if (fd.error().kind() == ErrorKind::Io && fd.error().os_kind() == "not found") return std::optional<Found>();
    return fail(std::move(fd.error()));
  }
  auto identity = safe_fs::query_regular_file_identity(fd->get(), path.string());
  if (!identity) return fail(std::move(identity.error()));
  // The name must be the file's own: the path is its own absolute form and keeps its last name.
  auto absolute = paths::absolutize_path(path);
  if (!absolute) return fail(std::move(absolute.error()));
  const fs::path normal = absolute->lexically_normal();
  if (!paths::path_components_equal(paths::validate_windows_path_text(normal), paths::validate_windows_path_text(path)) ||
      normal.filename() != path.filename()) {
    return fail(AppError::denied(std::string(kReceiptLinkedNameText)));
  }
  auto entry = safe_fs::stat_path(normal.string());
  if (!entry || !*entry) return fail(changed());
  for (const fs::path& named : {normal, path}) {
    auto again = safe_fs::query_regular_file_identity(fd->get(), named.string());
    if (!again) return fail(std::move(again.error()));
  }
  // The normalized absolute path is kept rather than the joined one, so later checks do not depend
  // on the working directory.
  return std::optional<Found>(Found{normal, std::move(*fd), *identity});
}

// Both comparisons are needed: a file renamed over the path leaves the open handle on the old
// file, and the lookup by path then shows the newcomer. Failed lookups are reported as a change
// too.
Status reconfirm(int fd, const fs::path& path, const platform::FileIdentity& identity) {
  auto now = safe_fs::query_regular_file_identity(fd, path.string());
  if (!now || *now != identity) return fail(changed());
  auto entry = safe_fs::stat_path(path.string());
  if (!entry || !*entry || **entry != identity) return fail(changed());
  return {};
}

}  // namespace

std::string_view receipt_folder_name(ReceiptFolderKind kind) {
  return kind == ReceiptFolderKind::Incoming ? "incoming" : "playwright";
}

// The incoming folder has to pass both checks before the Playwright folder is looked up. An empty
// playwright member means that one folder is searched, not that the call failed.
Result<ReceiptFolders> find_receipt_folders(const mod_library::LibraryContext& context) {
  ReceiptFolders folders{mod_library::incoming_folder_path(context.roots.data_root), std::nullopt};
  if (auto intact = storage_location::check_dir_not_relinked(context.roots, folders.incoming); !intact) {
    return fail(std::move(intact.error()));
  }
  if (auto intact = storage_location::check_registered_root_intact(context.roots, folders.incoming, {}, false); !intact) {
    return fail(std::move(intact.error()));
  }
  auto playwright = mod_library::playwright_receipt_folder(context);
  if (!playwright) return fail(std::move(playwright.error()));
  folders.playwright = std::move(*playwright);
  return folders;
}

Status reconfirm_receipt(const VerifiedReceipt& receipt) {
  return reconfirm(receipt.fd.get(), receipt.path, receipt.identity);
}

Result<VerifiedReceipt> locate_and_verify_receipt(const ReceiptFolders& folders, std::string_view filename,
                                                  sources::WebArchiveKind kind, std::stop_token cancel) {
  // Checked before the name is joined to a folder path, since open_in_folder appends it as it
  // stands.
  if (auto name = sources::check_download_file_name(filename); !name) return fail(std::move(name.error()));
  auto incoming = open_in_folder(folders.incoming, filename);
  if (!incoming) return fail(std::move(incoming.error()));
  std::optional<Found> playwright;
  if (folders.playwright) {
    auto found = open_in_folder(*folders.playwright, filename);
    if (!found) return fail(std::move(found.error()));
    playwright = std::move(*found);
  }
  // Both folders are searched even after a hit in the first, because a name clash shows only then.
  // It is refused without comparing contents, so neither folder takes precedence.
  if (*incoming && playwright) return fail(AppError::conflict(std::string(kReceiptInBothText)));
  if (!*incoming && !playwright) return fail(AppError::not_found(std::string(kReceivedFileMissingText)));
  const ReceiptFolderKind folder = *incoming ? ReceiptFolderKind::Incoming : ReceiptFolderKind::Playwright;
  Found found = *incoming ? std::move(**incoming) : std::move(*playwright);

  const int fd = found.fd.get();
  if (auto same = reconfirm(fd, found.path, found.identity); !same) return fail(std::move(same.error()));
  auto before = platform::query_fd_status(fd);
  if (!before) return fail(std::move(before.error()));
  const std::uint64_t size = before->size;
  // Exactly 4294967296 bytes still passes; one byte more is refused.
  if (size == 0 || size > kMaxReceivedBytes) return fail(AppError::invalid(std::string(kReceiptSizeText)));

  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(AppError::io_from_errno(errno, "rewind received archive"));
  util::Sha256 digest;
  std::array<std::uint8_t, kLeadingBytes> leading{};
  std::size_t leading_count = 0;
  std::uint64_t total = 0;
  std::string chunk(kReceiptChunkBytes, '\0');
  // One byte past the size shows a file that grew while it was read.
  while (total <= size) {
    if (util::job_stopping(cancel)) return fail(AppError::cancelled());
    // For a 100000-byte file the reads ask for 65536 and then 34465 bytes. If the second returns
    // 34464, the total is 100000 and a last read of 1 byte returns 0, which ends the loop. In a
    // file that grew, the extra byte takes the total past size.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReceiptChunkBytes, size + 1 - total));
    const ssize_t got = ::read(fd, chunk.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read received archive"));
    }
    if (got == 0) break;
    const std::string_view piece(chunk.data(), static_cast<std::size_t>(got));
    // Filled across reads, since the first read may return fewer than 8 bytes. A 5-byte file
    // leaves leading_count at 5, and just those bytes are matched below.
    for (std::size_t i = 0; leading_count < kLeadingBytes && i < piece.size(); ++i) {
      leading[leading_count++] = static_cast<std::uint8_t>(piece[i]);
    }
    total += static_cast<std::uint64_t>(got);
    if (total > size) return fail(changed());
    digest.update(piece);
  }
  auto after = platform::query_fd_status(fd);
  if (!after) return fail(std::move(after.error()));
  // A total below size means the file shrank; the modification time can reveal a rewrite that kept
  // the length.
  if (total != size || after->size != size || after->modified_seconds != before->modified_seconds ||
      after->modified_nanoseconds != before->modified_nanoseconds) {
    return fail(changed());
  }
  if (auto same = reconfirm(fd, found.path, found.identity); !same) return fail(std::move(same.error()));
  if (!sources::matches_archive_magic(kind, std::span<const std::uint8_t>(leading.data(), leading_count))) {
    return fail(AppError::unsafe_archive(std::string(kReceiptNotArchiveText)));
  }
  // Hashing left the offset at the end; without this rewind a reader of the returned handle would
  // get no bytes.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(AppError::io_from_errno(errno, "rewind received archive"));
  return VerifiedReceipt{folder, std::move(found.path), std::move(found.fd), found.identity, size, digest.finish_hex(),
                         kind};
}

}  // namespace vlm::agent
