// The records of the paged reads of files and folders (for the agent) and of the plain reads
// behind the desktop commands read_file and read_dir. Plain values; their JSON forms are in
// read_records_json.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vlm::file_reads {

// Limits of one page.
inline constexpr std::uint64_t kMaxPageLines = 2000;
inline constexpr std::uint64_t kMinPageBytes = 4;
inline constexpr std::uint64_t kMaxPageBytes = 262144;
inline constexpr std::uint64_t kMaxPageEntries = 2000;

// One line of a text file: its absolute number (1 for the first) and its content without the
// line end, invalid UTF-8 replaced by U+FFFD.
struct TextLine {
  std::uint64_t line = 0;
  std::string text;

  bool operator==(const TextLine&) const = default;
};

// The four text keys of a request; absent and given are told apart.
struct TextPageRequest {
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> byte_offset;
  std::optional<std::uint64_t> max_lines;
  std::optional<std::uint64_t> max_bytes;
};

// The agent's read of a path: a text page or a directory page, chosen by what the path is.
struct AgentPathRequest {
  std::string path;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> byte_offset;
  std::optional<std::uint64_t> max_lines;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;

  TextPageRequest text_keys() const { return {start_line, byte_offset, max_lines, max_bytes}; }
};

struct AgentDirectoryRequest {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

// A text page. `paging_shown` decides whether the five keys after "truncated" are written: they
// are when a text key was given or the page is truncated.
struct TextPage {
  std::vector<TextLine> lines;
  bool truncated = false;
  std::uint64_t byte_offset = 0;
  std::uint64_t end_byte_offset = 0;
  std::optional<std::uint64_t> next_byte_offset;
  bool starts_mid_line = false;
  bool ends_mid_line = false;
  bool paging_shown = false;

  bool operator==(const TextPage&) const = default;
};

struct AgentDirectoryEntry {
  std::string name;
  std::string path;
  bool is_dir = false;

  bool operator==(const AgentDirectoryEntry&) const = default;
};

struct DirectoryEntryInfo {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified;  // RFC 3339 in UTC with "+00:00", empty when unknown
  // Why the program writes, moves and trashes nothing of this name (paths::windows_name_refusal):
  // the entry is shown, and left as it is.
  std::optional<std::string> refusal;

  bool operator==(const DirectoryEntryInfo&) const = default;
};

// A page of directory entries; `next_offset` is present only when `truncated`.
template <class Entry>
struct DirectoryPage {
  std::string path;
  std::vector<Entry> entries;
  bool truncated = false;
  std::optional<std::uint64_t> next_offset;

  bool operator==(const DirectoryPage&) const = default;
};

// The directory form of the agent's read ("kind": "directory") and the result of read_dir_page.
using AgentDirectoryListing = DirectoryPage<AgentDirectoryEntry>;
using AgentDirectoryPage = DirectoryPage<DirectoryEntryInfo>;

using AgentPathRead = std::variant<TextPage, AgentDirectoryListing>;

// A page of the window's folder listing: `total` counts every entry of the folder, and
// `next_offset` is present when entries follow this page.
struct DirectoryEntriesPage {
  std::string path;
  std::vector<DirectoryEntryInfo> entries;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> next_offset;

  bool operator==(const DirectoryEntriesPage&) const = default;
};

// The result of read_file: the first lines of a text file.
struct TextFileLines {
  std::vector<TextLine> lines;
  bool truncated = false;

  bool operator==(const TextFileLines&) const = default;
};

// The arguments of the desktop commands read_file and read_dir.
struct ReadPathArgs {
  std::string path;
};

// The arguments of the desktop command read_dir_page; the limit defaults to a whole page.
struct ReadDirPageArgs {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t limit = kMaxPageEntries;
};

}  // namespace vlm::file_reads
