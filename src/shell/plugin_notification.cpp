/*
 * Answers the page's notification commands and passes real notifications to the service on the
 * session bus. The plug-in settles both permission questions itself with a fixed yes and sends
 * only "notify" on to show_notification. That function blocks its calling thread through two bus
 * calls, connecting and then notifying, and both share one cancellable that the program's end
 * triggers. Every failure comes back as an error value, which the plug-in turns into a rejected
 * reply. In test builds a sink set beforehand takes the notification before the bus is touched.
 */
#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <stop_token>
#include <nlohmann/json.hpp>

#include "core/util/program_stop.hpp"
#include "shell/plugins.hpp"

namespace vlm::shell {

// Needs extern here and where it is defined: a const at namespace scope is otherwise private to
// its own source file.
extern const std::string_view kNotificationScript;

namespace {

constexpr int kNotificationTimeoutMs = -1;   // the notification server's default
constexpr int kNotifyCallTimeoutMs = 10000;  // how long the service may take to answer

class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(std::string script) : script_(std::move(script)) {}
  std::string_view name() const override { return "notification"; }
  std::string page_script() const override { return script_; }

  // True means the reply has been settled; false leaves it untouched because the command is not
  // one of this plug-in's.
  bool handle(App& app, const CommandRequest& request, const Responder& reply) override {
    // Keeps what follows the first '|': "x|notify" gives "notify". Without a '|', find returns
    // npos, npos + 1 wraps to 0 and the whole text is the command.
    const std::string command = request.command.substr(request.command.find('|') + 1);
    // resolve takes JSON text, so the inner quotes are needed to make this a JSON string.
    if (command == "request_permission") return reply.resolve("\"granted\""), true;
    if (command == "is_permission_granted") return reply.resolve("true"), true;
    if (command != "notify") return false;
    // With exceptions off, text that is not JSON gives a discarded value; it is no object, so
    // title and body both end up empty.
    const auto args = nlohmann::json::parse(request.args_json, nullptr, false);
    const auto options = args.is_object() ? args.value("options", nlohmann::json::object()) : nlohmann::json::object();
    const std::string title = options.value("title", "");
    const std::string body = options.value("body", "");
    // The page cannot reach this command (its grant is withheld); a failure is the page's to see.
    if (auto shown = show_notification(app.context().config.product_name, title, body); !shown) {
      reply.reject_text(shown.error().display());
      return true;
    }
    reply.resolve("null");
    return true;
  }

 private:
  std::string script_;
};

#ifdef VLM_TEST_BUILD
std::mutex g_sink_mutex;
NotificationSink g_test_sink;
#endif

struct GErrorFree {
  // Needs no null check: unique_ptr does not call its deleter for a null pointer.
  void operator()(GError* error) const { g_error_free(error); }
};

// Cancels the bus calls of one notification at the program's end.
struct CancelAtProgramStop {
  // Borrowed: show_notification owns it and must keep it alive for as long as the callback is
  // registered.
  GCancellable* cancellable;
  void operator()() const noexcept { g_cancellable_cancel(cancellable); }
};

}  // namespace

#ifdef VLM_TEST_BUILD
void set_test_notification_sink(NotificationSink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_test_sink = std::move(sink);
}
#endif

Status show_notification(const std::string& app_name, const std::string& title, const std::string& body) {
#ifdef VLM_TEST_BUILD
  {
    // The sink runs with this lock held, so it must not call set_test_notification_sink itself.
    std::lock_guard lock(g_sink_mutex);
    if (g_test_sink) {
      g_test_sink(title, body);
      return {};
    }
  }
#endif
  // A notification service that does not answer holds no quit: at the program's end the calls are
  // cancelled, and none starts after it.
  std::unique_ptr<GCancellable, decltype(&g_object_unref)> cancellable(g_cancellable_new(), g_object_unref);
  // Must be declared after the cancellable, so that it is destroyed first. Its destructor waits
  // for a callback running on another thread, so the cancel cannot reach a freed object.
  std::stop_callback cancel_at_stop(util::program_stop(), CancelAtProgramStop{cancellable.get()});
  if (util::program_stopping()) return fail(AppError::cancelled());
  const auto cancelled = [&] { return g_cancellable_is_cancelled(cancellable.get()) != FALSE; };
  GError* raw_error = nullptr;
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable.get(), &raw_error), g_object_unref);
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  // Asked before the general failure, since a cancelled call also returns null and would otherwise
  // be reported as a missing bus.
  if (!bus && cancelled()) return fail(AppError::cancelled());
  if (!bus) return fail(AppError::unsupported(std::string("no session bus: ") + (error ? error->message : "")));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // GLib expects the error location to be null when a call starts.
  raw_error = nullptr;
  // g_variant_new consumes both builders and the call takes over the floating arguments, so none
  // of them is freed here. The 0u asks for a new notification instead of replacing one. A reply
  // that is not of type "(u)" also comes back as null with an error.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify",
                                                g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(),
                                                              body.c_str(), &actions, &hints, kNotificationTimeoutMs),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyCallTimeoutMs,
                                                cancellable.get(), &raw_error);
  error.reset(raw_error);
  if (reply == nullptr && cancelled()) return fail(AppError::cancelled());
  if (reply == nullptr) return fail(AppError::other(std::string("notification refused: ") + (error ? error->message : "")));
  g_variant_unref(reply);
  return {};
}

std::string_view notification_page_script_template() { return kNotificationScript; }

Result<std::unique_ptr<Plugin>> notification_plugin(std::string page_script) {
  // One placeholder left anywhere is enough to refuse the script, before a plug-in is made.
  if (page_script.find(kWindowsSwitchPlaceholder) != std::string::npos) {
    return fail(AppError::invalid("the notification page script still holds its placeholder"));
  }
  return std::unique_ptr<Plugin>(std::make_unique<NotificationPlugin>(std::move(page_script)));
}

}  // namespace vlm::shell
