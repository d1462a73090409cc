// The web-view application shell on GTK 3 and WebKitGTK: an application built from a Context,
// its windows, the command channel from the page (JSON arguments or raw bytes with headers, JSON
// or error replies), events from the back end into the page, plug-ins, managed state and the
// event loop. Every GTK call happens on the main thread; `run_on_main`, `emit` and `Responder`
// may be used from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "shell/acl.hpp"
#include "shell/config.hpp"
#include "shell/managed_state.hpp"

namespace vlm::shell {

class App;
class Window;

struct CommandRequest {
  std::string command;
  std::string args_json = "{}";  // the JSON arguments; "{}" for a raw request
  bool raw = false;              // the page sent bytes: `body` holds them
  std::string body;
  std::map<std::string, std::string> headers;
  std::string window_label;
  std::string webview_label;
  std::vector<CommandGrant> grants;  // for plug-in commands: the grants that admitted the call
};

namespace detail {
struct ReplySlot;
}

// Answers one command once; later answers are ignored. Usable from any thread.
class Responder {
 public:
  explicit Responder(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  void resolve(std::string json_value) const;
  void reject(std::string json_error) const;
  // Rejects with a plain string (the text is JSON-encoded here).
  void reject_text(std::string_view text) const;

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized };

struct WindowEvent {
  WindowEventKind kind;
  int width = 0;
  int height = 0;
};

enum class RunEventKind { Ready, ExitRequested, Exit, Window };

struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;  // ExitRequested: absent when the last window closed
  std::string window_label;      // Window
  WindowEvent window_event{WindowEventKind::Resized};
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Brings the window to the foreground with the input focus, only when it is visible, not
  // minimised and not already focused.
  virtual void set_focus() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void start_dragging() = 0;
  virtual void close() = 0;
  virtual Size inner_size() const = 0;
  virtual Size outer_size() const = 0;
  virtual Size inner_position() const = 0;
  virtual Size outer_position() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_resizable() const = 0;
  virtual bool is_decorated() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::string title() const = 0;
  // Runs a script in the window's page.
  virtual void evaluate_script(const std::string& script) = 0;
  // The GtkWindow*, for plug-ins that parent dialogs to it.
  virtual void* native_window() const = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // A script injected into every page before the page's own scripts.
  virtual std::string page_script() const { return {}; }
  // Runs while the application is built, in registration order.
  virtual Status init(App& /*app*/) { return {}; }
  // Handles "plugin:<name>|<command>"; false when the plug-in has no such command.
  virtual bool handle(App& app, const CommandRequest& request, const Responder& reply) = 0;
  // Runs once after the exit event, before the process ends.
  virtual void shutdown(App& /*app*/) {}
};

using CommandHandler = std::function<void(App&, CommandRequest, Responder)>;
using SetupHook = std::function<Status(App&)>;
using WindowEventListener = std::function<void(App&, Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// The exit code of a restart request.
inline constexpr int kRestartExitCode = 0x7FFFFFFF;

#ifdef VLM_TEST_BUILD
// Test builds only: with `relaunch` false, a restart request ends the program with the restart
// code and starts no new instance, so that a test's own driver can start it again.
void set_restart_relaunches(bool relaunch);
#endif

// Ends the process once its application is gone (run returned, the App destroyed): after a
// restart request the program is started anew (and the code becomes 0), the single-instance
// socket is removed, and the process exits with `code`. The single-instance lock goes with the
// process itself, so a later launch never runs as the instance beside this one.
[[noreturn]] void end_process(int code);

class App {
 public:
  virtual ~App() = default;
  ManagedState& state() { return *state_; }
  template <typename T>
  T* try_state() const {
    return state_->try_get<T>();
  }
  virtual const Context& context() const = 0;
  virtual Window* get_window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  // Queues `fn` onto the main loop; from the main thread it still runs later, never inline.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Sends an event to every page that listens to it (or to one window's page).
  virtual void emit(std::string event, std::string payload_json) = 0;
  virtual void emit_to(std::string window_label, std::string event, std::string payload_json) = 0;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  // The fixed application-data folder ($XDG_DATA_HOME/<identifier>) and the resource folder.
  virtual std::filesystem::path app_data_dir() const = 0;
  virtual std::filesystem::path resource_dir() const = 0;
  // Runs the event loop until the application exits; returns the exit code. A termination signal
  // (SIGTERM, SIGINT, SIGHUP) ends it as closing the last window does.
  virtual int run(RunEventHandler handler) = 0;

 protected:
  explicit App(std::unique_ptr<ManagedState> state) : state_(std::move(state)) {}
  std::unique_ptr<ManagedState> state_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // A second value of the same type is a fault of assembly that fails `build`.
  template <typename T>
  Builder& manage(T value) {
    if (!state_->manage(std::move(value))) duplicate_state_ = true;
    return *this;
  }
  Builder& on_window_event(WindowEventListener listener);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  // Test builds: lets a WebDriver session drive the window "main".
  Builder& allow_automation(bool allowed);

  // Initialises GTK and every plug-in in registration order. A plug-in may end the process here
  // (a second launch). Fails on faults of assembly or when no display can be opened.
  Result<std::unique_ptr<App>> build(Context context);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<ManagedState> state_;
  bool duplicate_state_ = false;
};

}  // namespace vlm::shell
