/*
 * Acts on an X display as a person at the mouse and keyboard would, and reads which windows stand
 * on it. Input goes through the XTest extension, so programs receive it as if from real devices.
 * shown_windows supplies the TopLevel records that close, drawn and the key presses aimed at a
 * window take; they are snapshots, and a window may have moved or gone since. Check connected()
 * first, for the other methods use the display without testing it.
 */
#include "x_display_user.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vlm::e2e {

namespace {

constexpr unsigned kLeftButton = 1;
constexpr unsigned kRightButton = 3;

// A property of `window` as text, or empty when it has none.
std::string text_property(Display* d, ::Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // The length counts units of four bytes, so at most 4096 bytes of text are read.
  if (XGetWindowProperty(d, window, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return text;
}

std::string window_type(Display* d, ::Window window) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), 0, 1, False, XA_ATOM, &actual, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands over items of format 32 as longs, whatever their size on the wire, so reading the
    // data as Atom is right on 64-bit systems too.
    if (count > 0 && format == 32) {
      if (char* atom_name = XGetAtomName(d, reinterpret_cast<Atom*>(data)[0])) {
        name = atom_name;
        XFree(atom_name);
      }
    }
    XFree(data);
  }
  return name;
}

}  // namespace

struct XDisplayUser::Impl {
  Display* display = nullptr;
};

// The error handler belongs to the whole process, so it also covers other Xlib connections and
// outlives this object.
XDisplayUser::XDisplayUser(const std::string& display) : impl_(std::make_unique<Impl>()) {
  // A window may go between listing it and reading it (a menu closing); the reads of a gone
  // window then come back empty instead of ending the test process, Xlib's default.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  impl_->display = XOpenDisplay(display.c_str());
}

XDisplayUser::~XDisplayUser() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

bool XDisplayUser::connected() const {
  int event = 0, error = 0, major = 0, minor = 0;
  // A display that failed to open is null and must be ruled out before the extension is asked for.
  return impl_->display != nullptr && XTestQueryExtension(impl_->display, &event, &error, &major, &minor);
}

void XDisplayUser::click(int x, int y, unsigned button) {
  Display* d = impl_->display;
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  // Waits until the server has handled the click, not until the program has answered it; callers
  // still have to poll for the effect.
  XSync(d, False);
}

void XDisplayUser::right_click(int x, int y) { click(x, y, kRightButton); }

void XDisplayUser::left_click(int x, int y) { click(x, y, kLeftButton); }

// Sends the message a window manager sends for its close button, so the program closes the window
// itself and may ask or refuse first.
void XDisplayUser::close(const TopLevel& window) {
  Display* d = impl_->display;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window.id;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window.id, False, NoEventMask, &event);
  XSync(d, False);
}

void XDisplayUser::press_escape() { press_key(XK_Escape); }

// The pointer goes to the middle: a window at x 100 and 300 wide gets 250. Nothing is flushed
// here; press_key sends its keys on the same connection and syncs, so the move arrives before
// them.
void XDisplayUser::point_into(const TopLevel& window) {
  // Without a window manager the keys go to the window under the pointer.
  XTestFakeMotionEvent(impl_->display, DefaultScreen(impl_->display), window.x + window.width / 2,
                       window.y + window.height / 2, CurrentTime);
}

void XDisplayUser::press_return_in(const TopLevel& window) {
  point_into(window);
  press_key(XK_Return);
}

void XDisplayUser::press_escape_in(const TopLevel& window) {
  point_into(window);
  press_key(XK_Escape);
}

void XDisplayUser::press_key(unsigned long keysym) {
  Display* d = impl_->display;
  const KeyCode key = XKeysymToKeycode(d, keysym);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  XSync(d, False);
}

// Counts a window as drawn once any pixel differs from the top left one, so a window still filled
// with a single colour is not drawn yet. The scan stops at the first difference.
bool XDisplayUser::drawn(const TopLevel& window) {
  if (window.width <= 0 || window.height <= 0) return false;
  XImage* image = XGetImage(impl_->display, window.id, 0, 0, static_cast<unsigned>(window.width),
                            static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  // The server refuses the image when the window has gone or is no longer viewable, which counts
  // as not drawn.
  if (image == nullptr) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool more = false;
  for (int y = 0; y < window.height && !more; ++y) {
    for (int x = 0; x < window.width && !more; ++x) more = XGetPixel(image, x, y) != first;
  }
  XDestroyImage(image);
  return more;
}

// Lists the root's direct children in the server's stacking order, so the topmost window comes
// last. Their positions are relative to the root, and so fit click and point_into as they are.
std::vector<TopLevel> XDisplayUser::shown_windows() {
  Display* d = impl_->display;
  std::vector<TopLevel> shown;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return shown;
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    // Unmapped windows are left out, and so is one that went after the tree was read.
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    ::Window over = 0;
    shown.push_back({children[i], text_property(d, children[i], net_wm_name, utf8), window_type(d, children[i]),
                     XGetTransientForHint(d, children[i], &over) != 0 && over != 0, attributes.x, attributes.y,
                     attributes.width, attributes.height});
  }
  if (children) XFree(children);
  return shown;
}

}  // namespace vlm::e2e
