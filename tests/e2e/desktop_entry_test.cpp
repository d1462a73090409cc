// The installed desktop entry and the window it starts: the desktop matches the two by the
// entry's StartupWMClass and the window's class.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"

// Last: Xlib's macros (Bool, None, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vlm::e2e {
namespace {

std::string entry_value(const std::string& key) {
  std::ifstream in(VLM_DESKTOP_ENTRY_PATH);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

// The classes of the display's mapped top-level windows that are at least as large as the
// program's smallest window.
std::vector<std::string> large_window_classes(const std::string& display_name) {
  std::vector<std::string> classes;
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return classes;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      XClassHint hint{};
      if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable ||
          attributes.width < 1024 || XGetClassHint(display, children[i], &hint) == 0) {
        continue;
      }
      classes.emplace_back(hint.res_class != nullptr ? hint.res_class : "");
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return classes;
}

TEST(DesktopEntry, NamesTheClassOfTheProgramsWindow) {
  const std::string wm_class = entry_value("StartupWMClass");
  ASSERT_FALSE(wm_class.empty());
  DesktopSession session;
  EXPECT_EQ(large_window_classes(session.display()), std::vector<std::string>{wm_class});
}

}  // namespace
}  // namespace vlm::e2e
