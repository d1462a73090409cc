// The reader of Steam's text KeyValues format (library lists and app manifests): plain nested
// key/value text only, with every dimension of the input bounded. Include directives and
// platform conditions are refused. Pure: reads text already in memory, keeps no state.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/app_error.hpp"

namespace vlm::games_scan {

struct KeyValuesValue;
// Keys are ASCII-lowercased and unique; iteration is in byte order of the keys.
using KeyValuesObject = std::map<std::string, KeyValuesValue>;

struct KeyValuesValue {
  std::variant<std::string, KeyValuesObject> value;

  const std::string* text() const { return std::get_if<std::string>(&value); }
  const KeyValuesObject* object() const { return std::get_if<KeyValuesObject>(&value); }
  bool operator==(const KeyValuesValue&) const = default;
};

inline constexpr std::size_t kKeyValuesMaxBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kKeyValuesMaxTokens = 65536;
inline constexpr std::size_t kKeyValuesMaxStringBytes = 65536;
inline constexpr std::size_t kKeyValuesMaxDepth = 32;

// The whole text as the top-level object (no enclosing braces). Every failure is Invalid:
// "KeyValues 在字节 <position>: <reason>", positions counted after leading byte-order marks;
// an oversized text or one holding a NUL byte fails without a position.
Result<KeyValuesObject> parse_keyvalues_text(std::string_view text);

// The reader's error for a string token that is not UTF-8 at `position`.
AppError invalid_utf8_error(std::size_t position);

}  // namespace vlm::games_scan
