// Download receipts: every finished download is recorded as a row of `download_artifacts` before
// it is handed to the Mods library, so that a failed hand-over can be repeated from the receipt
// without downloading again. Saving takes the database lock for the insert (and the comparison
// with an existing row); the hand-over runs blocking. Also the JSON forms sent to the front end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/download/download_types.hpp"
#include "web/download_tasks/classification.hpp"
#include "web/sources/resolution_store.hpp"

namespace vlm::download_tasks {

inline constexpr std::string_view kWebSourceId = "web";
inline constexpr std::string_view kPlatformSourceId = "marrowick_http";
inline constexpr std::string_view kReceiptConflictText = "已存在不同的完成下载记录";
inline constexpr std::string_view kReceiptNotFoundText = "已保存的下载回执";

// The artifact_json column.
struct DownloadReceipt {
  download::DownloadArtifact artifact;
  std::optional<std::string> project_page;
  std::optional<std::string> transport_path;
  std::optional<NativeDownloadIntent> native_library_intent;
};

// What a receipt row says besides the artifact.
struct ReceiptRecord {
  std::string source_id;
  std::string project_id;
  std::string version_id;
  std::string name;
  std::string version;
  std::optional<std::string> project_page;
  std::optional<NativeDownloadIntent> intent;
};

// One row as read back.
struct ReceiptRow {
  DownloadReceipt receipt;
  std::string source_id;
  std::string project_id;
  std::string version_id;
  std::string name;
  std::string version;
  std::string created_at;
};

// What the Mods library answers when it has filed a download.
struct LibraryEntry {
  std::string artifact_id;
  std::optional<std::string> game_id;
  std::string game_name;
  std::string relative_path;  // of the filed archive, inside the data root
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;
};

// The Mods library's side of the hand-over: files the receipt's archive under its game (moving
// it out of the downloads folder and rewriting the receipt row) and answers the library entry.
// Runs blocking.
class DownloadLibrary {
 public:
  virtual ~DownloadLibrary() = default;
  virtual Result<LibraryEntry> ingest_download_receipt(const ReceiptRow& row, const NativeDownloadIntent& intent) = 0;
};

// The library as managed state of the application, registered once the Mods library accepts
// downloads.
struct DownloadLibraryState {
  std::shared_ptr<DownloadLibrary> library;
};

// What the receipt steps use of the application: the data root, manager.db and the library
// (null while no library accepts downloads; the hand-over then fails and the receipt waits).
struct ReceiptContext {
  storage_location::ManagedRoots roots;
  db::ManagerDb db;
  std::shared_ptr<DownloadLibrary> library;
};

// The library file of a finished download, with the library's classification.
struct FinishedDownload {
  download::DownloadArtifact artifact;  // path: the file's place in the Mods library
  std::string artifact_id;
  std::optional<std::string> game_id;
  std::string game_name;
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;
};

struct WebOrigin {
  std::string url;
};
struct PlatformOrigin {
  std::uint64_t work_id = 0;
  std::uint64_t file_id = 0;
  std::string url;
};
using DownloadOrigin = std::variant<sources::ResolvedFile, WebOrigin, PlatformOrigin>;

// Writes one row, or finds an equal one (harmless repeat); Conflict "已存在不同的完成下载记录"
// otherwise. Checks first that the data root and its downloads folder are not relinked and that
// the artifact is still a canonical plain file inside the downloads folder.
Status save_download_receipt(const ReceiptContext& context, const download::DownloadArtifact& artifact,
                             const ReceiptRecord& record);
Status save_resolution_receipt(const ReceiptContext& context, const download::DownloadArtifact& artifact,
                               const sources::ResolvedFile& file, const NativeDownloadIntent& intent);
Status save_web_receipt(const ReceiptContext& context, const download::DownloadArtifact& artifact, std::string_view url,
                        const NativeDownloadIntent& intent);
Status save_platform_receipt(const ReceiptContext& context, const download::DownloadArtifact& artifact,
                             const PlatformOrigin& origin, const NativeDownloadIntent& intent);

// The row of this receipt id, or absent. Reads manager.db under its lock.
Result<std::optional<ReceiptRow>> read_download_artifact(const db::ManagerDb& db, std::string_view id);
// The row whose `path` column is this path's text, or absent (installs find the record of their
// payload this way). A failing statement or an unreadable row fails. Reads manager.db under its lock.
Result<std::optional<ReceiptRow>> find_download_artifact_by_path(const db::ManagerDb& db, const std::filesystem::path& path);

// Checks the intent, saves the receipt for the origin and hands it to the library.
Result<FinishedDownload> ingest_downloaded_artifact(const ReceiptContext& context, const DownloadOrigin& origin,
                                                    const download::DownloadArtifact& artifact,
                                                    const NativeDownloadIntent& intent);
// Repeats the hand-over of a receipt the retry checks have loaded, with the retry's checked
// classification. Cancelled when `stop` is already raised.
Result<FinishedDownload> finish_download_to_library(const ReceiptContext& context, const ReceiptRow& row,
                                                    const NativeDownloadIntent& intent, std::stop_token stop);

// Whether a retry names the game a download was classified for: the same registered game id, or,
// for a download classified without one, no id and a name with the same key (White_Space-split
// words, lower-cased, joined by one space).
bool names_classified_game(const NativeDownloadIntent& classified, const std::optional<std::string>& game_id,
                           std::string_view game_name);

// The retry checks of a saved receipt: Invalid "下载回执 ID 无效", NotFound "已保存的下载回执",
// Denied (no native classification), Conflict "重试必须使用原下载归类的游戏", Invalid "重试不能
// 更改原下载的作者或项目页".
Result<ReceiptRow> validate_download_retry_receipt(std::string_view receipt_id, const NativeDownloadIntent& resolved,
                                                   const ClassificationInput& given, const db::ManagerDb& db);

// All receipts newest first as the JSON array of `list_downloads`.
Result<std::string> list_download_receipts(const db::ManagerDb& db);

// JSON forms; paths in display form.
std::string write_download_artifact(const download::DownloadArtifact& artifact);
std::string write_finished_download(const FinishedDownload& finished);
Result<std::string> write_download_receipt(const DownloadReceipt& receipt);
Result<DownloadReceipt> read_download_receipt(std::string_view text);

}  // namespace vlm::download_tasks
