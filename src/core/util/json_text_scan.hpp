// A light walk over a JSON text that never parses it: the characters outside strings, for the
// cheap size and depth estimates taken before a reply is parsed.
#pragma once

#include <string_view>

namespace vlm::util {

// Hands `visit` every character of `text` that stands outside a JSON string. A string's opening
// quote is handed over; its contents, escapes and closing quote are not.
template <typename Visit>
void for_each_char_outside_strings(std::string_view text, Visit&& visit) {
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    visit(c);
  }
}

}  // namespace vlm::util
