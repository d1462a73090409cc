// The reads the agent's file tools and the desktop commands make of paths a user points at:
// the paged reads (read_agent_path, read_dir_page) and the plain ones behind read_file and
// read_dir (read_text_file_lines, list_readable_directory). Each first resolves the requested
// path with the caller's resolver and reads only the path it returns. Touches the disk;
// blocking (run on the worker pool); holds no lock.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/file_reads/read_records.hpp"

namespace vlm::file_reads {

// Turns a requested path into the absolute path that may be read (the registered game and user
// roots, the data-root settings, the credential folder refused); its errors are returned
// unchanged by the reads.
using ReadablePathResolver = std::function<Result<std::string>(std::string_view requested)>;

// A text page or a directory page, chosen by what the resolved path is (a directory that is not
// a link gives the directory page).
Result<AgentPathRead> read_agent_path(const ReadablePathResolver& resolve, const AgentPathRequest& request,
                                      std::stop_token stop);
Result<AgentDirectoryPage> read_dir_page(const ReadablePathResolver& resolve, const AgentDirectoryRequest& request,
                                         std::stop_token stop);

// The first 2000 lines of the first 262144 bytes of a text file; truncated when it has more.
Result<TextFileLines> read_text_file_lines(const ReadablePathResolver& resolve, std::string_view path);
// The first 2000 entries of a directory in name byte order; empty for a path that is no
// directory.
Result<std::vector<DirectoryEntryInfo>> list_readable_directory(const ReadablePathResolver& resolve, std::string_view path);

}  // namespace vlm::file_reads
