// The bodies of the desktop commands read_file and read_dir: their argument record in, their
// reply as JSON text out, or the application error (which the dispatcher turns into the error
// object). Blocking; run them on the worker pool. Touches the disk through the safe file layer.
#pragma once

#include <string>

#include "core/error/app_error.hpp"
#include "files/file_reads/read_records.hpp"
#include "files/file_reads/readable_reads.hpp"

namespace vlm::file_reads {

// {"lines":[{"line":1,"text":...},...],"truncated":false}
Result<std::string> read_file_command(const ReadablePathResolver& resolve, const ReadPathArgs& args);
// [{"name","path","is_dir","size","modified"},...]
Result<std::string> read_dir_command(const ReadablePathResolver& resolve, const ReadPathArgs& args);

}  // namespace vlm::file_reads
