// The error of reading a JSON text or value into a record.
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
