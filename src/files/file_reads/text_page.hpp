// Text pages: numbered lines of a text file from a line number or a byte position, within a
// line and a byte limit, with offsets that let the next page continue exactly where this one
// stopped, also inside one long line. Reads an open file; holds no lock.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/file_reads/read_records.hpp"

namespace vlm::file_reads {

// Size of the buffer through which pages skip to their start.
inline constexpr std::size_t kSkipBufferBytes = 8192;

// The position moved back so that it splits neither a UTF-8 character nor a CR LF pair; at or
// past the end it is returned unchanged.
std::size_t snap_text_boundary(std::string_view bytes, std::size_t position);

// The Invalid error "此文件是二进制内容，不能作为文本读取" when the bytes hold a NUL byte.
Status reject_nul_bytes(std::string_view bytes);

// The checks of the text keys before any file is opened: "offset"/"limit" given, a start line
// of 0 or with a byte offset, and the line and byte limits.
Status check_text_page_request(const TextPageRequest& request, bool directory_keys_given);

// One page of the open file `fd`, read from its current position (the file's start). Never holds
// more than max_bytes + 7 bytes of the file. Cancellation is tested before each chunk is used.
Result<TextPage> read_text_page(int fd, const TextPageRequest& request, std::stop_token stop);

// Lines of a text: LF ends a line, a CR right before it is removed, a last line without LF
// counts, nothing after a final LF; invalid UTF-8 replaced; numbered from `first_number`.
std::vector<TextLine> split_text_lines(std::string_view bytes, std::uint64_t first_number, std::size_t max_lines);

}  // namespace vlm::file_reads
