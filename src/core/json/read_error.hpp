// The error of reading a JSON text or value into a record.
//
// The texts are those of the strict deserializer whose behaviour stored records and callers
// rely on, word for word:
//   syntax      "EOF while parsing a value", "expected `,` or `}`", "trailing characters",
//               "recursion limit exceeded", "invalid unicode code point", ...
//   types       "invalid type: integer `5`, expected a string", "invalid type: null, expected
//               a sequence", "invalid value: integer `-1`, expected u32"
//   records     "missing field `x`", "duplicate field `x`", "unknown field `x`, expected one of
//               `a`, `b`, `c`" (`a` or `b` for two keys, `a` for one, "there are no fields"),
//               "invalid length 2, expected struct Marker with 4 elements"
//   enums       "unknown variant `X`, expected one of `a`, `b`, `c`"
// Most errors name the place just after the offending token; an array or object of the wrong
// type is named where it starts; a missing field is named after the record's closing brace.
#pragma once

#include <cstddef>
#include <string>

namespace vlm::json {

// `message` is the reader's text ("missing field `slug`"). Errors found while reading a text carry
// the place where the reader stood: `line` counts from 1, `column` counts bytes since the last line
// feed. Errors found while reading an in-memory value, and a few found after a whole tagged object
// was taken apart, carry no place: `line` is 0.
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "<message> at line L column C", or the bare message when there is no place.
  std::string display() const;

  bool operator==(const ReadError&) const = default;
};

}  // namespace vlm::json
