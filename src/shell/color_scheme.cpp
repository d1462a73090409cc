/*
 * Asks the desktop's settings portal for its colour scheme and copies a clear preference into
 * GTK's settings. The call blocks the calling thread until the reply or the timeout. Every step
 * that yields nothing returns early and leaves GTK's setting as it was.
 */
#include "shell/color_scheme.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace vlm::shell {

namespace {

constexpr std::uint32_t kPrefersDark = 1;
constexpr std::uint32_t kPrefersLight = 2;
// A missing or slow portal must not hold the window back noticeably.
constexpr int kPortalTimeoutMs = 500;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

// The uint32 inside the reply's (v) tuple; some portal versions wrap it in a second variant.
std::optional<std::uint32_t> reply_value(GVariant* reply) {
  std::unique_ptr<GVariant, VariantUnref> value(g_variant_get_child_value(reply, 0));
  // g_variant_get_variant returns a new reference, taken before `reset` releases the outer
  // variant, so the inner value outlives its wrapper. The loop peels any depth of wrapping.
  while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT)) {
    value.reset(g_variant_get_variant(value.get()));
  }
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(value.get());
}

}  // namespace

// Three outcomes: an absent value means "change nothing" and must not be read as false, which
// would force the light theme.
std::optional<bool> prefer_dark_from_color_scheme(std::uint32_t value) {
  if (value == kPrefersDark) return true;
  if (value == kPrefersLight) return false;
  return std::nullopt;
}

void follow_portal_color_scheme() {
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return;
  // The call takes over the floating argument tuple, so it needs no release here. GLib fails the
  // call when the reply is not of type "(v)", so reply_value can rely on a first child.
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "ReadOne", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, nullptr));
  if (!reply) return;
  const auto scheme = reply_value(reply.get());
  if (!scheme) return;
  const auto dark = prefer_dark_from_color_scheme(*scheme);
  if (!dark) return;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
  }
}

}  // namespace vlm::shell
