// UTF-8 validity of byte texts (paths, secrets, names read from disk). Pure.
#pragma once

#include <string>
#include <string_view>

namespace vlm::util {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Bytes shown as text: invalid UTF-8 replaced by U+FFFD (one per maximal invalid part).
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace vlm::util
