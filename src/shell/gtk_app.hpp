// The GTK/WebKitGTK implementation of App and Window (private to the shell).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/page_recovery.hpp"

namespace vlm::shell {

class GtkApp;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp& app, const WindowConfig& config, WebKitWebView* view);
  ~GtkWindowImpl() override;

  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void set_focus() override;
  void minimize() override;
  void toggle_maximize() override;
  void start_dragging() override;
  void close() override;
  Size inner_size() const override;
  Size outer_size() const override;
  Size inner_position() const override;
  Size outer_position() const override;
  bool is_visible() const override;
  bool is_focused() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  bool is_fullscreen() const override;
  bool is_resizable() const override;
  bool is_decorated() const override;
  double scale_factor() const override;
  std::string title() const override;
  void evaluate_script(const std::string& script) override;
  void* native_window() const override { return window_; }

  WebKitWebView* view() const { return view_; }
  GtkApp& app() const { return app_; }
  // The front end's path the window opened with.
  const std::string& start_path() const { return start_path_; }
  CrashHistory& crashes() { return crashes_; }
  // The script that tells a page loaded again after its web process ended that it resumes the
  // page before it; held until that page has loaded (gtk_web_view.cpp).
  WebKitUserScript*& resume_mark() { return resume_mark_; }
  GtkWidget* widget() const { return window_; }
  // Called when the window's widget is gone.
  void forget_widget() {
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  GtkApp& app_;
  std::string label_;
  std::string start_path_;
  CrashHistory crashes_;
  WebKitUserScript* resume_mark_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

class GtkApp final : public App {
 public:
  struct Parts {
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<WindowEventListener> window_listeners;
    CommandHandler command_handler;
    SetupHook setup;
    bool automation = false;
  };

  GtkApp(Context context, Parts parts, std::unique_ptr<ManagedState> state);
  ~GtkApp() override;

  const Context& context() const override { return context_; }
  Window* get_window(std::string_view label) override;
  std::vector<Window*> windows() override;
  void run_on_main(std::function<void()> fn) override;
  void emit(std::string event, std::string payload_json) override;
  void emit_to(std::string window_label, std::string event, std::string payload_json) override;
  void exit(int code) override;
  void restart() override;
  std::filesystem::path app_data_dir() const override;
  std::filesystem::path resource_dir() const override;
  int run(RunEventHandler handler) override;

  Status init_plugins();

  // Called by windows and the channel (main thread).
  void on_window_event(GtkWindowImpl& window, const WindowEvent& event);
  void on_window_destroyed(GtkWindowImpl& window);
  void on_command_message(GtkWindowImpl& window, std::string message, Responder responder);
  void on_scheme_request(WebKitURISchemeRequest* request);
  void add_listener(const std::string& window, const std::string& event);
  void remove_listener(const std::string& window, const std::string& event);
  void clear_listeners(const std::string& window);
  WebKitWebView* automation_view();
  // The web process of `window` ended: a crash or a kill loads the page again, until it happens
  // too often (gtk_web_view.cpp).
  void on_web_process_ended(GtkWindowImpl& window, WebKitWebProcessTerminationReason reason);

 private:
  // Fails when the web view's folders are refused or cannot be made.
  Result<WebKitWebContext*> new_web_context();
  Result<GtkWindowImpl*> create_window(const WindowConfig& config);
  // The web view as a desktop window's content, not a browser (gtk_web_view.cpp): only the
  // editing and copy items in its context menu, no downloads, a page that comes back after its
  // web process ended.
  void refuse_downloads();
  void watch_web_view(GtkWindowImpl& window);
  void reload_page(GtkWindowImpl& window);
  void show_page_failure(GtkWindowImpl& window);
  void request_exit(std::optional<int> code);
  void dispatch_event(const std::string& window_filter, const std::string& event, const std::string& payload);
  Plugin* find_plugin(std::string_view name);

  Context context_;
  Parts parts_;
  std::vector<std::unique_ptr<Plugin>> core_plugins_;
  WebKitWebContext* web_context_ = nullptr;
  // Why an earlier build's web view data stays where it was, for the log once it exists.
  std::vector<std::string> web_data_left_behind_;
  std::map<std::string, std::unique_ptr<GtkWindowImpl>, std::less<>> windows_;
  std::map<std::string, std::multiset<std::string>> listeners_;
  RunEventHandler handler_;
  GMainLoop* loop_ = nullptr;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::string page_scripts_;
};

// The built-in facilities (event, window, app, path) as plug-ins.
std::vector<std::unique_ptr<Plugin>> make_core_plugins(GtkApp& app);

}  // namespace vlm::shell
