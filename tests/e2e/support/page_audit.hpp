// Checks of a page as a user meets it, measured in the real window, every part of it (a line below
// the fold is scrolled into view to be judged, and every scroll is put back after): no text laid
// out one character per line, no label, header or short text (a size, a date) broken over lines, no
// word broken where its line could have broken before it (words as the page's own segmenter finds
// them, in every script), no text squeezed into a column a few letters wide, no text cut across or
// down without an ellipsis and a title that shows it whole, no placeholder cut, nothing running out
// of its card, dialog or sidebar, no floating layer (a notice) past the window's sides, no cards over each other and no line of text under another box, no
// box and not the page scrolling sideways (but a table or code block in a box of its own with a
// scroll bar that shows, no taller than the view it is read in), every control across the window's
// width, every text legible against what is painted behind it (4.5:1; large text and disabled
// controls 3:1), buttons in a header apart from each
// other, and chosen buttons in view and uncovered without any scrolling. Each check reports what it
// found as one entry of a list, empty when the page passes; a fault of the audit's own script is
// reported as one too ("script error"), so it never passes a look unjudged.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "desktop_session.hpp"
#include "page_helpers.hpp"

namespace vlm::e2e {

struct AuditOptions {
  // Selectors of buttons whose centre, as the page lies (nothing scrolled), must be the button
  // itself: in the window's view and under no other box.
  std::vector<std::string> in_view;
  // Selectors of boxes that, with all they hold, must not scroll sideways: beyond the whole page,
  // which is always checked.
  std::vector<std::string> no_sideways_scroll;
  // Real texts of values the page shows (names, paths, titles): each must read as itself, its
  // hidden characters marked (value_reading.hpp).
  std::vector<std::string> values;
  // The values the test gave the page (a name, a file, a label), which it shows as they are in any
  // language: told apart from the page's own words when those are checked for the page's language.
  std::vector<std::string> given_values;
};

// The problems the page has now: [{kind, text, ...}], empty when none. What its values read as is
// judged too (value_reading.hpp).
nlohmann::json audit_page(DesktopSession& session, const AuditOptions& options = {});

// Resizes the window and waits until the page has the new size.
[[nodiscard]] bool set_window_size(DesktopSession& session, int width, int height);

// For 1024x680 and 1440x920 (with the sidebar open: the user's choice is "open"), English and
// Chinese, light and dark: takes the picture
// build/e2e-screenshots/<name>-<locale>-<theme>-<width>x<height>.png and expects the audit to find
// nothing; in English, no word of the page's own in another language either. After each change of language `ready(locale)` must return once the view shows that
// language. False when a step of the tour could not be taken.
[[nodiscard]] bool audit_in_every_look(DesktopSession& session, const std::string& name,
                                       const std::function<bool(const std::string& locale)>& ready,
                                       const AuditOptions& options = {});

}  // namespace vlm::e2e
