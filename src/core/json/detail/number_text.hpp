// Internal to the json module: the shortest round-trip text of a double, in the layout the
// deserializer we match uses both in its output and in its error texts.
#pragma once

#include <cstddef>
#include <string>

namespace vlm::json::detail {

// Long enough for "-0.0000" followed by 17 digits, the longest form.
inline constexpr std::size_t kFloatTextCapacity = 32;

// Writes the text of a finite value into `buffer` and returns its length. Integral values keep a
// ".0" ("100.0"); the exponent form is used from 1e16 upwards and below 1e-5 ("1e16", "1.5e-7").
std::size_t format_f64(double value, char* buffer);
// As above for any value; NaN and the infinities read "NaN", "inf" and "-inf".
std::string f64_text(double value);

}  // namespace vlm::json::detail
