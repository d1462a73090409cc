/*
 * Gathers the parts of an application through chained calls and turns them into a GtkApp in
 * `build`. Faults met while gathering are only remembered; `build` reports them before it creates
 * anything. It then moves the parts and the managed state out, so one Builder serves for one
 * build.
 */
#include <gtk/gtk.h>

#include <set>

#include "shell/gtk_app.hpp"

namespace vlm::shell {

struct Builder::Parts {
  GtkApp::Parts app;
  std::string fault;  // the first fault of assembly
};

Builder::Builder() : parts_(std::make_unique<Parts>()), state_(std::make_unique<ManagedState>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  for (const auto& existing : parts_->app.plugins) {
    // Only the first fault is kept. The second plug-in is still added to the list, which does no
    // harm because `build` then fails.
    if (existing->name() == plugin->name() && parts_->fault.empty()) {
      parts_->fault = "plugin " + std::string(plugin->name()) + " was registered twice";
    }
  }
  parts_->app.plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::on_window_event(WindowEventListener listener) {
  parts_->app.window_listeners.push_back(std::move(listener));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  // A later call replaces the earlier handler, whereas window listeners add up.
  parts_->app.command_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->app.setup = std::move(hook);
  return *this;
}

Builder& Builder::allow_automation(bool allowed) {
  parts_->app.automation = allowed;
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
  if (!parts_->fault.empty()) return fail(AppError::other(parts_->fault));
  if (duplicate_state_) return fail(AppError::other("state of one type was managed twice"));
  auto app = std::make_unique<GtkApp>(std::move(context), std::move(parts_->app), std::move(state_));
  // Plug-ins first: a second launch hands over and ends here, before any display is opened.
  if (auto status = app->init_plugins(); !status) return fail(status.error());
  // Unlike gtk_init, this variant returns false instead of ending the process, so the caller gets
  // an error.
  if (!gtk_init_check(nullptr, nullptr)) return fail(AppError::other("cannot open the display"));
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace vlm::shell
