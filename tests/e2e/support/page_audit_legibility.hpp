// Checks of the page audit that every text read and every scroll bar used is in sight: each is a
// piece of the audit's script, run inside it with its measures (see page_audit.cpp).
#pragma once

#include <string_view>

namespace vlm::e2e {

// Judges the contrast of every text the audit measured (`texts`), controls and plain text alike,
// against what is painted behind it: 4.5:1, or 3:1 for large text (24 pixels, or 18.66 bold) and
// for the text of a disabled control. Each fault is one "text contrast" problem.
std::string_view text_contrast_check();

// Defines `scrollBarOutOfSight(box)`: whether a box that scrolls sideways is taller than the view
// it is read in (the nearest box around it that scrolls down, else the window), so that its
// sideways scroll bar at its foot and its first lines are never in sight together.
std::string_view scroll_bar_in_sight_check();

}  // namespace vlm::e2e
