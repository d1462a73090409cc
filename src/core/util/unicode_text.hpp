// Character-level helpers over UTF-8 texts that come from users and models: Unicode White_Space
// trimming and splitting into words, full lower case (ICU, language-neutral), counting scalar
// values, and control characters (the checks built on them are in core/util/text_checks.hpp). Total on
// any bytes: an ill-formed byte counts as one character of its own value (the lower-case mapping
// turns it into U+FFFD). Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::util {

// Decodes the character starting at `pos`; `length` receives its byte count (at least 1).
char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// U+0000..U+001F and U+007F..U+009F.
bool is_control_character(char32_t c);
// The Unicode Alphabetic property (letters, and CJK ideographs among them).
bool is_alphabetic(char32_t c);
// A numeric character: general category Nd, Nl or No.
bool is_numeric(char32_t c);

// The text without White_Space at either end.
std::string_view trim_white_space(std::string_view text);
// The pieces between runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);
// The full Unicode lower-case mapping, language-neutral: multi-character mappings included and a
// capital sigma at the end of a word becomes final sigma. No normalisation or other folding.
std::string lower_case_full(std::string_view text);
// The White_Space-separated words, each lower-cased in full, joined by one space: the key under
// which names that differ only in letter case or spacing meet.
std::string lower_case_words(std::string_view text);
// The maximal runs of alphabetic or numeric characters; everything else separates them.
std::vector<std::string_view> alphanumeric_words(std::string_view text);

// Number of characters (Unicode scalar values).
std::size_t character_count(std::string_view text);
// The first `count` characters.
std::string_view first_characters(std::string_view text, std::size_t count);

}  // namespace vlm::util
