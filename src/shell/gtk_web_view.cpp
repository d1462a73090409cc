// What the web view would do as a browser and the window does not: its own context menu items
// that navigate, open windows or save files, downloads, and a page that stays blank after its web
// process ended. (Part of GtkApp.)
#include <gtk/gtk.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging/logging.hpp"
#include "shell/front_end_origin.hpp"
#include "shell/gtk_app.hpp"
#include "shell/main_loop.hpp"

#ifdef VLM_TEST_BUILD
#include <cstdlib>
#include <fstream>
#include <mutex>
#endif

namespace vlm::shell {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::shell";

// What a desktop program offers on a right click: the editing items of a text field and Copy for
// a selection. Everything else WebKit puts there (open a link or image, possibly in a new window,
// save or copy a link, image or media, back, forward, stop, reload, text formatting) belongs to a
// browser.
bool is_desktop_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return true;
    default: return false;
  }
}

std::vector<WebKitContextMenuItem*> menu_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> items;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    items.push_back(static_cast<WebKitContextMenuItem*>(l->data));
  }
  return items;
}

// Keeps the desktop items and the separators between them; true when any item is left.
bool keep_desktop_items(WebKitContextMenu* menu) {
  for (WebKitContextMenuItem* item : menu_items(menu)) {
    if (!webkit_context_menu_item_is_separator(item) &&
        !is_desktop_menu_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    }
  }
  // No separator at either end or next to another.
  bool previous_was_separator = true;
  for (WebKitContextMenuItem* item : menu_items(menu)) {
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && previous_was_separator) webkit_context_menu_remove(menu, item);
    previous_was_separator = separator;
  }
  if (WebKitContextMenuItem* last = webkit_context_menu_last(menu); last && webkit_context_menu_item_is_separator(last)) {
    webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) > 0;
}

const char* termination_reason_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended on request";
  }
  return "ended";
}

// The message after repeated crashes, in the desktop's language where that is Chinese, else in
// English: it shows when the page, which knows the user's choice of language, cannot.
struct PageFailureTexts {
  const char* primary;
  const char* secondary;
  const char* reload;
  const char* quit;
};

const PageFailureTexts& page_failure_texts() {
  static const PageFailureTexts kChinese{
      "窗口内容反复意外停止", "窗口的网页进程在一分钟内意外结束了 3 次，因此不再自动重新加载。后台的工作不受影响。",
      "重新加载", "退出"};
  static const PageFailureTexts kEnglish{
      "The window's content keeps stopping",
      "The window's web process ended unexpectedly 3 times within a minute, so it is no longer reloaded by "
      "itself. Work in the background is not affected.",
      "Reload", "Quit"};
  const char* const* names = g_get_language_names();
  return names && names[0] && std::string_view(names[0]).starts_with("zh") ? kChinese : kEnglish;
}

enum PageFailureResponse { kReloadResponse = 1, kQuitResponse = 2 };

#ifdef VLM_TEST_BUILD
// Test builds: with VLM_TEST_WEB_VIEW_LOG naming a file, each context menu, refused download and
// end of a web process is appended to it as one JSON line, so the end-to-end tests can read what
// the window did where the page cannot see it.
void record(const nlohmann::json& line) {
  static std::mutex mutex;
  const char* file = std::getenv("VLM_TEST_WEB_VIEW_LOG");
  if (file == nullptr || *file == '\0') return;
  std::lock_guard lock(mutex);
  std::ofstream(file, std::ios::app) << line.dump() << "\n";
}

std::vector<std::string> item_names(WebKitContextMenu* menu) {
  GEnumClass* actions = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  std::vector<std::string> names;
  for (WebKitContextMenuItem* item : menu_items(menu)) {
    if (webkit_context_menu_item_is_separator(item)) {
      names.emplace_back("separator");
      continue;
    }
    const GEnumValue* value = g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(item));
    names.emplace_back(value ? value->value_nick : "unknown");
  }
  g_type_class_unref(actions);
  return names;
}

std::vector<std::string> hit_names(WebKitHitTestResult* hit) {
  std::vector<std::string> names;
  if (webkit_hit_test_result_context_is_link(hit)) names.emplace_back("link");
  if (webkit_hit_test_result_context_is_image(hit)) names.emplace_back("image");
  if (webkit_hit_test_result_context_is_media(hit)) names.emplace_back("media");
  if (webkit_hit_test_result_context_is_editable(hit)) names.emplace_back("editable");
  if (webkit_hit_test_result_context_is_selection(hit)) names.emplace_back("selection");
  return names;
}
#endif

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
#ifdef VLM_TEST_BUILD
  nlohmann::json line = {{"event", "context-menu"}, {"hit", hit_names(hit)}, {"offered", item_names(menu)}};
#else
  (void)hit;
#endif
  const bool shown = keep_desktop_items(menu);
#ifdef VLM_TEST_BUILD
  line["shown"] = shown ? item_names(menu) : std::vector<std::string>{};
  record(line);
#endif
  // Nothing left: no menu at all, as over a desktop program's background.
  return shown ? FALSE : TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
  logging::log(logging::Level::Warn, kLogTarget, "a download the window's page started was refused");
#ifdef VLM_TEST_BUILD
  record({{"event", "download-refused"}});
#endif
}

}  // namespace

void GtkApp::refuse_downloads() {
  // The program downloads through its own downloads, with their checks and their folder; the web
  // view would otherwise save a link or a page's file to ~/Downloads without asking.
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void GtkApp::watch_web_view(GtkWindowImpl& window) {
  g_signal_connect(window.view(), "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(window.view(), "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     // The resumed page has run its start; a later load of its own starts afresh.
                     auto* win = static_cast<GtkWindowImpl*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || win->resume_mark() == nullptr) return;
                     webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view),
                                                               win->resume_mark());
                     webkit_user_script_unref(std::exchange(win->resume_mark(), nullptr));
                   }),
                   &window);
  g_signal_connect(window.view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* win = static_cast<GtkWindowImpl*>(data);
                     win->app().on_web_process_ended(*win, reason);
                   }),
                   &window);
}

void GtkApp::on_web_process_ended(GtkWindowImpl& window, WebKitWebProcessTerminationReason reason) {
  // The page's subscriptions ended with it.
  clear_listeners(window.label());
  // The program ended it itself, or is ending.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || exiting_) return;
  const bool reload = window.crashes().reload_after(CrashHistory::Clock::now());
  logging::log(logging::Level::Error, kLogTarget, "the window's web process ended",
               {{"window", window.label()},
                {"reason", termination_reason_name(reason)},
                {"next", reload ? "loading the page again" : "too many times in a row, showing a message"}});
#ifdef VLM_TEST_BUILD
  record({{"event", "web-process-ended"}, {"reason", termination_reason_name(reason)}, {"reload", reload}});
#endif
  // After WebKit has finished with the ended process.
  post_to_main([this, label = window.label(), reload] {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->view() == nullptr) return;
    if (reload) {
      reload_page(*it->second);
    } else {
      show_page_failure(*it->second);
    }
  });
}

void GtkApp::reload_page(GtkWindowImpl& window) {
  // The page's own history entry brings the user back where they were, and the mark tells the
  // page that it resumes the one before (window.__VLM_PAGE_RESUMED__); a process that ended
  // before the first page had committed leaves no entry, and the page starts over.
  if (window.resume_mark() == nullptr) {
    window.resume_mark() = webkit_user_script_new("window.__VLM_PAGE_RESUMED__ = true;",
                                                  WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(window.view()), window.resume_mark());
  }
  WebKitBackForwardListItem* item = webkit_back_forward_list_get_current_item(
      webkit_web_view_get_back_forward_list(window.view()));
  const char* uri = item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
  if (uri != nullptr && is_own_page(context_.config, uri)) {
    webkit_web_view_reload(window.view());
  } else {
    webkit_web_view_load_uri(window.view(), front_end_url(context_.config, window.start_path()).c_str());
  }
}

void GtkApp::show_page_failure(GtkWindowImpl& window) {
  const PageFailureTexts& texts = page_failure_texts();
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window.widget()), flags, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             texts.primary);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", texts.secondary);
  gtk_window_set_title(GTK_WINDOW(dialog), context_.config.product_name.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), texts.quit, kQuitResponse, texts.reload, kReloadResponse, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kReloadResponse);
  struct Answer {
    GtkApp* app;
    std::string label;
  };
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        const auto* answer = static_cast<Answer*>(data);
        GtkApp* app = answer->app;
        const std::string label = answer->label;
        gtk_widget_destroy(GTK_WIDGET(d));
        auto it = app->windows_.find(label);
        if (it == app->windows_.end() || it->second->widget() == nullptr) return;
        if (response == kQuitResponse) {
          // Without its page the window is of no use; closing it ends the program
          // in the usual order.
          it->second->close();
        } else {
          // "Reload", and a message closed without a choice (Escape, its window's
          // close): a slip of a key must not end the program and its work.
          it->second->crashes().forget();
          app->reload_page(*it->second);
        }
      }),
      new Answer{this, window.label()}, +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

}  // namespace vlm::shell
