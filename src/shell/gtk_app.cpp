#include "shell/gtk_app.hpp"

#include <libsoup/soup.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/logging/logging.hpp"
#include "core/platform/known_folders.hpp"
#include "shell/color_scheme.hpp"
#include "shell/command_envelope.hpp"
#include "shell/front_end_origin.hpp"
#include "shell/main_loop.hpp"
#include "shell/plugins.hpp"
#include "shell/reply_slot.hpp"
#include "shell/termination.hpp"
#include "shell/web_data.hpp"
#include "shell/window_web_view.hpp"

namespace vlm::shell {

extern const std::string_view kIpcScript;

namespace {

constexpr std::string_view kScheme = "vlm";
constexpr std::string_view kHandlerName = "vlm";

constexpr const char* kDefaultIconAsset = "/apple-touch-icon.png";

// The application that a termination signal ends: the one whose loop runs or is about to.
std::atomic<GtkApp*> g_signalled_app{nullptr};

constexpr std::string_view kLogTarget = "velmora_lib::shell";
constexpr std::string_view kLegacyWebDataStays = "the web view's data of an earlier version stays where it was";

// The window icon comes from the front end's own icon.
void set_default_window_icon(const FrontEndAssets& assets) {
  auto it = assets.files.find(kDefaultIconAsset);
  std::string error = "no icon in the front end";
  if (it != assets.files.end()) {
    auto png = brotli_decompress(it->second);
    if (!png) {
      error = png.error().display();
    } else {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      GError* gerror = nullptr;
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), &gerror) &&
          gdk_pixbuf_loader_close(loader, &gerror)) {
        gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
        g_object_unref(loader);
        return;
      }
      error = gerror ? gerror->message : "unreadable image";
      if (gerror) g_error_free(gerror);
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
    }
  }
  std::fprintf(stderr, "failed to load the default window icon from the application icon resource: %s\n", error.c_str());
}

}  // namespace

namespace detail {

[[gnu::noinline]] WebKitWebView* new_window_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                                                     bool automation, const char* development_policy) {
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "is-controlled-by-automation", automation, "default-content-security-policy",
                                      development_policy, nullptr));
}

}  // namespace detail

Result<WebKitWebContext*> GtkApp::new_web_context() {
  // Under the application's identifier, not under the name the program was started under (WebKit's
  // default), so a launcher or link of another name finds the page's stored choices; an earlier
  // build's data, kept under the command's name, moves here once. The folders are made here, the
  // user's alone, before WebKit would make them with the process's default mode.
  const std::filesystem::path cache_home = g_get_user_cache_dir();
  const std::filesystem::path legacy_name = context_.package.crate_name;
  auto prepared = prepare_web_data(app_data_dir(), cache_home, context_.config.identifier,
                                   std::filesystem::path(g_get_user_data_dir()) / legacy_name, cache_home / legacy_name);
  if (!prepared) return fail(std::move(prepared.error()));
  for (const std::string& reason : prepared->left_behind) {
    // On standard error at once; the log, which the start-up sequence makes later, has it too (run()).
    std::fprintf(stderr, "%s: %s\n", std::string(kLegacyWebDataStays).c_str(), reason.c_str());
  }
  web_data_left_behind_ = std::move(prepared->left_behind);
  const WebDataFolders& folders = prepared->folders;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                                                   "base-cache-directory", folders.cache.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return web_context;
}

GtkApp::GtkApp(Context context, Parts parts, std::unique_ptr<ManagedState> state)
    : App(std::move(state)), context_(std::move(context)), parts_(std::move(parts)) {
  core_plugins_ = make_core_plugins(*this);
}

GtkApp::~GtkApp() {
  GtkApp* self = this;
  g_signalled_app.compare_exchange_strong(self, nullptr);
  windows_.clear();
  // Before anything of this application is gone: the managed values' threads (agent turns ending
  // on shutdown) still emit events through it.
  state_->release_all();
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
}

Status GtkApp::init_plugins() {
  for (auto& plugin : parts_.plugins) {
    if (auto status = plugin->init(*this); !status) return status;
    const std::string script = plugin->page_script();
    if (!script.empty()) page_scripts_ += script + "\n";
  }
  return {};
}

Plugin* GtkApp::find_plugin(std::string_view name) {
  for (auto& p : parts_.plugins) {
    if (p->name() == name) return p.get();
  }
  for (auto& p : core_plugins_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

Window* GtkApp::get_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<Window*> GtkApp::windows() {
  std::vector<Window*> out;
  for (auto& [label, w] : windows_) out.push_back(w.get());
  return out;
}

void GtkApp::run_on_main(std::function<void()> fn) { post_to_main(std::move(fn)); }

void GtkApp::emit(std::string event, std::string payload_json) {
  post_to_main([this, event = std::move(event), payload = std::move(payload_json)] { dispatch_event("", event, payload); });
}

void GtkApp::emit_to(std::string window_label, std::string event, std::string payload_json) {
  post_to_main([this, label = std::move(window_label), event = std::move(event), payload = std::move(payload_json)] {
    dispatch_event(label, event, payload);
  });
}

void GtkApp::dispatch_event(const std::string& window_filter, const std::string& event, const std::string& payload) {
  const std::string script = "window.__VLM_IPC__ && window.__VLM_IPC__.dispatch(" + nlohmann::json(event).dump() + "," +
                             (payload.empty() ? std::string("null") : payload) + ");";
  for (auto& [label, window] : windows_) {
    if (!window_filter.empty() && label != window_filter) continue;
    auto it = listeners_.find(label);
    if (it == listeners_.end() || !it->second.contains(event)) continue;
    window->evaluate_script(script);
  }
}

void GtkApp::add_listener(const std::string& window, const std::string& event) { listeners_[window].insert(event); }

void GtkApp::remove_listener(const std::string& window, const std::string& event) {
  auto it = listeners_.find(window);
  if (it == listeners_.end()) return;
  if (auto e = it->second.find(event); e != it->second.end()) it->second.erase(e);
}

void GtkApp::clear_listeners(const std::string& window) { listeners_.erase(window); }

void GtkApp::exit(int code) {
  post_to_main([this, code] { request_exit(code); });
}

void GtkApp::restart() { exit(kRestartExitCode); }

namespace {
std::atomic<bool> g_restart_relaunches{true};
}  // namespace

#ifdef VLM_TEST_BUILD
void set_restart_relaunches(bool relaunch) { g_restart_relaunches = relaunch; }
#endif

std::filesystem::path GtkApp::app_data_dir() const {
  // The same base folder as the credential store and the storage location use.
  auto base = platform::user_data_folder();
  return (base ? *base : std::filesystem::path(g_get_user_data_dir())) / context_.config.identifier;
}

std::filesystem::path GtkApp::resource_dir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

void GtkApp::request_exit(std::optional<int> code) {
  if (exiting_) return;
  exiting_ = true;
  mark_instance_ending();
  if (handler_) handler_(*this, RunEvent{RunEventKind::ExitRequested, code});
  exit_code_ = code.value_or(0);
  // Close what is left; their destroyed events still reach the listeners.
  std::vector<GtkWidget*> widgets;
  for (auto& [label, w] : windows_) {
    if (w->widget()) widgets.push_back(w->widget());
  }
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  if (handler_) handler_(*this, RunEvent{RunEventKind::Exit});
  if (loop_) g_main_loop_quit(loop_);
}

void GtkApp::on_window_event(GtkWindowImpl& window, const WindowEvent& event) {
  for (auto& listener : parts_.window_listeners) listener(*this, window, event);
  if (handler_) {
    RunEvent run_event{RunEventKind::Window};
    run_event.window_label = window.label();
    run_event.window_event = event;
    handler_(*this, run_event);
  }
}

void GtkApp::on_window_destroyed(GtkWindowImpl& window) {
  on_window_event(window, WindowEvent{WindowEventKind::Destroyed});
  const std::string label = window.label();
  clear_listeners(label);
  window.forget_widget();
  // The object itself stays until the loop ends: callbacks may still hold it this turn.
  bool any_left = false;
  for (auto& [l, w] : windows_) any_left = any_left || w->widget() != nullptr;
  if (!any_left) request_exit(std::nullopt);
}

void GtkApp::on_command_message(GtkWindowImpl& window, std::string message, Responder responder) {
  auto parsed = parse_command_envelope(message);
  if (!parsed) {
    responder.reject_text(parsed.error().text());
    return;
  }
  CommandRequest request = std::move(*parsed);
  request.window_label = window.label();
  request.webview_label = window.label();

  const char* uri = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
  CallOrigin origin;
  origin.url = uri ? uri : "";
  origin.local = is_own_page(context_.config, origin.url);

  if (command_is_checked(context_.permissions, request.command, origin)) {
    auto grants = resolve_command_access(context_.permissions, request.command, request.window_label, request.webview_label,
                                         origin);
    if (!grants) {
      responder.reject_text(acl_refusal(request.command));
      return;
    }
    request.grants = std::move(*grants);
  }

  // This runs inside a GLib signal callback: an exception must not leave it, or one malformed
  // call ends the program. The call is refused instead (a later answer after an earlier one is
  // ignored by the responder).
  const std::string command = request.command;
  try {
    if (auto plugin_name = parse_plugin_command(request.command)) {
      Plugin* plugin = find_plugin(plugin_name->plugin);
      if (plugin == nullptr || !plugin->handle(*this, request, responder)) {
        responder.reject_text("Command " + request.command + " not found");
      }
      return;
    }
    if (!parts_.command_handler) {
      responder.reject_text("Command " + request.command + " not found");
      return;
    }
    parts_.command_handler(*this, std::move(request), responder);
  } catch (const std::exception& e) {
    responder.reject_text("command " + command + " failed: " + e.what());
  }
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  ServeOptions options;
  options.policy = &context_.config.production_csp;
  auto served = serve_asset(context_.assets, path ? path : "", options);
  if (!served) {
    std::fprintf(stderr, "asset not found: %s\n", path ? path : "");
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* held = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* GtkApp::automation_view() {
  auto it = windows_.find("main");
  return it == windows_.end() ? nullptr : it->second->view();
}

Result<GtkWindowImpl*> GtkApp::create_window(const WindowConfig& config) {
  if (windows_.contains(config.label)) return fail(AppError::conflict("a window labelled " + config.label + " exists"));
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string scripts = std::string(kIpcScript) + "\n" + page_scripts_;
  WebKitUserScript* script = webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kHandlerName).c_str(),
                                                                         nullptr);

  // The development server sends no policy of ours: the web view applies it to every response as
  // if the server had sent it as a header, so it holds from the first byte of the page. (A policy
  // put into the page by a script comes too late for what the page runs first.)
  const std::string development_policy = context_.config.use_dev_server ? render_csp(context_.config.development_csp, {})
                                                                        : std::string();
  auto* view = detail::new_window_web_view(web_context_, content, parts_.automation && config.label == "main",
                                           development_policy.empty() ? nullptr : development_policy.c_str());
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  auto window = std::make_unique<GtkWindowImpl>(*this, config, view);
  GtkWindowImpl* raw = window.get();
  windows_.emplace(config.label, std::move(window));
  watch_web_view(*raw);

  g_signal_connect(content, "script-message-with-reply-received::vlm",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<GtkWindowImpl*>(data);
                     GtkApp& app = win->app();
                     auto message = detail::read_command_message(value, reply);
                     Responder responder(std::move(message.reply));
                     if (!message.text) {
                       responder.reject_text("invalid command message");
                       return TRUE;
                     }
                     app.on_command_message(*win, std::move(*message.text), std::move(responder));
                     return TRUE;
                   }),
                   raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<GtkWindowImpl*>(data);
                     // A new document starts without listeners.
                     if (event == WEBKIT_LOAD_COMMITTED) win->app().clear_listeners(win->label());
                   }),
                   raw);
  // The window shows the application and nothing else: a dropped file or a stray link must not
  // navigate it away. Outward links go through the opener.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (uri != nullptr && is_own_page(static_cast<GtkApp*>(data)->context().config, uri)) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  webkit_web_view_load_uri(view, front_end_url(context_.config, config.url).c_str());
  if (config.visible) {
    gtk_widget_show_all(raw->widget());
    if (config.focus) gtk_window_present(GTK_WINDOW(raw->widget()));
  }
  return raw;
}

int GtkApp::run(RunEventHandler handler) {
  handler_ = std::move(handler);
  // A termination signal ends the program as closing its last window does: the end of a desktop
  // session (SIGTERM), Ctrl+C in a terminal (SIGINT), a terminal closed under it (SIGHUP). One
  // that comes while start-up runs is handled once the loop runs, before anything else that is
  // ready then. The handlers stay until the process ends: a signal while the program ends, or with
  // no application running, changes nothing, as the ending is bounded. A program started with
  // SIGINT or SIGHUP ignored (a shell's background job, nohup) keeps ignoring it: it was meant to
  // outlive its terminal.
  g_signalled_app.store(this);
  watch_termination_signals(+[] {
    if (GtkApp* app = g_signalled_app.load()) app->request_exit(std::nullopt);
  });
  // Before anything of WebKit's: it would create the folders it is given.
  auto web_context = new_web_context();
  if (!web_context) {
    std::fprintf(stderr, "Failed to setup app: %s\n", web_context.error().display().c_str());
    std::exit(1);
  }
  web_context_ = *web_context;
  refuse_downloads();
  webkit_web_context_register_uri_scheme(
      web_context_, std::string(kScheme).c_str(),
      +[](WebKitURISchemeRequest* request, gpointer data) { static_cast<GtkApp*>(data)->on_scheme_request(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (parts_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "velmora");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                                          return static_cast<GtkApp*>(app)->automation_view();
                                        }),
                                        data);
                     }),
                     this);
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  set_default_window_icon(context_.assets);
  follow_portal_color_scheme();

  // Ready: the configured windows first, then the setup hook, before any other event is handled.
  for (const auto& config : context_.config.windows) {
    if (!config.create) continue;
    if (auto created = create_window(config); !created) {
      std::fprintf(stderr, "Failed to setup app: %s\n", created.error().display().c_str());
      std::exit(1);
    }
  }
  if (parts_.setup) {
    if (auto status = parts_.setup(*this); !status) {
      std::fprintf(stderr, "Failed to setup app: %s\n", status.error().display().c_str());
      std::exit(1);
    }
  }
  // The log exists now: on every start while an earlier build's data stays behind.
  for (const std::string& reason : web_data_left_behind_) {
    logging::log(logging::Level::Warn, kLogTarget, kLegacyWebDataStays, {{"reason", reason}});
  }
  handler_(*this, RunEvent{RunEventKind::Ready});
  if (!exiting_) g_main_loop_run(loop_);

  for (auto& plugin : parts_.plugins) plugin->shutdown(*this);
  for (auto& plugin : core_plugins_) plugin->shutdown(*this);
  return exit_code_;
}

void end_process(int code) {
  // The new instance starts once this one is wholly gone: until the process ends it is hung up
  // on, and waits for the single-instance lock.
  if (code == kRestartExitCode && g_restart_relaunches) {
    std::error_code ec;
    const std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    GError* error = nullptr;
    if (ec || !g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      std::fprintf(stderr, "failed to restart app: %s\n", error != nullptr ? error->message : ec.message().c_str());
      if (error != nullptr) g_error_free(error);
    }
    code = 0;
  }
  remove_single_instance_socket();
  std::exit(code);
}

}  // namespace vlm::shell
