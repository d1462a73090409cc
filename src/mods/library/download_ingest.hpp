// Finished downloads enter the library here: the receipt is proven against manager.db, the file
// must be the one the download engine saved in "downloads", and it is moved into its entry
// directory. `ModLibraryDownloads` is the library side of the downloads' hand-over. Runs while
// the caller holds the file-transaction lock (the adapter takes it); touches the disk; blocking.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "mods/library/archive_check.hpp"
#include "mods/library/entry.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::mod_library {

inline constexpr std::string_view kAuthorHintText = "作者提示必须是公开作者名，不能是链接";
inline constexpr std::string_view kNoRetryClassificationText = "该完成下载没有可重试的本机归类记录";
inline constexpr std::string_view kRetryOtherGameText = "重试必须使用原下载归类的游戏";
inline constexpr std::size_t kMaxAuthorHintBytes = 256;

struct AuthorHint {
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;
};
// The project page must be a public project page; the hint, trimmed, 1 to 256 bytes without
// control characters or "://".
Result<AuthorHint> validate_author_hint(const std::optional<std::string>& project_page,
                                        const std::optional<std::string>& author_hint);

enum class AuthorHintMode { None, Given, Retry };

// Files a validated download receipt under the target game. With a stored classification the
// target must be that game and its page and hint are used; otherwise `given` (mode Given) or
// nothing (mode None); mode Retry needs a stored classification.
Result<LibraryEntry> ingest_download_receipt(const LibraryContext& context, const download_tasks::ReceiptRow& receipt,
                                             std::string_view game_name, const std::optional<std::string>& game_id,
                                             AuthorHintMode mode, const AuthorHint& given = {});

// The downloads' hand-over to the library, under the file-transaction lock.
class ModLibraryDownloads : public download_tasks::DownloadLibrary {
 public:
  explicit ModLibraryDownloads(LibraryContext context) : context_(std::move(context)) {}
  Result<download_tasks::LibraryEntry> ingest_download_receipt(const download_tasks::ReceiptRow& row,
                                                               const download_tasks::NativeDownloadIntent& intent) override;

 private:
  LibraryContext context_;
};

}  // namespace vlm::mod_library
