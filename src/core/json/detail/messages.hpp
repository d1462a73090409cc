// Internal to the json module (included by its .cpp files only): the reader's error texts.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/json/detail/source.hpp"
#include "core/json/read_error.hpp"

namespace vlm::json::detail {

// Syntax errors, word for word as the deserializer we match writes them.
namespace msg {
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace msg

// Expected-type texts of the visitors.
namespace expecting {
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kMap = kExpectingMap;
inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kMapWithSingleKey = "map with a single key";
}  // namespace expecting

// Descriptions of an unexpected value.
namespace unexpected {
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
}  // namespace unexpected

// The error `message` placed at byte `index` of `text`.
ReadError error_at(std::string_view text, std::size_t index, std::string_view message);

ReadError invalid_type(std::string_view unexpected, std::string_view expected);
ReadError invalid_value(std::string_view unexpected, std::string_view expected);
ReadError invalid_length(std::size_t len, std::string_view expected);

std::string unexpected_bool(bool value);
std::string unexpected_number(const Number& n);
std::string unexpected_string(std::string_view value);

// The text in double quotes as Rust's Debug form writes it: \" \\ \n \r \t \0 by name, other
// unprintable or combining characters as \u{hex}.
std::string debug_string(std::string_view value);

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Whether bytes form valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace vlm::json::detail
