// The system's light or dark preference for the web view. WebKitGTK answers the page's
// prefers-color-scheme from GTK's gtk-application-prefer-dark-theme setting, which desktops that
// speak the settings portal do not set; so the portal's answer is copied into it before the
// first window opens.
#pragma once

#include <cstdint>
#include <optional>

namespace vlm::shell {

// The portal's org.freedesktop.appearance color-scheme value: 1 prefers dark, 2 prefers light,
// 0 (no preference) and unknown values leave GTK's own setting alone.
std::optional<bool> prefer_dark_from_color_scheme(std::uint32_t value);

// Reads the settings portal on the session bus (without starting it) and, when it answers with
// a preference, sets gtk-application-prefer-dark-theme. GTK main thread only.
void follow_portal_color_scheme();

}  // namespace vlm::shell
