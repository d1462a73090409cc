// What a value reads as on the page, measured in the real window. A name from outside can hold
// characters that change how it reads without being seen (a right-to-left override, an embedding,
// an isolate, a mark, a line break), so the page shows each as a marked stand-in (an element of class
// "value-mark") instead of obeying it. Two checks:
// - no bidirectional control anywhere in the page's text, and no line break in a value's box (a
//   name, a path, a title), is outside a stand-in;
// - each value the caller names by its real text, where the page shows it, reads in visual order as
//   that text: its letters and digits lie left to right as they are written (within each run of them
//   where the value holds right-to-left script), so "photo<U+202E>gpj.exe" can never read
//   "photoexe.jpg".
// Each fault is one entry of the list, {kind, text, ...}, with the hidden characters in the text
// written as <U+XXXX>.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "desktop_session.hpp"

namespace vlm::e2e {

// The problems of the page's values now: empty when none. `values` are real texts the page shows.
nlohmann::json value_reading_problems(DesktopSession& session, const std::vector<std::string>& values);

}  // namespace vlm::e2e
