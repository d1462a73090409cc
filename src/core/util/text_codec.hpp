// Small text decoders shared by the URL checks, the asset server and the readers of names from
// outside. Pure.
#pragma once

#include <string>
#include <string_view>

namespace vlm::util {

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// Replaces every "%XY" with the byte it names; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vlm::util
