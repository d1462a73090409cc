/*
 * Turns the read records into JSON text and request values into records, through one Record
 * specialization for each type, whose field table names the keys. Most write functions pass their
 * record straight to json::write; an agent's read is first copied into the struct that fits its
 * form, since that depends on what was read and on paging_shown. Requests go through from_value,
 * which turns a reading error into an AppError. The specializations must stand before the
 * functions that use them.
 */
#include "files/file_reads/read_records_json.hpp"

#include <nlohmann/json.hpp>

#include "core/json/describe.hpp"
#include "core/json/record.hpp"

namespace vlm::file_reads {
namespace {

// The full text page: the five paging keys follow "truncated".
struct TextPageWire {
  // These are the members of TextPage without paging_shown, which only chooses the form and is not
  // written itself.
  std::vector<TextLine> lines;
  bool truncated = false;
  std::uint64_t byte_offset = 0;
  std::uint64_t end_byte_offset = 0;
  std::optional<std::uint64_t> next_byte_offset;
  bool starts_mid_line = false;
  bool ends_mid_line = false;
};

// The directory form of the agent's read, "kind" first.
struct DirectoryReadWire {
  // write_agent_path_read leaves this default alone, so it marks each directory reply; neither
  // text form has such a key.
  std::string kind = "directory";
  std::string path;
  std::vector<AgentDirectoryEntry> entries;
  bool truncated = false;
  std::optional<std::uint64_t> next_offset;
};

}  // namespace
}  // namespace vlm::file_reads

namespace vlm::json {

using namespace vlm::file_reads;

// A specialization must be declared in a namespace that encloses its template, hence the switch to
// vlm::json. The wire structs, though in an unnamed namespace, are found here through the using
// directive.
template <>
struct Record<TextLine> {
  static constexpr std::string_view name = "TextLine";
  static constexpr auto fields = std::tuple{field("line", &TextLine::line), field("text", &TextLine::text)};
};

template <>
struct Record<TextFileLines> {
  static constexpr std::string_view name = "TextFileLines";
  static constexpr auto fields = std::tuple{field("lines", &TextFileLines::lines),
                                            field("truncated", &TextFileLines::truncated)};
};

template <>
struct Record<TextPageWire> {
  using T = TextPageWire;
  static constexpr std::string_view name = "AgentTextPage";
  // next_byte_offset is not marked omit_if_none, unlike next_offset in the directory records
  // below.
  static constexpr auto fields = std::tuple{field("lines", &T::lines),
                                            field("truncated", &T::truncated),
                                            field("byte_offset", &T::byte_offset),
                                            field("end_byte_offset", &T::end_byte_offset),
                                            field("next_byte_offset", &T::next_byte_offset),
                                            field("starts_mid_line", &T::starts_mid_line),
                                            field("ends_mid_line", &T::ends_mid_line)};
};

template <>
struct Record<AgentDirectoryEntry> {
  using T = AgentDirectoryEntry;
  static constexpr std::string_view name = "AgentDirectoryEntry";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("path", &T::path), field("is_dir", &T::is_dir)};
};

template <>
struct Record<DirectoryEntryInfo> {
  using T = DirectoryEntryInfo;
  static constexpr std::string_view name = "DirectoryEntryInfo";
  // refusal is left out when there is none, so an ordinary entry has five keys.
  static constexpr auto fields = std::tuple{field("name", &T::name),         field("path", &T::path),
                                            field("is_dir", &T::is_dir),     field("size", &T::size),
                                            field("modified", &T::modified), field("refusal", &T::refusal).omit_if_none()};
};

// The type is an alias of DirectoryPage<DirectoryEntryInfo>, so this covers that instance alone.
// The agent's listing, the same template with another entry type, is written through
// DirectoryReadWire instead.
template <>
struct Record<AgentDirectoryPage> {
  using T = AgentDirectoryPage;
  static constexpr std::string_view name = "AgentDirectoryPage";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("entries", &T::entries),
                                            field("truncated", &T::truncated),
                                            field("next_offset", &T::next_offset).omit_if_none()};
};

template <>
struct Record<DirectoryEntriesPage> {
  using T = DirectoryEntriesPage;
  static constexpr std::string_view name = "DirectoryEntriesPage";
  // There is no "truncated" key: a missing next_offset marks the last page. For the first 2000 of
  // 4500 entries, total is 4500 and next_offset 2000.
  static constexpr auto fields = std::tuple{field("path", &T::path), field("entries", &T::entries),
                                            field("total", &T::total), field("next_offset", &T::next_offset).omit_if_none()};
};

template <>
struct Record<DirectoryReadWire> {
  using T = DirectoryReadWire;
  static constexpr std::string_view name = "AgentDirectoryRead";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("path", &T::path), field("entries", &T::entries),
                                            field("truncated", &T::truncated),
                                            field("next_offset", &T::next_offset).omit_if_none()};
};

template <>
struct Record<AgentPathRequest> {
  using T = AgentPathRequest;
  static constexpr std::string_view name = "AgentPathRequest";
  // Text and directory keys are read side by side, because the request alone does not tell whether
  // the path is a file or a directory.
  static constexpr auto fields = std::tuple{
      field("path", &T::path),           field("start_line", &T::start_line), field("byte_offset", &T::byte_offset),
      field("max_lines", &T::max_lines), field("max_bytes", &T::max_bytes),   field("offset", &T::offset),
      field("limit", &T::limit)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct Record<AgentDirectoryRequest> {
  using T = AgentDirectoryRequest;
  static constexpr std::string_view name = "AgentDirectoryRequest";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("offset", &T::offset), field("limit", &T::limit)};
  // A text key such as "max_lines" has no field here, so it is passed over and does not fail the
  // request.
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct Record<ReadPathArgs> {
  static constexpr std::string_view name = "ReadPathArgs";
  static constexpr auto fields = std::tuple{field("path", &ReadPathArgs::path)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

}  // namespace vlm::json

namespace vlm::file_reads {

namespace {

// The field tables set no ranges, so values are judged later: a directory limit of 0 is refused by
// read_page, not here.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  auto read = json::from_value<T>(value);
  if (!read) return fail(AppError::json(read.error().display()));
  return std::move(*read);
}

}  // namespace

std::string write_agent_path_read(const AgentPathRead& read) {
  // get_if gives null for the other alternative, and with just two of them the rest must be a
  // listing. A third alternative would make the std::get below throw.
  if (const auto* page = std::get_if<TextPage>(&read)) {
    // A complete page asked for without text keys takes the same two-key shape as the reply of
    // read_file.
    if (!page->paging_shown) return json::write(TextFileLines{page->lines, page->truncated});
    // The values are matched to members by position. Both offsets share a type, as do both
    // mid-line flags, so a swapped pair would still compile; keep this order equal to that of
    // TextPageWire.
    return json::write(TextPageWire{page->lines, page->truncated, page->byte_offset, page->end_byte_offset,
                                    page->next_byte_offset, page->starts_mid_line, page->ends_mid_line});
  }
  const auto& listing = std::get<AgentDirectoryListing>(read);
  // Filled by member name, not by position, so that kind, the first member, keeps its default.
  DirectoryReadWire wire;
  wire.path = listing.path;
  wire.entries = listing.entries;
  wire.truncated = listing.truncated;
  wire.next_offset = listing.next_offset;
  return json::write(wire);
}

std::string write_agent_directory_page(const AgentDirectoryPage& page) { return json::write(page); }

std::string write_text_file_lines(const TextFileLines& lines) { return json::write(lines); }

std::string write_directory_entries(const std::vector<DirectoryEntryInfo>& entries) { return json::write(entries); }

std::string write_directory_entries_page(const DirectoryEntriesPage& page) { return json::write(page); }

Result<AgentPathRequest> agent_path_request_from_value(const nlohmann::json& value) {
  return from_value<AgentPathRequest>(value);
}

Result<AgentDirectoryRequest> agent_directory_request_from_value(const nlohmann::json& value) {
  return from_value<AgentDirectoryRequest>(value);
}

Result<ReadPathArgs> read_path_args_from_value(const nlohmann::json& value) { return from_value<ReadPathArgs>(value); }

}  // namespace vlm::file_reads
