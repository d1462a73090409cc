/*
 * Keeps the receipts of finished downloads in manager.db and hands the files they describe to the
 * Mods library. A fresh download goes through ingest_downloaded_artifact, which saves the receipt
 * first and then reads it back for the library, so that a failed hand-over can be repeated without
 * downloading again. A repeat is first checked by validate_download_retry_receipt and then run by
 * finish_download_to_library. The three save functions differ in how they fill a ReceiptRecord;
 * save_download_receipt does the checking and writing for them. The database lock is taken per
 * operation and is not held by this code while the library works.
 */
#include "web/download_tasks/receipts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/logging/guarded.hpp"
#include "core/paths/paths.hpp"
#include "core/util/time.hpp"
#include "core/util/utf8.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/uuid.hpp"
#include "web/download_tasks/records.hpp"

namespace vlm::download_tasks {
namespace {

constexpr std::string_view kNotCanonicalFileText = "完成下载路径不再是规范普通文件";
constexpr std::string_view kNotInRootsText = " 不在允许的目录内 (";
constexpr std::string_view kReceiptNotSavedText = "下载文件已保存，但无法记录回执；请勿重复下载。";
// Besides being shown, this text is how ingest_downloaded_artifact recognises a job that ended
// abnormally, so the job and that comparison must keep using the same constant.
constexpr std::string_view kHandOverIncompleteText = "下载入库任务未完成";
constexpr std::string_view kRetryIncompleteText = "下载入库重试未完成";
constexpr std::string_view kHandOverFailedPrefix = "下载文件已保存，但尚未入库（artifactId=";
constexpr std::string_view kHandOverFailedSuffix =
    "）。请重试该回执（桌面 Agent: retry_mod_library_download），不要重新下载。";
constexpr std::string_view kLibraryUnavailableText = "Mods 库尚未就绪，无法接收下载文件";
constexpr std::string_view kReceiptIdText = "下载回执 ID 无效";
constexpr std::string_view kNotNativeText = "该回执不是已分类的原生下载，不能用重试入库。";
constexpr std::string_view kOtherGameText = "重试必须使用原下载归类的游戏";
constexpr std::string_view kRetryChangesText = "重试不能更改原下载的作者或项目页";

// A taken id or path inserts nothing and raises no error; save_download_receipt tells the cases
// apart by the number of rows changed.
constexpr std::string_view kInsertSql = R"sql(INSERT INTO download_artifacts (
            id, path, filename, artifact_json, source_id, project_id, version_id, name, version, created_at
        ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT DO NOTHING)sql";
// created_at is left out on purpose: a repeated save carries a later time and would otherwise not
// find its own earlier row.
constexpr std::string_view kSelectSameSql = R"sql(SELECT artifact_json FROM download_artifacts
             WHERE id=?1 AND path=?2 AND filename=?3 AND source_id=?4 AND project_id=?5
               AND version_id=?6 AND name=?7 AND version=?8)sql";
// row_from_columns reads these columns by position, so this list, the two selects below and that
// function have to change together.
constexpr std::string_view kSelectByIdSql =
    "SELECT artifact_json,source_id,project_id,version_id,name,version,created_at FROM download_artifacts WHERE id=?1";
constexpr std::string_view kSelectByPathSql =
    "SELECT artifact_json,source_id,project_id,version_id,name,version,created_at FROM download_artifacts "
    "WHERE path=?1";
// Newest first; rows saved within one millisecond keep their order of insertion.
constexpr std::string_view kSelectAllSql =
    "SELECT artifact_json,source_id,project_id,version_id,name,version,created_at FROM download_artifacts "
    "ORDER BY created_at DESC, rowid DESC";

// The path is a parameter because two forms are needed: the native path for storage, which must
// read back to the same file, and the display path for records shown to callers. The fields are
// filled by position, so their order must match the record's.
records::DownloadArtifact artifact_to_wire(const download::DownloadArtifact& a, std::string path) {
  return records::DownloadArtifact{a.id,
                                   std::move(path),
                                   a.filename,
                                   a.size,
                                   a.sha256,
                                   a.sha512,
                                   a.integrity_verified,
                                   a.requires_review,
                                   a.auto_install_allowed,
                                   a.warnings};
}

download::DownloadArtifact artifact_from_wire(const records::DownloadArtifact& w) {
  return download::DownloadArtifact{w.id,
                                    w.path,
                                    w.filename,
                                    w.size,
                                    w.sha256,
                                    w.sha512,
                                    w.integrity_verified,
                                    w.requires_review,
                                    w.auto_install_allowed,
                                    w.warnings};
}

// Paths are compared as they stand, without path_key, so a difference in letter case makes two
// artifacts different.
bool same_artifact(const download::DownloadArtifact& a, const download::DownloadArtifact& b) {
  return a.id == b.id && a.path == b.path && a.filename == b.filename && a.size == b.size && a.sha256 == b.sha256 &&
         a.sha512 == b.sha512 && a.integrity_verified == b.integrity_verified && a.requires_review == b.requires_review &&
         a.auto_install_allowed == b.auto_install_allowed && a.warnings == b.warnings;
}

// project_page and transport_path take no part: a repeated save that differs from the stored
// receipt in nothing else still counts as the same one.
bool same_receipt(const DownloadReceipt& a, const DownloadReceipt& b) {
  return same_artifact(a.artifact, b.artifact) && a.native_library_intent == b.native_library_intent;
}

// Column 0 is the receipt's JSON, columns 1 to 5 describe the source and version, and column 6 is
// the creation time. A column that cannot be read as text, or JSON that does not parse, gives an
// error in place of a row.
Result<ReceiptRow> row_from_columns(const db::Row& row) {
  std::array<std::string, 7> columns;
  for (int i = 0; i < 7; ++i) {
    auto text = row.get<std::string>(i);
    if (!text) return fail(std::move(text.error()));
    columns[static_cast<std::size_t>(i)] = std::move(*text);
  }
  auto receipt = read_download_receipt(columns[0]);
  if (!receipt) return fail(std::move(receipt.error()));
  // The stored page passed the page check when it was saved; the check may have grown stricter
  // since, and every reader gets the page only while it still passes.
  if (receipt->project_page) receipt->project_page = normalize_project_page(*receipt->project_page);
  return ReceiptRow{std::move(*receipt), columns[1], columns[2], columns[3], columns[4], columns[5], columns[6]};
}

// The artifact must still be the canonical plain file inside the downloads folder that the
// engine committed.
Result<std::string> check_saved_file(const storage_location::ManagedRoots& roots, const std::filesystem::path& path) {
  std::error_code ec;
  const auto downloads = std::filesystem::canonical(roots.downloads_dir(), ec);
  if (ec) return fail(AppError::io(roots.downloads_dir().string() + ": " + ec.message()));
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(AppError::io(path.string() + ": " + ec.message()));
  // The downloads folder itself is excluded separately, since what is wanted is something inside
  // it. Both sides are fully resolved, so a link leading out of the folder is judged by its
  // target.
  if (canonical == downloads || !paths::path_starts_with_components(downloads, canonical)) {
    return fail(AppError::path_escape(paths::display_path(path) + std::string(kNotInRootsText) +
                                      paths::display_path(downloads) + ")"));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "stat " + path.string()));
  // The path as given must already be its resolved form. For example /d/downloads/x/../m.zip
  // resolves to /d/downloads/m.zip, which lies inside the folder but differs from the given text
  // and is denied. The text returned below therefore names the same path as the artifact.
  if (canonical != path || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return fail(AppError::denied(std::string(kNotCanonicalFileText)));
  }
  // The path is about to become part of a JSON text, which cannot carry other bytes; hence the
  // JSON error kind.
  if (!util::is_valid_utf8(canonical.native())) return fail(AppError::json("path contains invalid UTF-8 characters"));
  return canonical.native();
}

Result<LibraryEntry> run_library_job(const ReceiptContext& context, const ReceiptRow& row,
                                     const NativeDownloadIntent& intent, std::string_view incomplete_text) {
  if (!context.library) return fail(AppError::unsupported(std::string(kLibraryUnavailableText)));
  // A job that ends abnormally has not told us whether the file moved: the receipt stays.
  return run_guarded_as("library receipt job", AppError::other(std::string(incomplete_text)),
                        [&] { return context.library->ingest_download_receipt(row, intent); });
}

// Size, hashes and flags come from the receipt; the path is replaced by the file's place in the
// library. artifact_id is the library entry's id and is kept apart from artifact.id, which remains
// the receipt's.
Result<FinishedDownload> finished_from_entry(const ReceiptContext& context, const ReceiptRow& row,
                                             const LibraryEntry& entry) {
  // The library answers with a path relative to the data root; it is checked against that root
  // before being reported, and a failure here comes after the library job has already succeeded.
  auto library_path = paths::validate_relative_path_text(context.roots.data_root, entry.relative_path);
  if (!library_path) return fail(std::move(library_path.error()));
  FinishedDownload out;
  out.artifact = row.receipt.artifact;
  out.artifact.path = *library_path;
  out.artifact_id = entry.artifact_id;
  out.game_id = entry.game_id;
  out.game_name = entry.game_name;
  out.project_page = entry.project_page;
  out.author_hint = entry.author_hint;
  return out;
}

Result<FinishedDownload> hand_over(const ReceiptContext& context, std::string_view receipt_id,
                                   const NativeDownloadIntent& intent) {
  // The row is read back instead of being built from memory, so the library gets what the database
  // holds, including the creation time. The lock is released when this read returns, before the
  // library job starts.
  auto row = read_download_artifact(context.db, receipt_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::not_found(std::string(kReceiptNotFoundText)));
  auto entry = run_library_job(context, **row, intent, kHandOverIncompleteText);
  if (!entry) return fail(std::move(entry.error()));
  return finished_from_entry(context, **row, *entry);
}

Status save_for_origin(const ReceiptContext& context, const DownloadOrigin& origin,
                       const download::DownloadArtifact& artifact, const NativeDownloadIntent& intent) {
  return std::visit(
      [&](const auto& o) -> Status {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, sources::ResolvedFile>) {
          return save_resolution_receipt(context, artifact, o, intent);
        } else if constexpr (std::is_same_v<O, WebOrigin>) {
          return save_web_receipt(context, artifact, o.url, intent);
        } else {
          // The last branch takes whatever the first two do not. A new kind of origin would land
          // here and fail to compile unless save_platform_receipt accepts it.
          return save_platform_receipt(context, artifact, o, intent);
        }
      },
      origin);
}

}  // namespace

Result<std::string> write_download_receipt(const DownloadReceipt& receipt) {
  const auto& a = receipt.artifact;
  // The path is stored in native form, not display form, so that reading the receipt yields the
  // path of the real file. It is checked here as well because this function can be called without
  // check_saved_file.
  if (!util::is_valid_utf8(a.path.native())) return fail(AppError::json("path contains invalid UTF-8 characters"));
  return records::write_catalog_artifact(records::CatalogArtifact{artifact_to_wire(a, a.path.native()), receipt.project_page,
                                                                  receipt.transport_path, receipt.native_library_intent});
}

Result<DownloadReceipt> read_download_receipt(std::string_view text) {
  auto w = records::read_catalog_artifact(text);
  if (!w) return fail(std::move(w.error()));
  return DownloadReceipt{artifact_from_wire(w->artifact), w->project_page, w->transport_path, w->native_library_intent};
}

std::string write_download_artifact(const download::DownloadArtifact& artifact) {
  return json::write(artifact_to_wire(artifact, paths::display_path(artifact.path)));
}

std::string write_finished_download(const FinishedDownload& f) {
  const auto& a = f.artifact;
  return json::write(records::DownloadToolResult{artifact_to_wire(a, paths::display_path(a.path)), f.artifact_id, f.game_id,
                                                 f.game_name, f.project_page, f.author_hint});
}

// The folders and the file are checked first, then the intent and the page, and the database comes
// last. The lock is thus not held during the file checks, and a refused receipt leaves no row.
Status save_download_receipt(const ReceiptContext& context, const download::DownloadArtifact& artifact,
                             const ReceiptRecord& record) {
  if (auto ok = storage_location::check_dir_not_relinked(context.roots, context.roots.data_root); !ok) return ok;
  if (auto ok = storage_location::check_dir_not_relinked(context.roots, context.roots.downloads_dir()); !ok) return ok;
  auto path = check_saved_file(context.roots, artifact.path);
  if (!path) return fail(std::move(path.error()));

  DownloadReceipt receipt{artifact, std::nullopt, std::nullopt, std::nullopt};
  if (record.intent) {
    const auto& i = *record.intent;
    // The intent is checked again here because the save functions can be called directly, without
    // ingest_downloaded_artifact. The checked form is what gets stored.
    auto checked = parse_download_classification(i.game_name, i.game_id, i.project_page, i.author_hint);
    if (!checked) return fail(std::move(checked.error()));
    receipt.native_library_intent = std::move(*checked);
  }
  // A page that fails normalisation is dropped and the receipt is saved without it, whereas a bad
  // page inside the intent above fails the save.
  if (record.project_page) receipt.project_page = normalize_project_page(*record.project_page);
  auto text = write_download_receipt(receipt);
  if (!text) return fail(std::move(text.error()));

  // One guard covers both the insert and the select that may follow, so other users of the lock
  // cannot change the row in between.
  auto guard = context.db.lock();
  auto inserted = guard->execute(kInsertSql,
                                 {artifact.id, *path, artifact.filename, *text, record.source_id, record.project_id,
                                  record.version_id, record.name, record.version, util::now_timestamp()});
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted == 1) return {};
  // The id or the path is taken: a repeat of this same save is harmless, anything else is not.
  auto existing = guard->query_optional(kSelectSameSql,
                                        {artifact.id, *path, artifact.filename, record.source_id, record.project_id,
                                         record.version_id, record.name, record.version},
                                        [](const db::Row& row) { return row.get<std::string>(0); });
  if (!existing) return fail(std::move(existing.error()));
  // Saving the same download twice inserts 0 rows the second time, finds the first row and
  // succeeds, keeping the first creation time. The same id with another path finds no matching row
  // and ends in the conflict below, as does a stored receipt that cannot be parsed.
  if (*existing) {
    auto stored = read_download_receipt(**existing);
    if (stored && same_receipt(*stored, receipt)) return {};
  }
  return fail(AppError::conflict(std::string(kReceiptConflictText)));
}

Status save_resolution_receipt(const ReceiptContext& context, const download::DownloadArtifact& artifact,
                               const sources::ResolvedFile& file, const NativeDownloadIntent& intent) {
  ReceiptRecord record{file.source_id,
                       file.project_id,
                       file.version_id,
                       file.name,
                       file.version,
                       std::nullopt,
                       strip_download_url_page(intent, file.url)};
  // Two pages can be recorded: this one comes from the source, the one in the intent from the
  // caller. Both are left out when they are just the download address.
  if (file.homepage_url && !url::same_url(*file.homepage_url, file.url)) record.project_page = file.homepage_url;
  return save_download_receipt(context, artifact, record);
}

Status save_web_receipt(const ReceiptContext& context, const download::DownloadArtifact& artifact, std::string_view url,
                        const NativeDownloadIntent& intent) {
  // A plain web download has no name from a source, so the file name stands in for it.
  ReceiptRecord record{std::string(kWebSourceId),           "", "", artifact.filename, "", std::nullopt,
                       strip_download_url_page(intent, url)};
  return save_download_receipt(context, artifact, record);
}

Status save_platform_receipt(const ReceiptContext& context, const download::DownloadArtifact& artifact,
                             const PlatformOrigin& origin, const NativeDownloadIntent& intent) {
  // The numeric ids are stored as decimal text, so a work_id of 42 becomes "42".
  ReceiptRecord record{std::string(kPlatformSourceId),
                       std::to_string(origin.work_id),
                       std::to_string(origin.file_id),
                       artifact.filename,
                       "",
                       std::nullopt,
                       strip_download_url_page(intent, origin.url)};
  return save_download_receipt(context, artifact, record);
}

// There are three outcomes: an error for a failed query or an unreadable receipt, an empty
// optional for an unknown id, and the row. Callers have to test both layers.
Result<std::optional<ReceiptRow>> read_download_artifact(const db::ManagerDb& db, std::string_view id) {
  auto guard = db.lock();
  return guard->query_optional(kSelectByIdSql, {std::string(id)}, row_from_columns);
}

Result<std::optional<ReceiptRow>> find_download_artifact_by_path(const db::ManagerDb& db,
                                                                 const std::filesystem::path& path) {
  auto guard = db.lock();
  // The match is on the exact path text. Rows are saved under the resolved path, so another
  // spelling of the same file is not found.
  return guard->query_optional(kSelectByPathSql, {path.native()}, row_from_columns);
}

// The two failure texts tell the user different things. If saving fails, the file exists but no
// receipt was recorded; if the hand-over fails, the message carries the receipt id for a retry.
// Both wrap the cause as text, so the original error kind is not passed on.
Result<FinishedDownload> ingest_downloaded_artifact(const ReceiptContext& context, const DownloadOrigin& origin,
                                                    const download::DownloadArtifact& artifact,
                                                    const NativeDownloadIntent& intent) {
  auto checked = parse_download_classification(intent.game_name, intent.game_id, intent.project_page, intent.author_hint);
  if (!checked) return fail(std::move(checked.error()));
  if (auto saved = save_for_origin(context, origin, artifact, *checked); !saved) {
    return fail(AppError::other(std::string(kReceiptNotSavedText) + display_app_error(saved.error())));
  }
  auto finished = hand_over(context, artifact.id, *checked);
  if (!finished) {
    // After an abnormal end it is unknown whether the file moved, so this error is passed on as it
    // is, without the advice to retry the receipt.
    if (finished.error().kind() == ErrorKind::Other && finished.error().text() == kHandOverIncompleteText) {
      return finished;
    }
    return fail(AppError::other(std::string(kHandOverFailedPrefix) + artifact.id + std::string(kHandOverFailedSuffix) +
                                display_app_error(finished.error())));
  }
  return finished;
}

Result<FinishedDownload> finish_download_to_library(const ReceiptContext& context, const ReceiptRow& row,
                                                    const NativeDownloadIntent& intent, std::stop_token stop) {
  // This is the single point where a stop is noticed; once the library job has started it runs to
  // its end.
  if (stop.stop_requested()) return fail(AppError::cancelled());
  auto entry = run_library_job(context, row, intent, kRetryIncompleteText);
  if (!entry) return fail(std::move(entry.error()));
  return finished_from_entry(context, row, *entry);
}

// A download classified with a game id is matched by id alone and the name is ignored. So a
// receipt for id "g1" refuses a retry that gives just the name, even the right one, because the
// absent id differs from "g1".
bool names_classified_game(const NativeDownloadIntent& classified, const std::optional<std::string>& game_id,
                           std::string_view game_name) {
  // Without a registered game, the names compare by the key the library files them under, so
  // "Stardew  valley" names the game of a download classified for "Stardew Valley".
  if (classified.game_id) return game_id == classified.game_id;
  // The reverse is refused too: a retry that gives a registered id does not match a download
  // classified by name alone.
  return !game_id && util::lower_case_words(game_name) == util::lower_case_words(classified.game_name);
}

Result<ReceiptRow> validate_download_retry_receipt(std::string_view receipt_id, const NativeDownloadIntent& resolved,
                                                   const ClassificationInput& given, const db::ManagerDb& db) {
  // The shape of the id is tested before the database is touched, so malformed text is reported as
  // invalid and not as a missing receipt.
  if (!util::is_canonical_uuid_text(receipt_id)) {
    return fail(AppError::invalid(std::string(kReceiptIdText)));
  }
  auto row = read_download_artifact(db, receipt_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::not_found(std::string(kReceiptNotFoundText)));
  const auto& native = (*row)->receipt.native_library_intent;
  if (!native) return fail(AppError::denied(std::string(kNotNativeText)));
  // Comparing against the resolved game, not the raw input, means an id has already been found
  // among the registered games by now.
  if (!names_classified_game(*native, resolved.game_id, resolved.game_name))
    return fail(AppError::conflict(std::string(kOtherGameText)));
  // An author or page is refused even if it equals the recorded one, because the caller carries
  // the recorded values over from this row.
  if (given.author || given.project_page) return fail(AppError::invalid(std::string(kRetryChangesText)));
  // native refers into the row and must not be used after this move.
  return std::move(**row);
}

Result<std::string> list_download_receipts(const db::ManagerDb& db) {
  // The lambda limits the lock to the query, so building the list and its JSON does not hold up
  // other database users.
  auto rows = [&] {
    auto guard = db.lock();
    return guard->query_all(kSelectAllSql, {}, row_from_columns);
  }();
  if (!rows) return fail(std::move(rows.error()));
  std::vector<wire::ListItem> items;
  items.reserve(rows->size());
  for (const auto& row : *rows) {
    const auto& a = row.receipt.artifact;
    // The page listed is the receipt's own, already normalised again by row_from_columns; the
    // library intent is not part of a list item.
    items.push_back(wire::ListItem{artifact_to_wire(a, paths::display_path(a.path)), row.source_id, row.project_id,
                                   row.version_id, row.name, row.version, row.created_at, row.receipt.project_page});
  }
  return json::write(items);
}

}  // namespace vlm::download_tasks
