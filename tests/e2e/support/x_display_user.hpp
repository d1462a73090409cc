// A person at the test's X display: real pointer clicks and key presses through the XTEST
// extension, which reach the window as the X server's own input events (the driver's simulated
// input does not open native menus), and a look at the top-level windows the display shows.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vlm::e2e {

// A mapped top-level window: its title, its window type ("_NET_WM_WINDOW_TYPE_DIALOG",
// "_NET_WM_WINDOW_TYPE_POPUP_MENU"; empty when it names none) and whether it stands over another
// window.
struct TopLevel {
  unsigned long id = 0;
  std::string title;
  std::string type;
  bool transient = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class XDisplayUser {
 public:
  explicit XDisplayUser(const std::string& display);
  ~XDisplayUser();
  XDisplayUser(const XDisplayUser&) = delete;
  XDisplayUser& operator=(const XDisplayUser&) = delete;

  bool connected() const;
  // Moves the pointer to (x, y) on the screen and presses and releases the right button there.
  void right_click(int x, int y);
  // The same with the left button.
  void left_click(int x, int y);
  // Asks `window` to close, as a window manager does when its close button is clicked.
  void close(const TopLevel& window);
  // Presses and releases Escape.
  void press_escape();
  // Moves the pointer into `window`, which then takes the keys, and presses and releases Return
  // or Escape there.
  void press_return_in(const TopLevel& window);
  void press_escape_in(const TopLevel& window);
  // The top-level windows the display shows now.
  std::vector<TopLevel> shown_windows();
  // True once `window` shows more than one colour: its program has drawn it.
  bool drawn(const TopLevel& window);

 private:
  void click(int x, int y, unsigned button);
  void press_key(unsigned long keysym);
  void point_into(const TopLevel& window);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlm::e2e
