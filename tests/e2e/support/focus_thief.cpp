/*
 * Opens a second client connection to the X display and uses it to map a bare window, move the
 * input focus onto it and later ask the server whether the focus is still there.
 */
#include "focus_thief.hpp"

#include <X11/Xlib.h>

namespace vlm::e2e {

struct FocusThief::Impl {
  Display* display = nullptr;
  ::Window window = 0;
};

FocusThief::FocusThief(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display.c_str());
}

FocusThief::~FocusThief() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

bool FocusThief::connected() const { return impl_->display != nullptr; }

void FocusThief::take_focus() {
  Display* d = impl_->display;
  impl_->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(d, impl_->window, StructureNotifyMask);
  XMapWindow(d, impl_->window);
  // The server refuses focus for a window that is not yet viewable (BadMatch), so mapping is
  // awaited first.
  for (XEvent e; XNextEvent(d, &e) == 0 && e.type != MapNotify;) {
  }
  XSetInputFocus(d, impl_->window, RevertToParent, CurrentTime);
  XSync(d, False);
}

bool FocusThief::holds_focus() const {
  ::Window focused = 0;
  int revert = 0;
  XGetInputFocus(impl_->display, &focused, &revert);
  return focused == impl_->window;
}

}  // namespace vlm::e2e
