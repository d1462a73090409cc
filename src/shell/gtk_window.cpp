/*
 * Builds one GTK top-level window around a web view and answers requests and questions about it.
 * The constructor applies the configuration and connects GTK's signals, which pass closing, focus,
 * size changes and destruction on to the application object. The other methods are thin calls on
 * the window or the view: each checks its pointer first, and without it does nothing or returns a
 * neutral value. Like GTK itself, this belongs on the main thread.
 */
#include "shell/gtk_app.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace vlm::shell {

GtkWindowImpl::GtkWindowImpl(GtkApp& app, const WindowConfig& config, WebKitWebView* view)
    : app_(app), label_(config.label), start_path_(config.url), view_(view) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Asking the X server for its time (set_focus) waits for a property change on the window.
  gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_role(w, config.label.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_keep_above(w, config.always_on_top);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // FALSE lets GTK carry on with its default, destroying the window: this handler reports the
  // close and does not hold it up.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     self->app_.on_window_event(*self, WindowEvent{WindowEventKind::CloseRequested});
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     self->app_.on_window_destroyed(*self);
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     self->app_.on_window_event(*self, WindowEvent{WindowEventKind::Focused});
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     self->app_.on_window_event(*self, WindowEvent{WindowEventKind::Unfocused});
                     return FALSE;
                   }),
                   this);
  // GTK sends this for a move as well, so Resized can arrive with the size unchanged.
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     self->app_.on_window_event(*self, WindowEvent{WindowEventKind::Resized, e->width, e->height});
                     return FALSE;
                   }),
                   this);
}

GtkWindowImpl::~GtkWindowImpl() {
  // This object owns one reference while the mark is set; code that releases it earlier must also
  // null the field, or it would be released twice.
  if (resume_mark_) webkit_user_script_unref(resume_mark_);
  if (window_) {
    // The application is going away; its callbacks must not run for this window any more.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

// Shows the children too, as the constructor adds the view without showing it.
void GtkWindowImpl::show() {
  if (window_) gtk_widget_show_all(window_);
}

void GtkWindowImpl::hide() {
  if (window_) gtk_widget_hide(window_);
}

void GtkWindowImpl::set_focus() {
  // A hidden or minimized window is left as it is, not brought back, and one that already has the
  // focus needs no request.
  if (!window_ || !is_visible() || is_minimized() || is_focused()) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return;
  // The hand-over comes from another process, so there is no user event of ours to cite: ask the
  // X server for its current time, which window managers accept as a fresh request.
  guint32 timestamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(gdk)) timestamp = gdk_x11_get_server_time(gdk);
#endif
  gdk_window_raise(gdk);
  gdk_window_focus(gdk, timestamp);
}

void GtkWindowImpl::minimize() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

// The window manager carries the request out later, so two quick calls can both see the old state
// and ask for the same thing.
void GtkWindowImpl::toggle_maximize() {
  if (!window_) return;
  if (is_maximized()) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

// No press event is at hand, so the drag starts where the pointer is now, in the root coordinates
// GTK expects; 1 is the primary button.
void GtkWindowImpl::start_dragging() {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

// Goes through delete-event, so the application hears CloseRequested just as when the user closes
// the window; destroying the widget directly would skip that.
void GtkWindowImpl::close() {
  if (!window_) return;
  gtk_window_close(GTK_WINDOW(window_));
}

// The view's area in GTK's logical pixels: 800 by 600 at a scale_factor() of 2 covers 1600 by 1200
// device pixels.
Size GtkWindowImpl::inner_size() const {
  if (!view_) return {};
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
  return {a.width, a.height};
}

// Includes the window manager's frame. Before the window is realized there is no frame to measure,
// so the view's size stands in.
Size GtkWindowImpl::outer_size() const {
  if (!window_) return {};
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return {frame.width, frame.height};
}

// Size carries a point here: x in the first field, y in the second, without the frame. Zeros also
// stand for a window not yet realized.
Size GtkWindowImpl::inner_position() const {
  if (!window_) return {};
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return {};
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  return {x, y};
}

Size GtkWindowImpl::outer_position() const {
  if (!window_) return {};
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return {};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return {frame.x, frame.y};
}

// Tells whether the window is shown, not whether it can be seen: a minimized one can still count,
// so set_focus asks is_minimized() as well.
bool GtkWindowImpl::is_visible() const { return window_ && gtk_widget_get_visible(window_); }

bool GtkWindowImpl::is_focused() const { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }

bool GtkWindowImpl::is_minimized() const {
  if (!window_) return false;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool GtkWindowImpl::is_maximized() const { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); }

bool GtkWindowImpl::is_fullscreen() const {
  if (!window_) return false;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

bool GtkWindowImpl::is_resizable() const { return window_ && gtk_window_get_resizable(GTK_WINDOW(window_)); }

bool GtkWindowImpl::is_decorated() const { return window_ && gtk_window_get_decorated(GTK_WINDOW(window_)); }

double GtkWindowImpl::scale_factor() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }

std::string GtkWindowImpl::title() const {
  const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
  return t ? t : "";
}

// Runs asynchronously. With no callback given, the script's result and any error it throws are
// dropped.
void GtkWindowImpl::evaluate_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace vlm::shell
