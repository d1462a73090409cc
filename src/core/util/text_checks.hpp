// Checks of short texts from outside: model ids, display names, adapter and launcher names.
// Pure functions; touch nothing.
#pragma once

#include <string_view>
#include <vector>

namespace vlm::util {

inline constexpr std::size_t kMaxIdentifierBytes = 256;

// True when the UTF-8 text holds a control character (U+0000 to U+001F, U+007F to U+009F).
bool contains_control_character(std::string_view text);

// A model id or display name: 1 to 256 bytes, no leading or trailing Unicode white space, no
// control character.
bool is_valid_identifier_text(std::string_view text);

// True when the text holds at least one character that is not Unicode white space.
bool has_non_white_space(std::string_view text);

// Whether the character is Unicode White_Space.
bool is_white_space_char(char32_t c);

// The characters of the text; an invalid byte stands for itself.
std::vector<char32_t> code_points(std::string_view text);

// True when the text holds at least one Unicode white-space character.
bool contains_white_space(std::string_view text);

}  // namespace vlm::util
