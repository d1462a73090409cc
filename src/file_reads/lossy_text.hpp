// Bytes shown as text: invalid UTF-8 replaced by U+FFFD (one per maximal invalid part). Pure.
#pragma once

#include <string>
#include <string_view>

namespace vlm::file_reads {

std::string utf8_lossy(std::string_view bytes);

}  // namespace vlm::file_reads
