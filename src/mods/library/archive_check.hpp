// Proving that the file on disk is the archive an entry records, before anything reads it: the
// one-pass copy-and-verify, the opening of an entry's archive, and the resolution of a path named
// by the agent or install planning back to its entry. Hashing runs without the database lock;
// reads of entries take it briefly. Touches the disk; blocking.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "mods/library/entry.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::mod_library {

inline constexpr std::size_t kArchiveBlockBytes = 131072;
inline constexpr std::string_view kArchiveMismatchText = "归档大小、摘要或文件身份与记录不符";
inline constexpr std::string_view kLinkedArchiveText = "不接受经链接或别名引用的模组库归档";
inline constexpr std::string_view kArchivePathEncodingText = "模组库归档路径编码无效";
inline constexpr std::string_view kNoReadyEntryText = "路径不对应已准备好的模组库归档";
inline constexpr std::string_view kOutsideStorageText = "模组库路径不在活动存储根中";

// What the library needs of the running program: manager.db and the data root.
struct LibraryContext {
  db::ManagerDb db;
  storage_location::ManagedRoots roots;
};

// Receives each verified block of a copy; an error ends the copy.
using BlockWriter = std::function<Status(std::string_view block)>;

// Streams the open regular file at `path` in 128 KiB blocks (at most size + 1 bytes), computing
// SHA-256 and, when `expected_sha512` is given, SHA-512 in the same pass and handing each block to
// `writer`. Size, identity, last-write time and digests must match the entry: else Conflict
// "归档大小、摘要或文件身份与记录不符". Cancelled when `stop` is raised, or the program's end asked
// for, before a block.
Status copy_and_verify_archive(int fd, std::string_view path, const LibraryEntry& entry,
                               const std::optional<std::string>& expected_sha512, const BlockWriter& writer,
                               std::stop_token stop = {});
// Opens the path through the safe file layer and verifies it without a destination.
Status verify_library_archive_file(std::string_view path, const LibraryEntry& entry,
                                   const std::optional<std::string>& expected_sha512, std::stop_token stop = {});

struct OpenedLibraryArchive {
  LibraryEntry entry;
  std::filesystem::path archive;
  std::filesystem::path payload;
};
// The entry's layout, the library root intact, a present payload folder intact, and the archive
// verified (with the entry's SHA-512 when `check_sha512`).
Result<OpenedLibraryArchive> open_library_archive(const LibraryContext& context, const LibraryEntry& entry,
                                                  bool check_sha512);
// The ready entry, belonging to the game (check_entry_belongs_to_game), opened and verified.
Result<OpenedLibraryArchive> read_library_entry_for_game(const LibraryContext& context, std::string_view game_id,
                                                         std::string_view entry_id);

// Finds the library entry whose archive a path names: a path in "Mods" by its stored relative
// path (no link or alias on the way), a path in "downloads" through the download record of that
// path (`artifact_by_path` answers the artifact id recorded for it, or none). Denied otherwise.
// It is called without the database lock held.
using ArtifactByPath = std::function<Result<std::optional<std::string>>(const std::filesystem::path& path)>;
Result<OpenedLibraryArchive> resolve_library_archive_path(const LibraryContext& context, std::string_view game_id,
                                                          const std::filesystem::path& path,
                                                          const ArtifactByPath& artifact_by_path);
// The same with the finished downloads' records as they stand in manager.db.
Result<OpenedLibraryArchive> resolve_library_archive_path(const LibraryContext& context, std::string_view game_id,
                                                          const std::filesystem::path& path);

}  // namespace vlm::mod_library
