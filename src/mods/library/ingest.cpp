/*
 * Imports an archive into the library in three stages: a transaction records a pending row, the
 * file is then placed and verified outside any transaction, and a second transaction marks the row
 * ready. The two entry points for local archives and downloads first check where the source lies,
 * then build a request for import_into_mod_library, which does the shared work. The pending row
 * fixes the target paths, so a repeated call with the same id and content resumes from whatever
 * files are already there. Order matters: the row must exist before its files, and the file must
 * be verified before the row turns ready.
 */
#include "mods/library/ingest.hpp"

#include <unistd.h>

#include <system_error>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/time.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"
#include "files/archive/listing.hpp"
#include "core/url/url.hpp"
#include "games/registry/game_record.hpp"
#include "mods/library/receipt_folders.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/download_tasks/receipts.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::mod_library {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSha256HexDigits = 64;
constexpr std::size_t kSha512HexDigits = 128;
constexpr std::string_view kIncompletePrefix = ".archive-incomplete";
constexpr std::string_view kArchivedElsewhereText = "完成下载已归档到其他位置";
constexpr std::string_view kArchivePathEncodingInvalidText = "归档路径编码无效";
constexpr std::string_view kDownloadChangedText = "完成下载记录在归档期间已变化";

AppError mismatch() { return AppError::conflict(std::string(kArchiveMismatchText)); }
AppError unverified_source() { return AppError::denied(std::string(kUnverifiedSourceText)); }

// Accepts both letter cases and demands the exact length; the importer lower-cases the digests
// afterwards.
bool is_hex_text(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (util::is_control_character(util::decode_utf8_at(text, i, len))) return true;
    i += len;
  }
  return false;
}

// A name that is too long, blank or holds a control character is replaced by the file name and is
// not an error. The length is measured before trimming, so a short name padded with enough spaces
// also falls back.
std::string entry_display_name(const LibraryImportRequest& request) {
  const auto trimmed = util::trim_white_space(request.name);
  if (request.name.size() <= kMaxEntryNameBytes && !trimmed.empty() && !has_control_character(trimmed)) {
    return std::string(trimmed);
  }
  return request.filename;
}

// With a game id only the ids are compared, so a renamed game still matches its entry. Without
// one, the row must be unbound too: a row bound to a game does not match by name key alone.
bool same_target(const LibraryEntry& row, const std::optional<std::string>& game_id, std::string_view key) {
  if (game_id) return row.game_id == game_id;
  return !row.game_id && row.game_name_key == key;
}

// Display name, version, project page and author hint are not compared, so a retry may differ in
// them and still resume. A SHA-512 present on one side only counts as different content.
bool same_content(const LibraryEntry& row, const LibraryImportRequest& request) {
  return row.filename == request.filename && row.size == request.size && row.sha256 == request.sha256 &&
         row.sha512 == request.sha512 && row.source_id == request.source_id && row.project_id == request.project_id &&
         row.version_id == request.version_id;
}

// The source must be the canonical path of a file inside the data root.
Status check_source_in_data_root(const LibraryContext& context, const fs::path& source) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(source, ec);
  // canonical() resolves links and needs the file to exist, so a path that runs through a link
  // differs from its resolved form and is refused, as is a missing file.
  if (ec || !paths::path_components_equal(canonical, source) ||
      !paths::path_starts_with_components_exact(context.roots.data_root, canonical) ||
      !fs::is_regular_file(fs::symlink_status(canonical, ec))) {
    return fail(unverified_source());
  }
  return {};
}

// The handle still names the file saved under the source path.
Status check_ingest_source_unchanged(const LibraryImportRequest& request) {
  if (util::job_stopping(request.source.stop)) return fail(AppError::cancelled());
  const int fd = request.source.fd->get();
  auto identity = safe_fs::query_regular_file_identity(fd, request.source_path.string());
  if (!identity) return fail(mismatch());
  auto now = safe_fs::stat_path(request.source_path.string());
  // A handle stays valid when its file is renamed or replaced, so the path is looked up again to
  // notice that another file now stands there.
  if (!now || !*now || **now != *identity) return fail(mismatch());
  if (request.source.saved_identity && *request.source.saved_identity != *identity) return fail(mismatch());
  return {};
}

// Streams the open source into a new staging file, moving aside what an interrupted ingest left.
Status copy_archive_to_staging(int source_fd, std::string_view source_path, const fs::path& staging,
                               const LibraryEntry& entry, const std::optional<std::string>& sha512, std::stop_token stop) {
  auto status = platform::query_fd_status(source_fd);
  if (!status) return fail(std::move(status.error()));
  // The size is compared before anything is written, so a source of the wrong length costs no copy
  // and leaves the old staging file alone.
  if (!status->is_regular() || status->size != static_cast<std::uint64_t>(entry.size)) return fail(mismatch());
  auto present = safe_fs::stat_path(staging.string());
  if (!present) return fail(std::move(present.error()));
  if (*present) {
    // The leftover gets a fresh name in the same directory and is kept, not deleted. Passing the
    // identity just read ties the move to the file that was seen.
    const fs::path aside = staging.parent_path() / util::new_prefixed_id(kIncompletePrefix);
    if (auto moved = safe_fs::move_path_no_replace(staging.string(), aside.string(), **present); !moved) {
      return moved;
    }
  }
  // Creates a new file and never writes into an old one, which is why the leftover had to be moved
  // away first.
  auto out = safe_fs::create_file_new(staging.string());
  if (!out) return fail(std::move(out.error()));
  const int out_fd = out->get();
  auto copied = copy_and_verify_archive(
      source_fd, source_path, entry, sha512, [out_fd](std::string_view block) { return platform::write_all(out_fd, block); },
      stop);
  if (!copied) return copied;
  if (auto regular = safe_fs::verify_regular_file_handle(out_fd, staging.string()); !regular) return regular;
  // Flushed before the file takes its final name, so that after a power loss the archive name does
  // not stand for bytes that never reached the disk.
  if (::fsync(out_fd) != 0) return fail(AppError::io_from_errno(errno, "flush library staging file"));
  // Closing can report a write error that the earlier calls did not, so its result is returned as
  // well.
  return platform::close_checked(*out, staging);
}

// Verifies again under the final name, because the content could have changed between the earlier
// check and the move. On a failed check the file stays at `to`, where the next attempt finds and
// checks it again.
Status move_and_verify(const fs::path& from, const fs::path& to, const platform::FileIdentity& identity,
                       const LibraryEntry& entry, const std::optional<std::string>& sha512, std::stop_token stop) {
  if (auto moved = safe_fs::move_path_no_replace(from.string(), to.string(), identity); !moved) return moved;
  return verify_library_archive_file(to.string(), entry, sha512, stop);
}

Status place_library_archive(const LibraryContext& context, LibraryImportRequest& request, const LibraryEntry& entry,
                             const LibraryLayout& layout) {
  const auto& sha512 = request.sha512;
  std::stop_token stop = request.source.stop;
  auto archive = safe_fs::stat_path(layout.archive.string());
  if (!archive) return fail(std::move(archive.error()));
  // An earlier run may have stopped after the move but before the row turned ready. This must come
  // before any look at the source, which that move may have taken away.
  if (*archive) return verify_library_archive_file(layout.archive.string(), entry, sha512, stop);

  if (request.source.allow_move) {
    if (auto inside = check_source_in_data_root(context, request.source_path); !inside) return inside;
    auto source = safe_fs::stat_path(request.source_path.string());
    if (!source) return fail(std::move(source.error()));
    if (!*source) return fail(mismatch());
    // Checked before the move, so a file with the wrong content stays where it was and does not
    // land in the library.
    if (auto verified = verify_library_archive_file(request.source_path.string(), entry, sha512, stop); !verified) {
      return verified;
    }
    auto moved = move_and_verify(request.source_path, layout.archive, **source, entry, sha512, stop);
    // Only a move between file systems falls through to the copy below; success and any other
    // error end here.
    if (moved || moved.error().os_kind() != "crosses devices") return moved;
  }

  // Staging sits in the archive's own directory, so the final move is a rename within one
  // directory and cannot cross file systems.
  const fs::path staging = layout.archive.parent_path() / (std::string(kIncomingPrefix) + request.filename);
  bool staging_valid = false;
  auto present = safe_fs::stat_path(staging.string());
  if (!present) return fail(std::move(present.error()));
  if (*present) {
    auto verified = verify_library_archive_file(staging.string(), entry, sha512, stop);
    // A Conflict means the leftover has the wrong content and is simply copied anew. Other errors,
    // such as a failed read, say nothing about the content and end the import.
    if (!verified && verified.error().kind() != ErrorKind::Conflict) return verified;
    staging_valid = verified.has_value();
  }
  const bool with_handle = request.source.fd.has_value();
  if (!staging_valid) {
    if (with_handle) {
      if (auto same = check_ingest_source_unchanged(request); !same) return same;
      // The handle may have been read before and keeps its position, so without the rewind the
      // copy could start in the middle of the file.
      if (::lseek(request.source.fd->get(), 0, SEEK_SET) != 0) {
        return fail(AppError::io_from_errno(errno, "rewind library source"));
      }
      if (auto copied = copy_archive_to_staging(request.source.fd->get(), request.source_path.string(), staging, entry,
                                                sha512, stop);
          !copied) {
        return copied;
      }
      // Repeated after the copy, because the source may have been replaced or changed place while
      // it was being read.
      if (auto same = check_ingest_source_unchanged(request); !same) return same;
    } else {
      // Without a handle the path is all there is to go by, so its location is checked right
      // before it is opened.
      if (auto inside = check_source_in_data_root(context, request.source_path); !inside) return inside;
      auto fd = safe_fs::open_file_read(request.source_path.string());
      if (!fd) return fail(std::move(fd.error()));
      if (auto copied = copy_archive_to_staging(fd->get(), request.source_path.string(), staging, entry, sha512, stop);
          !copied) {
        return copied;
      }
    }
  }
  // This identity goes to the final move, so the file that is moved is the one looked up here,
  // whether it was just copied or left by an earlier run.
  auto staged = safe_fs::stat_path(staging.string());
  if (!staged) return fail(std::move(staged.error()));
  if (!*staged) return fail(mismatch());
  if (with_handle) {
    // The listing is not used; the call is there for its failure, so an archive that cannot be
    // listed stops before it gets its final name. The source is compared once more afterwards,
    // which for a reused staging file is the only such check in this function.
    auto listing = archive::list_archive_for_install(staging.string(), entry.sha256, stop);
    if (!listing) return fail(std::move(listing.error()));
    if (auto same = check_ingest_source_unchanged(request); !same) return same;
  }
  if (auto verified = verify_library_archive_file(staging.string(), entry, sha512, stop); !verified) return verified;
  return move_and_verify(staging, layout.archive, **staged, entry, sha512, stop);
}

// Re-points a finished download at its library archive, remembering where it was saved.
Status mark_download_archived(db::Connection& conn, std::string_view artifact_id, const fs::path& archive_path) {
  auto row = conn.query_optional("SELECT path,artifact_json FROM download_artifacts WHERE id=?1", {artifact_id},
                                 [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
                                   auto path = r.get<std::string>(0);
                                   if (!path) return fail(std::move(path.error()));
                                   auto json = r.get<std::string>(1);
                                   if (!json) return fail(std::move(json.error()));
                                   return std::pair{std::move(*path), std::move(*json)};
                                 });
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::conflict(std::string(kDownloadChangedText)));
  auto receipt = download_tasks::read_download_receipt((*row)->second);
  if (!receipt) return fail(std::move(receipt.error()));
  // Already pointing at the archive, as after a repeated import: success with nothing written. It
  // must come before the transport_path test, which would otherwise report a conflict for the same
  // state.
  if (paths::path_components_equal(receipt->artifact.path, archive_path)) return {};
  // A transport_path is set when a download is archived, so finding one with a different current
  // path means the download already went to another place.
  if (receipt->transport_path) return fail(AppError::conflict(std::string(kArchivedElsewhereText)));
  // The path is about to be written into JSON text, which must be UTF-8, while a file name on disk
  // may hold any bytes.
  if (!util::is_valid_utf8(archive_path.native())) {
    return fail(AppError::invalid(std::string(kArchivePathEncodingInvalidText)));
  }
  const std::string old_path = (*row)->first;
  // The saved location is copied to transport_path before the next line overwrites it.
  receipt->transport_path = receipt->artifact.path.native();
  receipt->artifact.path = archive_path;
  auto text = download_tasks::write_download_receipt(*receipt);
  if (!text) return fail(std::move(text.error()));
  // The old path in the WHERE clause makes the update apply only to the row as it was read; any
  // count other than one is reported as a changed download.
  auto changed = conn.execute("UPDATE download_artifacts SET path=?1,artifact_json=?2 WHERE id=?3 AND path=?4",
                              {archive_path.native(), *text, artifact_id, old_path});
  if (!changed) return fail(std::move(changed.error()));
  if (*changed != 1) return fail(AppError::conflict(std::string(kDownloadChangedText)));
  return {};
}

// Returns true when a row was inserted and false when a matching one exists, pending or ready. In
// both cases `entry` holds what the table has, and the caller uses the flag to choose how to
// create the directories.
Result<bool> record_pending_entry(const LibraryContext& context, const LibraryImportRequest& request,
                                  const NormalizedGameName& game, const std::optional<std::string>& game_id,
                                  const std::string& entry_name, LibraryEntry& entry) {
  // Immediate mode, given as the last argument, takes the write lock at the start, so no other
  // connection can add the same id or category between the lookup and the insert.
  return context.db.transaction(
      [&](db::Connection& conn) -> Result<bool> {
        auto existing = load_library_entry(conn, request.id);
        if (!existing) return fail(std::move(existing.error()));
        if (*existing) {
          const auto& row = **existing;
          if (same_target(row, game_id, game.key)) {
            if (!same_content(row, request)) return fail(AppError::conflict(std::string(kOtherContentText)));
            // The stored row wins over the request, so its paths, display name and creation time
            // stay as first recorded.
            entry = row;
            return false;
          }
          // Same name key, but the row is unbound and the request names a game. The import does
          // not bind it silently and answers with a message of its own, apart from the one for a
          // different owner.
          if (!row.game_id && game_id && row.game_name_key == game.key) {
            return fail(AppError::conflict(std::string(kBindExplicitlyText)));
          }
          return fail(AppError::conflict(std::string(kOtherOwnerText)));
        }
        const std::string category_key = library_category_key(game_id, game.key);
        auto directory = ensure_library_category(conn, context.roots, category_key, game.name);
        if (!directory) return fail(std::move(directory.error()));
        // Name "Cool: Map" with id "m1" in category "Game" gives "Mods/Game/Cool- Map--m1". The id
        // at the end keeps two entries with equal names apart.
        const std::string entry_dir = "Mods/" + *directory + "/" + sanitize_library_name(entry_name, kEntryFallback) + "--" +
                                      request.id;
        // The values fill LibraryEntry in member order. Many neighbours are strings, so a member
        // inserted or moved in the struct can shift them without a compile error.
        entry = LibraryEntry{request.id,
                             game.name,
                             game_id,
                             entry_name,
                             request.filename,
                             entry_dir + "/archive/" + request.filename,
                             entry_dir + "/payload",
                             request.size,
                             request.sha256,
                             request.source_id,
                             request.project_id,
                             request.version_id,
                             request.version,
                             util::now_timestamp(),
                             request.integrity_verified,
                             request.project_page,
                             request.author_hint,
                             game.key,
                             request.sha512};
        // The freshly built paths go through the same check that later reads use, so a row that
        // could not be resolved is never stored.
        auto layout = resolve_library_layout(context.roots, entry);
        if (!layout) return fail(std::move(layout.error()));
        // The payload's parent is the entry directory. A new entry must not find one there, since
        // its files would belong to something else.
        auto on_disk = safe_fs::stat_path(layout->payload.parent_path().string());
        if (!on_disk) return fail(std::move(on_disk.error()));
        if (*on_disk) return fail(AppError::conflict(std::string(kTargetExistsText)));
        // The column order here differs from kEntryColumns, with category_key second and
        // created_at last, so the bound values must follow this list. The row starts as pending,
        // which keeps it out of the readers that ask for ready entries.
        auto inserted = conn.execute(
            "INSERT INTO mod_library_entries(id,category_key,game_name,game_name_key,game_id,name,filename,"
            "archive_relative_path,payload_relative_path,size,sha256,sha512,source_id,project_id,version_id,version,"
            "integrity_verified,project_page,author_hint,created_at,state) VALUES "
            "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,'pending')",
            {entry.id,
             category_key,
             entry.game_name,
             entry.game_name_key,
             entry.game_id,
             entry.name,
             entry.filename,
             entry.archive_relative_path,
             entry.payload_relative_path,
             entry.size,
             entry.sha256,
             entry.sha512,
             entry.source_id,
             entry.project_id,
             entry.version_id,
             entry.version,
             entry.integrity_verified,
             entry.project_page,
             entry.author_hint,
             entry.created_at});
        if (!inserted) return fail(std::move(inserted.error()));
        return true;
      },
      db::Transaction::Mode::Immediate);
}

}  // namespace

// `request` is changed in place: its digests are lower-cased. On failure after the first
// transaction the row stays pending, and calling again with the same id and content continues the
// import.
Result<LibraryEntry> import_into_mod_library(const LibraryContext& context, LibraryImportRequest& request,
                                             std::string_view game_name, const std::optional<std::string>& game_id) {
  if (auto name = sources::check_download_file_name(request.filename); !name) return fail(std::move(name.error()));
  // A size of zero passes; only negative sizes are refused.
  if (!is_valid_library_id(request.id) || !is_hex_text(request.sha256, kSha256HexDigits) ||
      (request.sha512 && !is_hex_text(*request.sha512, kSha512HexDigits)) || request.size < 0) {
    return fail(AppError::invalid(std::string(kImportFieldsText)));
  }
  // Digests are compared as plain text with the stored row, so "AB" and "ab" must become the same
  // before the lookup.
  request.sha256 = util::ascii_lowercase(request.sha256);
  if (request.sha512) request.sha512 = util::ascii_lowercase(*request.sha512);

  std::string target_name(game_name);
  // With a game id the registered name replaces the one passed in, so directory and name key
  // follow the registry.
  if (game_id) {
    auto game = games::load_registered_game_locked(context.db, *game_id);
    if (!game) return fail(std::move(game.error()));
    target_name = game->name;
  }
  auto game = normalize_game_name(target_name);
  if (!game) return fail(std::move(game.error()));
  const std::string entry_name = entry_display_name(request);

  if (auto intact = storage_location::check_dir_not_relinked(context.roots, context.roots.mods_dir()); !intact) {
    return fail(std::move(intact.error()));
  }
  LibraryEntry entry;
  auto created = record_pending_entry(context, request, *game, game_id, entry_name, entry);
  if (!created) return fail(std::move(created.error()));

  auto layout = resolve_library_layout(context.roots, entry);
  if (!layout) return fail(std::move(layout.error()));
  const fs::path archive_dir = layout->archive.parent_path();
  // A new entry insists on creating both directories itself, the entry directory first because the
  // archive directory lies inside it. A resumed one takes what exists, as the earlier run may have
  // stopped before or after creating them.
  if (*created) {
    if (auto made = safe_fs::create_dir_new(layout->payload.parent_path().string()); !made)
      return fail(std::move(made.error()));
    if (auto made = safe_fs::create_dir_new(archive_dir.string()); !made) return fail(std::move(made.error()));
  } else if (auto made = safe_fs::ensure_dir_path(archive_dir.string()); !made) {
    return fail(std::move(made.error()));
  }
  if (auto placed = place_library_archive(context, request, entry, *layout); !placed) return fail(std::move(placed.error()));

  // The download's new path and the ready state are written in one transaction, so the download
  // does not point at the library while the entry is still pending. For an entry that was ready
  // already, the update changes nothing.
  auto ready = context.db.transaction(
      [&](db::Connection& conn) -> Status {
        if (request.download_artifact_id) {
          if (auto marked = mark_download_archived(conn, *request.download_artifact_id, layout->archive); !marked) {
            return marked;
          }
        }
        auto updated = conn.execute("UPDATE mod_library_entries SET state='ready' WHERE id=?1", {entry.id});
        if (!updated) return fail(std::move(updated.error()));
        return {};
      },
      db::Transaction::Mode::Immediate);
  if (!ready) return fail(std::move(ready.error()));
  return entry;
}

Result<LibraryEntry> import_local_archive_to_library(const LibraryContext& context, const StagedImport& staged,
                                                     std::string_view game_name, const std::optional<std::string>& game_id) {
  const fs::path imports = context.roots.staging_dir() / "imports";
  const fs::path folder = staged.path.parent_path();
  // The path must have the shape <staging>/imports/<uuid>/<filename>. This judges only the text;
  // the file itself is examined when the archive is placed.
  if (!staged.path.is_absolute() || staged.path.filename() != staged.filename ||
      !paths::path_components_equal(folder.parent_path(), imports) ||
      !util::is_canonical_uuid_text(folder.filename().string())) {
    return fail(unverified_source());
  }
  // No handle is set, so if the file has to be copied, placement opens source_path itself after
  // checking that it lies in the data root.
  LibraryImportRequest request;
  request.id = staged.id;
  request.source_path = staged.path;
  request.filename = staged.filename;
  request.sha256 = staged.sha256;
  request.size = staged.size;
  request.name = staged.filename;
  request.source_id = "local";
  return import_into_mod_library(context, request, game_name, game_id);
}

Result<LibraryEntry> import_download_to_library(const LibraryContext& context, const ReceivedDownload& received,
                                                std::string_view game_name, const std::optional<std::string>& game_id,
                                                SourceHandle source, std::string_view display_name,
                                                const std::optional<std::string>& project_page) {
  if (!sources::check_download_file_name(received.filename) || !received.path.is_absolute() ||
      received.path.filename() != received.filename) {
    return fail(unverified_source());
  }
  // Only the receipt folders: downloads/incoming and the untouched Playwright preset's folder.
  const fs::path incoming = incoming_folder_path(context.roots.data_root);
  auto playwright = playwright_receipt_folder(context);
  if (!playwright) return fail(std::move(playwright.error()));
  const fs::path parent = received.path.parent_path();
  // The direct parent must be one of the two folders, so a file in a subfolder of either is
  // refused.
  const bool in_incoming = paths::path_components_equal(parent, incoming);
  const bool in_playwright = *playwright && paths::path_components_equal(parent, **playwright);
  if (!in_incoming && !in_playwright) return fail(unverified_source());
  // The incoming folder is checked even when the file came from the other one. Without a
  // Playwright match the list holds incoming twice, which repeats the check but changes nothing.
  for (const fs::path& folder : {incoming, in_playwright ? **playwright : incoming}) {
    if (auto intact = storage_location::check_dir_not_relinked(context.roots, folder); !intact) {
      return fail(std::move(intact.error()));
    }
    if (auto intact = storage_location::check_registered_root_intact(context.roots, folder, {}, false); !intact) {
      return fail(std::move(intact.error()));
    }
  }
  if (auto inside = check_source_in_data_root(context, received.path); !inside) return fail(std::move(inside.error()));
  // A download must come with its open handle; check_ingest_source_unchanged dereferences it below
  // and again during placement.
  if (!source.fd) return fail(unverified_source());
  LibraryImportRequest request;
  request.id = received.id;
  request.source_path = received.path;
  request.filename = received.filename;
  request.sha256 = received.sha256;
  request.size = received.size;
  request.name = std::string(display_name);
  request.source_id = "local";
  if (project_page) {
    // A page that does not parse, or whose normalized form is too long, is dropped and the import
    // goes on without it. The normalized form is stored, not the text passed in.
    if (auto page = url::parse(*project_page); page && page->href().size() <= sources::kMaxProjectPageBytes) {
      request.project_page = page->href();
    }
  }
  request.source = std::move(source);
  // Runs after the handle has moved into the request, where the check looks for it, and before the
  // first database write, so a replaced file leaves no pending row behind.
  if (auto same = check_ingest_source_unchanged(request); !same) return fail(std::move(same.error()));
  return import_into_mod_library(context, request, game_name, game_id);
}

}  // namespace vlm::mod_library
