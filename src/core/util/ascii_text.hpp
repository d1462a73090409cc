// ASCII letter case for names that follow ASCII rules: file extensions, header names, hex digests,
// URL schemes and hosts, ".env" key files. Only A to Z and a to z change; every other byte, UTF-8
// included, stays as it is. Independent of the C and C++ locales, which GTK sets from the user's
// environment in the desktop window. Pure. Unicode case is in core/util/unicode_text.hpp.
#pragma once

#include <string>
#include <string_view>

namespace vlm::util {

// One byte: A to Z as a to z, anything else as it is. A single function, so it can be passed as a
// projection to the ranges algorithms.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One byte: a to z as A to Z, anything else as it is.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// One byte: A to Z, a to z or 0 to 9. Unlike isalnum, never true for a byte of another script
// in a single-byte locale.
constexpr bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Every byte below 0x80: text whose case maps byte by byte, as the Unicode rules would map it.
bool is_ascii(std::string_view text);

// The letters A to Z as a to z; every other byte as it is.
std::string ascii_lowercase(std::string_view text);

// The letters a to z as A to Z; every other byte as it is.
std::string ascii_uppercase(std::string_view text);

// Same length and the same bytes once A to Z are folded.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// False when `text` is shorter than `prefix`; an empty prefix matches every text.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// False when `text` is shorter than `suffix`; an empty suffix matches every text.
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix);

// True for ".env" and ".env.<anything>", ASCII letters in any case, when the name is valid UTF-8.
// Used to keep key files out of archives, scans and managed folders.
bool is_env_file_name(std::string_view name);

}  // namespace vlm::util
