// The mod library's own records: one row of `mod_library_entries` per accepted archive, filed
// under a category directory of "Mods" (a registered game, or a game known only by its name).
// This header fixes the identity rules, the directory names and the layout of an entry's files;
// every reader of the table goes through the readers here. The readers run on a connection whose
// lock the caller holds; `ensure_library_category` also lists the library root on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/db/connection.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::mod_library {

inline constexpr std::string_view kLibraryRootName = "Mods";
inline constexpr std::size_t kMaxLibraryNameBytes = 80;
inline constexpr std::size_t kMaxLibraryIdBytes = 80;
inline constexpr std::string_view kCategoryFallback = "game";
inline constexpr std::string_view kEntryFallback = "mod";

inline constexpr std::string_view kGameNameText = "游戏名称为空或含控制字符";
inline constexpr std::string_view kNoFreeCategoryText = "无法创建不冲突的模组库游戏目录";
inline constexpr std::string_view kLayoutInvalidText = "模组库相对路径无效";
inline constexpr std::string_view kLayoutEscapeText = "模组库相对路径越界";
inline constexpr std::string_view kEntryNotFoundPrefix = "模组库归档: ";

// The standard column list; full readers append ",game_name_key,sha512".
inline constexpr std::string_view kEntryColumns =
    "SELECT id,game_name,game_id,name,filename,archive_relative_path,payload_relative_path,size,sha256,source_id,"
    "project_id,version_id,version,created_at,integrity_verified,project_page,author_hint";

struct LibraryEntry {
  std::string id;
  std::string game_name;
  std::optional<std::string> game_id;
  std::string name;
  std::string filename;
  std::string archive_relative_path;
  std::string payload_relative_path;
  std::int64_t size = 0;
  std::string sha256;
  std::string source_id;
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::string version;
  std::string created_at;
  bool integrity_verified = false;
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;
  // Read by the full and the binding readers only.
  std::string game_name_key;
  std::optional<std::string> sha512;

  bool operator==(const LibraryEntry&) const = default;
};

// The words of the name, each lower-cased in full, joined by one space. Never fails.
std::string game_name_key(std::string_view name);

struct NormalizedGameName {
  std::string name;
  std::string key;
};
// The trimmed name and its key; Invalid "游戏名称为空或含控制字符" for an empty key or a
// control character in the trimmed name.
Result<NormalizedGameName> normalize_game_name(std::string_view name);

// 1 to 80 bytes of a-z, 0-9, "_" and "-", the first a letter or digit.
bool is_valid_library_id(std::string_view id);

// "game:<id>" with a game id, else "name:<key>".
std::string library_category_key(const std::optional<std::string>& game_id, std::string_view name_key);

// One safe path component of at most 80 bytes made from `text`; `fallback` when nothing usable is
// left, or the fallback, "-" and the result when the result is a reserved or unsafe name.
std::string sanitize_library_name(std::string_view text, std::string_view fallback);

// The directory of the category `key`, choosing and recording a new one that clashes with no
// recorded directory and no name under the library root (letter case ignored). Runs inside the
// caller's transaction; lists the library root. A library root that is missing or replaced gives
// the managed-folder check's error; Conflict "无法创建不冲突的模组库游戏目录" when all sixteen
// candidates are taken.
Result<std::string> ensure_library_category(db::Connection& conn, const storage_location::ManagedRoots& roots,
                                            std::string_view key, std::string_view game_name);

struct LibraryLayout {
  std::filesystem::path archive;
  std::filesystem::path payload;
};
// The absolute archive and payload paths of an entry whose stored paths fit the layout; Conflict
// "模组库相对路径无效" or "模组库相对路径越界" otherwise. Pure.
Result<LibraryLayout> resolve_library_layout(const storage_location::ManagedRoots& roots, const LibraryEntry& entry);

// Maps a row of the standard list, followed by `extra` columns: 0 none, 1 game_name_key, 2 also
// sha512.
Result<LibraryEntry> read_entry_row(const db::Row& row, int extra);

// Any state.
Result<std::optional<LibraryEntry>> load_library_entry(db::Connection& conn, std::string_view id);
// State 'ready'; NotFound "模组库归档: <id>" otherwise.
Result<LibraryEntry> load_ready_library_entry(db::Connection& conn, std::string_view id);
// Any state, with the name key but without the SHA-512.
Result<std::optional<LibraryEntry>> load_library_entry_binding(db::Connection& conn, std::string_view id);
Result<std::optional<std::string>> find_ready_entry_by_archive_path(db::Connection& conn, std::string_view relative);
// The ready entries a game sees: its own and the unbound ones filed under its name key, minus
// those removed from its list; newest first.
Result<std::vector<LibraryEntry>> query_library_entries_for_game(db::Connection& conn, std::string_view game_id,
                                                                 std::string_view name_key);

// The entry as the front end reads it (ModLibraryEntry), compact JSON.
std::string library_entry_json(const LibraryEntry& entry);
std::string library_entries_json(const std::vector<LibraryEntry>& entries);

}  // namespace vlm::mod_library

template <>
struct vlm::json::Record<vlm::mod_library::LibraryEntry> {
  using T = vlm::mod_library::LibraryEntry;
  static constexpr std::string_view name = "ModLibraryEntry";
  static constexpr auto fields = std::tuple{field("artifactId", &T::id),
                                            field("gameName", &T::game_name),
                                            field("gameId", &T::game_id),
                                            field("name", &T::name),
                                            field("filename", &T::filename),
                                            field("archiveRelativePath", &T::archive_relative_path),
                                            field("payloadRelativePath", &T::payload_relative_path),
                                            field("size", &T::size),
                                            field("sha256", &T::sha256),
                                            field("sourceId", &T::source_id),
                                            field("projectId", &T::project_id),
                                            field("versionId", &T::version_id),
                                            field("version", &T::version),
                                            field("createdAt", &T::created_at),
                                            field("integrityVerified", &T::integrity_verified),
                                            field("projectPage", &T::project_page),
                                            field("authorHint", &T::author_hint)};
};
