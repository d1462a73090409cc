/*
 * Checks a library archive on disk against its recorded size, digests and file identity, and turns
 * a game and entry id, or a plain path, into such a checked archive. Path lookups end in
 * read_library_entry_for_game, which loads the entry and its game check under the database lock,
 * then calls open_library_archive after letting the lock go. That function checks the folders and
 * passes the file to the hashing pass in copy_and_verify_archive. Because the lock is dropped
 * before hashing, the entry used there is a copy of the row as it stood at loading.
 */
#include "mods/library/archive_check.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/paths/paths.hpp"
#include "core/platform/file_identity.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/utf8.hpp"
#include "games/registry/game_record.hpp"
#include "mods/library/belonging.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::mod_library {

namespace fs = std::filesystem;

namespace {

AppError mismatch() { return AppError::conflict(std::string(kArchiveMismatchText)); }

// Compares seconds and nanoseconds, so two writes within the same second still count as different.
bool same_write_time(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.modified_seconds == b.modified_seconds && a.modified_nanoseconds == b.modified_nanoseconds;
}

// The path relative to the data root with "/" between its names, when it lies below it.
std::optional<std::string> relative_text(const fs::path& root, const fs::path& path) {
  // Walks both paths name by name, so a root "/data" does not match "/database/x". With that root,
  // "/data/Mods/a.zip" gives "Mods/a.zip".
  auto root_it = root.begin();
  auto it = path.begin();
  for (; root_it != root.end(); ++root_it, ++it) {
    if (root_it->empty()) continue;
    if (it == path.end() || *it != *root_it) return std::nullopt;
  }
  std::string out;
  for (; it != path.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += it->string();
  }
  return out;
}

}  // namespace

// The size check comes first because it is cheap; the digests are compared only after the whole
// file has been read. By then `writer` may have received every block, so a caller must discard
// what it wrote unless this returns success.
Status copy_and_verify_archive(int fd, std::string_view path, const LibraryEntry& entry,
                               const std::optional<std::string>& expected_sha512, const BlockWriter& writer,
                               std::stop_token stop) {
  // The identity is taken for both the descriptor and the name, and is asked for again after the
  // read to notice a file swapped in under the same name.
  auto identity = safe_fs::query_regular_file_identity(fd, path);
  if (!identity) return fail(mismatch());
  auto before = platform::query_fd_status(fd);
  if (!before) return fail(std::move(before.error()));
  // The sign is tested before the cast, since a negative size would turn into a huge unsigned
  // number.
  if (entry.size < 0 || before->size != static_cast<std::uint64_t>(entry.size)) return fail(mismatch());

  util::Sha256 sha256;
  std::optional<util::Sha512> sha512;
  if (expected_sha512) sha512.emplace();
  auto buffer = std::make_unique<char[]>(kArchiveBlockBytes);
  const std::uint64_t expected = static_cast<std::uint64_t>(entry.size);
  // One byte more than recorded is allowed, so a file that grew is noticed without reading all of
  // it. For a size of 300000 the reads ask for 131072, 131072 and 37857 bytes; the last returns
  // 37856, and a final one-byte read returns 0 and ends the loop.
  std::uint64_t budget = expected + 1;
  std::uint64_t total = 0;
  while (budget > 0) {
    if (util::job_stopping(stop)) return fail(AppError::cancelled());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kArchiveBlockBytes, budget));
    const ssize_t got = ::read(fd, buffer.get(), want);
    if (got < 0) {
      // An interrupted read consumed nothing, so the loop tries again, passing the stop check on
      // the way.
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read library archive"));
    }
    // End of file before the budget is used up; a file that is too short is caught by the total
    // after the loop.
    if (got == 0) break;
    const auto count = static_cast<std::uint64_t>(got);
    total += count;
    budget -= count;
    // Tested before the writer runs, so the destination never receives more than the recorded
    // size.
    if (total > expected) return fail(mismatch());
    const std::string_view block(buffer.get(), static_cast<std::size_t>(got));
    if (writer) {
      if (auto written = writer(block); !written) return written;
    }
    sha256.update(block);
    if (sha512) sha512->update(block);
  }
  // A second look at the open file: a change of size, identity or write time during the read means
  // the blocks may mix old and new content, even if the byte count fits.
  auto after = platform::query_fd_status(fd);
  if (!after) return fail(std::move(after.error()));
  if (total != expected || after->size != expected || after->identity != before->identity ||
      !same_write_time(*before, *after)) {
    return fail(mismatch());
  }
  // The descriptor stays on the same file even when the name is replaced, so the name has to be
  // checked separately.
  if (auto still = safe_fs::query_regular_file_identity(fd, path); !still || *still != *identity) {
    return fail(mismatch());
  }
  if (sha256.finish_hex() != entry.sha256) return fail(mismatch());
  if (sha512 && sha512->finish_hex() != *expected_sha512) return fail(mismatch());
  return {};
}

Status verify_library_archive_file(std::string_view path, const LibraryEntry& entry,
                                   const std::optional<std::string>& expected_sha512, std::stop_token stop) {
  auto fd = safe_fs::open_file_read(path);
  if (!fd) return fail(std::move(fd.error()));
  // The empty writer turns the copy into a pure check.
  return copy_and_verify_archive(fd->get(), path, entry, expected_sha512, {}, stop);
}

Result<OpenedLibraryArchive> open_library_archive(const LibraryContext& context, const LibraryEntry& entry,
                                                  bool check_sha512) {
  auto layout = resolve_library_layout(context.roots, entry);
  if (!layout) return fail(std::move(layout.error()));
  if (auto intact = storage_location::check_dir_not_relinked(context.roots, context.roots.mods_dir()); !intact) {
    return fail(std::move(intact.error()));
  }
  auto payload = safe_fs::stat_path(layout->payload.string());
  if (!payload) return fail(std::move(payload.error()));
  // A missing payload folder is accepted. A present one is checked between two stat calls whose
  // results must agree, so a folder replaced during the check is reported as a mismatch.
  if (*payload) {
    auto intact = storage_location::check_dir_not_relinked(context.roots, layout->payload);
    if (!intact) {
      // An Io failure of this check is reported as a mismatch of the archive; other kinds pass
      // through unchanged.
      if (intact.error().kind() == ErrorKind::Io) return fail(mismatch());
      return fail(std::move(intact.error()));
    }
    auto again = safe_fs::stat_path(layout->payload.string());
    if (!again) return fail(std::move(again.error()));
    if (!*again || **again != **payload) return fail(mismatch());
  }
  // An entry without a stored SHA-512 is checked by SHA-256 alone, even when `check_sha512` is
  // set.
  const std::optional<std::string> sha512 = check_sha512 ? entry.sha512 : std::nullopt;
  if (auto verified = verify_library_archive_file(layout->archive.string(), entry, sha512); !verified) {
    return fail(std::move(verified.error()));
  }
  return OpenedLibraryArchive{entry, std::move(layout->archive), std::move(layout->payload)};
}

Result<OpenedLibraryArchive> read_library_entry_for_game(const LibraryContext& context, std::string_view game_id,
                                                         std::string_view entry_id) {
  // The entry lives outside the locked block so that it outlasts the lock; hashing a large archive
  // would otherwise hold up other database users.
  LibraryEntry entry;
  {
    auto conn = context.db.lock();
    auto loaded = load_ready_library_entry(conn.conn(), entry_id);
    if (!loaded) return fail(std::move(loaded.error()));
    if (auto belongs = check_entry_belongs_to_game(conn.conn(), game_id, *loaded); !belongs) {
      return fail(std::move(belongs.error()));
    }
    entry = std::move(*loaded);
  }
  return open_library_archive(context, entry, true);
}

Result<OpenedLibraryArchive> resolve_library_archive_path(const LibraryContext& context, std::string_view game_id,
                                                          const fs::path& path, const ArtifactByPath& artifact_by_path) {
  // A NUL must be refused first, because system calls would cut the path short there and reach a
  // different file from the one compared here.
  if (auto nul = paths::reject_nul_path_text(path.native()); !nul) return fail(std::move(nul.error()));
  std::error_code ec;
  const fs::path absolute = paths::normalize_path_components(fs::absolute(path, ec));
  if (ec) return fail(AppError::io(ec.message()));
  const fs::path& root = context.roots.data_root;

  if (paths::path_starts_with_components_exact(context.roots.mods_dir(), absolute)) {
    // The name must reach the file directly: no link, bind mount alias or ".." on the way.
    const fs::path resolved = fs::canonical(absolute, ec);
    // A file that does not exist fails here too, and gets the same answer as a path without a
    // ready entry.
    if (ec) return fail(AppError::denied(std::string(kNoReadyEntryText)));
    if (!paths::path_components_equal(resolved, absolute)) return fail(AppError::denied(std::string(kLinkedArchiveText)));
    if (!util::is_valid_utf8(absolute.native())) return fail(AppError::denied(std::string(kArchivePathEncodingText)));
    const auto relative = relative_text(root, absolute);
    if (!relative) return fail(AppError::denied(std::string(kOutsideStorageText)));
    // Only the id leaves the locked block. The entry is loaded again by id in
    // read_library_entry_for_game, which takes the lock itself and applies the game check.
    std::optional<std::string> id;
    {
      auto conn = context.db.lock();
      auto found = find_ready_entry_by_archive_path(conn.conn(), *relative);
      if (!found) return fail(std::move(found.error()));
      id = std::move(*found);
    }
    if (!id) return fail(AppError::denied(std::string(kNoReadyEntryText)));
    return read_library_entry_for_game(context, game_id, *id);
  }

  // A path in the downloads folder serves only as a key: its artifact id leads to an entry, and
  // the result names the archive in the library, not the download.
  if (paths::path_starts_with_components_exact(context.roots.downloads_dir(), absolute)) {
    std::string id;
    // Called before the lock is taken, since the lookup may need the database itself.
    auto artifact = artifact_by_path(absolute);
    if (!artifact) return fail(std::move(artifact.error()));
    if (!*artifact) return fail(AppError::denied(std::string(kNoReadyEntryText)));
    {
      auto conn = context.db.lock();
      auto entry = load_library_entry_binding(conn.conn(), **artifact);
      if (!entry) return fail(std::move(entry.error()));
      if (!*entry) return fail(AppError::denied(std::string(kNoReadyEntryText)));
      // read_library_entry_for_game repeats this check, because the row can change between the two
      // locked blocks.
      if (auto belongs = check_entry_belongs_to_game(conn.conn(), game_id, **entry); !belongs) {
        return fail(std::move(belongs.error()));
      }
      id = (*entry)->id;
    }
    return read_library_entry_for_game(context, game_id, id);
  }
  return fail(AppError::denied(std::string(kOutsideStorageText)));
}

Result<OpenedLibraryArchive> resolve_library_archive_path(const LibraryContext& context, std::string_view game_id,
                                                          const fs::path& path) {
  const db::ManagerDb db = context.db;
  return resolve_library_archive_path(context, game_id, path,
                                      [db](const fs::path& download) -> Result<std::optional<std::string>> {
                                        // A failed lookup stays an error, while a missing record
                                        // becomes an empty id, which the caller answers with a
                                        // denial.
                                        auto row = download_tasks::find_download_artifact_by_path(db, download);
                                        if (!row) return fail(std::move(row.error()));
                                        if (!*row) return std::optional<std::string>{};
                                        return std::optional<std::string>((*row)->receipt.artifact.id);
                                      });
}

}  // namespace vlm::mod_library
