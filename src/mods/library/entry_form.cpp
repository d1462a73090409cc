/*
 * Builds the JSON value of one library entry field by field, sending each optional text through a
 * helper that keeps its key and writes null when it is absent.
 */
#include "mods/library/entry_form.hpp"

#include <nlohmann/json.hpp>

namespace vlm::mod_library {
namespace {

// Both arms build a JSON value, so an absent text stays distinct from an empty string.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// The list is written by hand with the same keys as the Record in entry.hpp, so a field added to
// LibraryEntry appears only once it is added here too.
nlohmann::json serialize_download_record(const LibraryEntry& entry) {
  return nlohmann::json{{"artifactId", entry.id},
                        {"gameName", entry.game_name},
                        {"gameId", text_or_null(entry.game_id)},
                        {"name", entry.name},
                        {"filename", entry.filename},
                        {"archiveRelativePath", entry.archive_relative_path},
                        {"payloadRelativePath", entry.payload_relative_path},
                        {"size", entry.size},
                        {"sha256", entry.sha256},
                        {"sourceId", entry.source_id},
                        {"projectId", text_or_null(entry.project_id)},
                        {"versionId", text_or_null(entry.version_id)},
                        {"version", entry.version},
                        {"createdAt", entry.created_at},
                        {"integrityVerified", entry.integrity_verified},
                        {"projectPage", text_or_null(entry.project_page)},
                        {"authorHint", text_or_null(entry.author_hint)}};
}

}  // namespace vlm::mod_library
