// The JSON forms of the read records: compact writers for the results, strict readers for the
// argument objects (keys the records do not declare are ignored). Pure.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "files/file_reads/read_records.hpp"

namespace vlm::file_reads {

// A text page: {"lines","truncated"} and, when paging is shown, "byte_offset",
// "end_byte_offset", "next_byte_offset" (null unless truncated), "starts_mid_line",
// "ends_mid_line". A directory: {"kind":"directory","path","entries","truncated"} and
// "next_offset" only when truncated.
std::string write_agent_path_read(const AgentPathRead& read);
// {"path","entries","truncated"} and "next_offset" only when truncated.
std::string write_agent_directory_page(const AgentDirectoryPage& page);
// {"lines","truncated"}: the reply of read_file.
std::string write_text_file_lines(const TextFileLines& lines);
// A list of {"name","path","is_dir","size","modified"}: the reply of read_dir.
std::string write_directory_entries(const std::vector<DirectoryEntryInfo>& entries);
// {"path","entries","total"} and "next_offset" only when entries follow: the reply of read_dir_page.
std::string write_directory_entries_page(const DirectoryEntriesPage& page);

// The argument objects; a failed read is the Json error with the reader's text.
Result<AgentPathRequest> agent_path_request_from_value(const nlohmann::json& value);
Result<AgentDirectoryRequest> agent_directory_request_from_value(const nlohmann::json& value);
Result<ReadPathArgs> read_path_args_from_value(const nlohmann::json& value);

}  // namespace vlm::file_reads
