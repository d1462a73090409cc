// The one road by which archives enter the library: a 'pending' entry is recorded, the archive is
// copied (or moved) into its entry directory through a verified staging file, and the entry is
// set 'ready'. Two front doors prepare the request here (a file the agent received, a staged
// desktop import); finished downloads come through download_ingest.hpp. Every door runs while
// the caller holds the process-wide file-transaction lock; the database lock is taken only for
// the two short transactions. Touches the disk; blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "core/platform/unique_fd.hpp"
#include "mods/library/archive_check.hpp"
#include "mods/library/entry.hpp"

namespace vlm::mod_library {

inline constexpr std::size_t kMaxEntryNameBytes = 512;
inline constexpr std::string_view kImportFieldsText = "归档标识、大小或摘要无效";
inline constexpr std::string_view kTargetExistsText = "模组库目标已存在，未接管现有文件";
inline constexpr std::string_view kBindExplicitlyText = "请明确绑定未登记的模组归档";
inline constexpr std::string_view kOtherContentText = "归档标识已有不同的来源或内容";
inline constexpr std::string_view kOtherOwnerText = "归档已归属其他游戏";
inline constexpr std::string_view kUnverifiedSourceText = "模组库只接收明确验证的管理器归档来源";
inline constexpr std::string_view kIncomingPrefix = ".archive-incoming-";

// Where the archive comes from: an open read handle and the identity the file had when it was
// saved (both or neither), a cancellation token, and whether the file may be moved instead of
// copied.
struct SourceHandle {
  std::optional<platform::UniqueFd> fd;
  std::optional<platform::FileIdentity> saved_identity;
  std::stop_token stop;
  bool allow_move = false;
};

struct LibraryImportRequest {
  std::string id;
  std::filesystem::path source_path;
  std::string filename;
  std::string sha256;
  std::int64_t size = 0;
  std::string name;
  std::string source_id;
  std::string version;
  std::optional<std::string> sha512;
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;
  // The finished download (its receipt id) to re-point at the library archive.
  std::optional<std::string> download_artifact_id;
  SourceHandle source;
  bool integrity_verified = false;
};

// Files the request's archive under the game (a registered game id, else the name) and returns
// the ready entry; the same id and content again returns the entry without copying, and finishes
// a 'pending' one.
Result<LibraryEntry> import_into_mod_library(const LibraryContext& context, LibraryImportRequest& request,
                                             std::string_view game_name, const std::optional<std::string>& game_id);

// A file the user imported from the desktop, staged at staging/imports/<lower-case uuid>/<name>.
struct StagedImport {
  std::string id;
  std::filesystem::path path;
  std::string filename;
  std::string sha256;
  std::int64_t size = 0;
};
Result<LibraryEntry> import_local_archive_to_library(const LibraryContext& context, const StagedImport& staged,
                                                     std::string_view game_name, const std::optional<std::string>& game_id);

// A file the agent received into a receipt folder (receipt_folders.hpp), taken through its open
// handle, which must still be the file at the path with the identity it had when it was
// verified. Files it under the receipt identity `id`, named `display_name` (the file name when
// that is not a usable name), with the project page when its normalised text fits 2048 bytes.
// The caller holds the process-wide file-transaction lock. The source file stays where it is.
struct ReceivedDownload {
  std::string id;
  std::filesystem::path path;
  std::string filename;
  std::string sha256;
  std::int64_t size = 0;
};
Result<LibraryEntry> import_download_to_library(const LibraryContext& context, const ReceivedDownload& received,
                                                std::string_view game_name, const std::optional<std::string>& game_id,
                                                SourceHandle source, std::string_view display_name,
                                                const std::optional<std::string>& project_page);

}  // namespace vlm::mod_library
