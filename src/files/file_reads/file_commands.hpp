// The bodies of the desktop commands read_file, read_dir and read_dir_page: their argument record in, their
// reply as JSON text out, or the application error (which the dispatcher turns into the error
// object). Blocking; run them on the worker pool. Touches the disk through the safe file layer.
#pragma once

#include <stop_token>
#include <string>

#include "core/error/app_error.hpp"
#include "files/file_reads/read_records.hpp"
#include "files/file_reads/readable_reads.hpp"

namespace vlm::file_reads {

// {"lines":[{"line":1,"text":...},...],"truncated":false}
Result<std::string> read_file_command(const ReadablePathResolver& resolve, const ReadPathArgs& args);
// [{"name","path","is_dir","size","modified"},...]
Result<std::string> read_dir_command(const ReadablePathResolver& resolve, const ReadPathArgs& args);
// {"path","entries":[...],"total":N,"next_offset":M}: one page of the whole folder, folders first.
Result<std::string> read_dir_page_command(const ReadablePathResolver& resolve, const ReadDirPageArgs& args,
                                          std::stop_token stop);

}  // namespace vlm::file_reads
