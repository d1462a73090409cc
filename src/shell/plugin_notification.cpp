#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "shell/plugins.hpp"

namespace vlm::shell {

extern const std::string_view kNotificationScript;

namespace {

constexpr int kNotificationTimeoutMs = -1;  // the notification server's default

class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(std::string script) : script_(std::move(script)) {}
  std::string_view name() const override { return "notification"; }
  std::string page_script() const override { return script_; }

  bool handle(App& app, const CommandRequest& request, const Responder& reply) override {
    const std::string command = request.command.substr(request.command.find('|') + 1);
    if (command == "request_permission") return reply.resolve("\"granted\""), true;
    if (command == "is_permission_granted") return reply.resolve("true"), true;
    if (command != "notify") return false;
    const auto args = nlohmann::json::parse(request.args_json, nullptr, false);
    const auto options = args.is_object() ? args.value("options", nlohmann::json::object()) : nlohmann::json::object();
    const std::string title = options.value("title", "");
    const std::string body = options.value("body", "");
    send(app.context().config.product_name, title, body);
    reply.resolve("null");
    return true;
  }

 private:
  // The freedesktop notification service; without a session bus the notification is dropped.
  static void send(const std::string& app_name, const std::string& title, const std::string& body) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(),
                                         &actions, &hints, kNotificationTimeoutMs),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }

  std::string script_;
};

}  // namespace

std::string_view notification_page_script_template() { return kNotificationScript; }

Result<std::unique_ptr<Plugin>> notification_plugin(std::string page_script) {
  if (page_script.find(kWindowsSwitchPlaceholder) != std::string::npos) {
    return fail(AppError::invalid("the notification page script still holds its placeholder"));
  }
  return std::unique_ptr<Plugin>(std::make_unique<NotificationPlugin>(std::move(page_script)));
}

}  // namespace vlm::shell
