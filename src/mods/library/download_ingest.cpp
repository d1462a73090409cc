/*
 * Turns the receipt of a finished download into an import request for the library. The receipt is
 * validated first, then the page and author hint are chosen, the file's location is checked, and
 * import_into_mod_library does the filing. The ModLibraryDownloads method wraps the same steps in
 * the file-transaction lock and converts the result to the downloads' own entry type.
 */
#include "mods/library/download_ingest.hpp"

#include "core/paths/paths.hpp"
#include "core/util/unicode_text.hpp"
#include "mods/library/ingest.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "web/download_tasks/artifact_lookup.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::mod_library {

namespace fs = std::filesystem;

namespace {

// SHA-512 has 64 bytes, written as two hexadecimal digits each.
constexpr std::size_t kSha512HexDigits = 128;
constexpr std::size_t kShortFolderDigits = 32;
constexpr std::size_t kLongFolderDigits = 64;

bool is_hex_name(std::string_view name) {
  if (name.size() != kShortFolderDigits && name.size() != kLongFolderDigits) return false;
  for (char c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The engine saves a download as "<id>-<file name>" in "downloads", or in one folder named by 32
// or 64 hexadecimal digits below it.
bool is_engine_download_path(const storage_location::ManagedRoots& roots, const download::DownloadArtifact& artifact) {
  const fs::path& path = artifact.path;
  // The name must match exactly: id "a1" and file name "mod.zip" require "a1-mod.zip".
  if (!path.is_absolute() || path.filename() != artifact.id + "-" + artifact.filename) return false;
  const fs::path parent = path.parent_path();
  if (paths::path_components_equal(parent, roots.downloads_dir())) return true;
  // Only one folder level is accepted: the parent of the hexadecimal folder must itself be the
  // downloads folder.
  return is_hex_name(parent.filename().string()) &&
         paths::path_components_equal(parent.parent_path(), roots.downloads_dir());
}

}  // namespace

// Each value is optional and checked on its own; an absent one stays absent in the result, and the
// first failure ends the check.
Result<AuthorHint> validate_author_hint(const std::optional<std::string>& project_page,
                                        const std::optional<std::string>& author_hint) {
  AuthorHint out;
  if (project_page) {
    auto page = sources::validate_project_page_url(*project_page);
    if (!page) return fail(std::move(page.error()));
    out.project_page = *page;
  }
  if (author_hint) {
    const auto trimmed = util::trim_white_space(*author_hint);
    bool control = false;
    // Steps by whole code points, because a control character outside ASCII takes more than one
    // byte in UTF-8.
    for (std::size_t i = 0; i < trimmed.size();) {
      std::size_t len = 0;
      if (util::is_control_character(util::decode_utf8_at(trimmed, i, len))) control = true;
      i += len;
    }
    // The limit counts bytes after trimming, not characters: 85 Chinese characters of three bytes
    // each take 255 and fit, 86 take 258 and do not.
    if (trimmed.empty() || trimmed.size() > kMaxAuthorHintBytes || control ||
        trimmed.find("://") != std::string_view::npos) {
      return fail(AppError::invalid(std::string(kAuthorHintText)));
    }
    out.author_hint = std::string(trimmed);
  }
  return out;
}

// The caller must already hold the file-transaction lock; this function does not take it.
Result<LibraryEntry> ingest_download_receipt(const LibraryContext& context, const download_tasks::ReceiptRow& receipt,
                                             std::string_view game_name, const std::optional<std::string>& game_id,
                                             AuthorHintMode mode, const AuthorHint& given) {
  auto stored = download_tasks::validate_download_receipt(context.db, receipt);
  if (!stored) return fail(std::move(stored.error()));
  AuthorHint hint;
  // A stored classification wins in every mode, so a retry cannot move the download to another
  // game, and `given` is then ignored.
  if (const auto& classified = stored->receipt.native_library_intent) {
    if (!download_tasks::names_classified_game(*classified, game_id, game_name)) {
      return fail(AppError::conflict(std::string(kRetryOtherGameText)));
    }
    hint = {classified->project_page, classified->author_hint};
  } else if (mode == AuthorHintMode::Given) {
    auto checked = validate_author_hint(given.project_page, given.author_hint);
    if (!checked) return fail(std::move(checked.error()));
    hint = std::move(*checked);
  } else if (mode == AuthorHintMode::Retry) {
    // Reached only without a stored classification. Mode None matches no branch and leaves the
    // hint empty.
    return fail(AppError::denied(std::string(kNoRetryClassificationText)));
  }
  const auto& artifact = stored->receipt.artifact;
  // The move allowed below takes the source file away, so only a file at the download engine's own
  // path may get that far.
  if (!is_engine_download_path(context.roots, artifact)) return fail(AppError::denied(std::string(kUnverifiedSourceText)));

  LibraryImportRequest request;
  request.id = artifact.id;
  request.source_path = artifact.path;
  request.filename = artifact.filename;
  request.sha256 = artifact.sha256;
  request.size = static_cast<std::int64_t>(artifact.size);
  request.name = stored->name;
  request.version = stored->version;
  // Any other length leaves the SHA-512 unset instead of recording a digest that could never
  // match.
  if (artifact.sha512.size() == kSha512HexDigits) request.sha512 = artifact.sha512;
  request.project_id = non_empty(stored->project_id);
  request.version_id = non_empty(stored->version_id);
  // The two ids are kept only as a pair; if either is empty, both are dropped.
  if (!request.project_id || !request.version_id) {
    request.project_id.reset();
    request.version_id.reset();
  }
  request.source_id = stored->source_id.empty() ? "local" : stored->source_id;
  request.project_page = hint.project_page;
  request.author_hint = hint.author_hint;
  request.integrity_verified = artifact.integrity_verified;
  // In mode None the request carries no link back to the download artifact.
  if (mode != AuthorHintMode::None) request.download_artifact_id = artifact.id;
  // The engine's own file: it leaves the downloads folder for the library.
  request.source.allow_move = true;
  return import_into_mod_library(context, request, game_name, game_id);
}

Result<download_tasks::LibraryEntry> ModLibraryDownloads::ingest_download_receipt(
    const download_tasks::ReceiptRow& row, const download_tasks::NativeDownloadIntent& intent) {
  // Held until the function returns, so validating the receipt, moving the file and filing the
  // entry all happen under one lock.
  auto files = storage_location::lock_global_state();
  // The intent's page and author hint count only when the receipt has no stored classification of
  // its own.
  auto entry = mod_library::ingest_download_receipt(context_, row, intent.game_name, intent.game_id, AuthorHintMode::Given,
                                                    {intent.project_page, intent.author_hint});
  if (!entry) return fail(std::move(entry.error()));
  return download_tasks::LibraryEntry{entry->id,           entry->game_id,    entry->game_name, entry->archive_relative_path,
                                      entry->project_page, entry->author_hint};
}

}  // namespace vlm::mod_library
