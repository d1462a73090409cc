/*
 * Answers the page's dialog commands with GTK's own message boxes and file choosers. handle()
 * reads the arguments and opens the dialog without waiting for it, so the main loop keeps running.
 * The reply travels in a PendingDialog owned by the dialog's "response" connection, and is
 * resolved from there once the user has answered.
 */
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "shell/plugins.hpp"

namespace vlm::shell {

extern const std::string_view kDialogScript;

namespace {

using nlohmann::json;

#ifdef VLM_TEST_BUILD
// Set once at start-up, before the page can call "open"; read on the main thread only.
DialogOpenAnswerer& open_answerer() {
  // Empty until set_dialog_open_answerer() fills it; while it is empty, "open" shows the real
  // chooser.
  static DialogOpenAnswerer answerer;
  return answerer;
}
#endif

// What must outlive handle(): a copy of the responder, since the caller's reference is good only
// for the call, and whether the answer is a list.
struct PendingDialog {
  Responder reply;
  std::string buttons;
  bool multiple = false;
};

// Without a window of that label the dialog simply opens with no parent.
GtkWindow* parent_of(App& app, const std::string& label) {
  Window* w = app.get_window(label);
  return w ? GTK_WINDOW(w->native_window()) : nullptr;
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  std::string page_script() const override { return std::string(kDialogScript); }

  // False means the command is not one of these, and the reply has not been touched.
  bool handle(App& app, const CommandRequest& request, const Responder& reply) override {
    // Takes what follows the first bar: "x|open" gives "open". Without a bar, find() returns npos,
    // npos + 1 wraps to 0, and the whole text is the command.
    const std::string command = request.command.substr(request.command.find('|') + 1);
    json args = json::parse(request.args_json, nullptr, false);
    // value() throws on anything but an object, so unreadable arguments become an empty one and
    // the defaults below apply.
    if (!args.is_object()) args = json::object();
    if (command == "message") {
      message(app, request, args, reply);
#ifdef VLM_TEST_BUILD
    } else if (command == "open" && open_answerer()) {
      reply.resolve(open_answerer()(args.value("options", json::object()).dump()));
#endif
    } else if (command == "open" || command == "save") {
      choose_file(app, request, args, reply, command == "save");
    } else {
      return false;
    }
    return true;
  }

 private:
  static void message(App& app, const CommandRequest& request, const json& args, const Responder& reply) {
    const std::string buttons = args.value("buttons", "Ok");
    const std::string kind = args.value("kind", "info");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The text goes through "%s" because it comes from the page: a percent sign in it must not be
    // read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(app, request.window_label), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", args.value("message", "").c_str());
    if (args.contains("title") && args["title"].is_string()) {
      gtk_window_set_title(GTK_WINDOW(dialog), args["title"].get<std::string>().c_str());
    }
    if (buttons == "OkCancel") {
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "Ok", GTK_RESPONSE_OK, nullptr);
    } else if (buttons == "YesNo") {
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "No", GTK_RESPONSE_NO, "Yes", GTK_RESPONSE_YES, nullptr);
    } else {
      // Any other button set, an unknown name included, gets a single Ok.
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Ok", GTK_RESPONSE_OK);
    }
    auto* pending = new PendingDialog{reply, buttons};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* p = static_cast<PendingDialog*>(data);
          // Escape and the window's close button arrive as other response codes and count as
          // "Cancel", even where no Cancel button was offered.
          const char* answer = response == GTK_RESPONSE_OK    ? "Ok"
                               : response == GTK_RESPONSE_YES ? "Yes"
                               : response == GTK_RESPONSE_NO  ? "No"
                                                              : "Cancel";
          // Replies are JSON texts, so the answer is dumped with its quotes.
          p->reply.resolve(json(answer).dump());
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<PendingDialog*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show_all(dialog);
  }

  static void choose_file(App& app, const CommandRequest& request, const json& args, const Responder& reply, bool save) {
    json options = args.value("options", json::object());
    if (!options.is_object()) options = json::object();
    const bool directory = options.value("directory", false);
    const bool multiple = options.value("multiple", false);
    // Saving wins over "directory", and further down it also switches "multiple" off.
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.value("title", "");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent_of(app, request.window_label), action,
                                                                nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (auto path = options.find("defaultPath"); path != options.end() && path->is_string()) {
      const std::string p = path->get<std::string>();
      // An existing folder is where the chooser opens. For any other path, saving proposes its
      // last part as the name, "notes.txt" for "/tmp/notes.txt", and opening ignores it.
      if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      } else if (save) {
        gchar* base = g_path_get_basename(p.c_str());
        gtk_file_chooser_set_current_name(fc, base);
        g_free(base);
      }
    }
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
      for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", "").c_str());
        for (const auto& ext : f.value("extensions", json::array())) {
          // Extensions come without a dot: "png" becomes the pattern "*.png". Entries that are not
          // strings are skipped.
          if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        }
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    auto* pending = new PendingDialog{reply, "", multiple && !save};
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* p = static_cast<PendingDialog*>(data);
          // Closing or cancelling is an answer too: the page gets null, not an error.
          if (response != GTK_RESPONSE_ACCEPT) {
            p->reply.resolve("null");
          } else {
            json paths = json::array();
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* it = files; it; it = it->next) {
              paths.push_back(static_cast<char*>(it->data));
            }
            // The JSON array holds its own copies of the names, so the list and its strings can be
            // freed before replying.
            g_slist_free_full(files, g_free);
            // The shape follows the request: ["/a","/b"] when several were allowed, even if one
            // was chosen, else just "/a", or null when there is no path.
            p->reply.resolve(p->multiple ? paths.dump() : paths.empty() ? "null" : paths[0].dump());
          }
          // A native chooser is not a widget that GTK destroys with its window: the reference from
          // its creation is held until the answer and dropped here.
          g_object_unref(d);
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<PendingDialog*>(data); }, G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

#ifdef VLM_TEST_BUILD
void set_dialog_open_answerer(DialogOpenAnswerer answerer) { open_answerer() = std::move(answerer); }
#endif

}  // namespace vlm::shell
