// The shell's built-in facilities that pages reach as plug-in commands: events, window queries,
// application identity and path texts.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "shell/gtk_app.hpp"

namespace vlm::shell {
namespace {

using nlohmann::json;

// With exceptions switched off, broken JSON yields a discarded value, which is no object. It
// becomes {} just as "[1,2]" does, so callers can look up names without checking the type.
json parse_args(const CommandRequest& request) {
  json args = json::parse(request.args_json, nullptr, false);
  return args.is_object() ? args : json::object();
}

// A missing member and one of another type both give "", so callers cannot tell them from an empty
// text. A `args` that is no object is allowed too, since `find` then returns the end.
std::string text_arg(const json& args, const char* name) {
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Connects pages to the application's events. The listeners are kept by the GtkApp under the label
// of the calling window, so a page can subscribe only for its own window. As in the other plug-ins
// here, `handle` returns true once it has replied and false, without a reply, for a command it
// does not know.
class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(GtkApp& app) : app_(app) {}
  std::string_view name() const override { return "event"; }
  bool handle(App&, const CommandRequest& request, const Responder& reply) override {
    const json args = parse_args(request);
    // "plugin:event|listen" gives "listen". Without a "|", `find` returns npos, npos + 1 wraps to
    // 0 and the whole name is kept.
    const std::string command = request.command.substr(request.command.find('|') + 1);
    const std::string event = text_arg(args, "event");
    if (command == "listen") {
      // The reply methods return void, so the comma operator supplies the `true` that `handle` has
      // to return. The same form recurs throughout these plug-ins.
      if (event.empty()) return reply.reject_text("missing event name"), true;
      app_.add_listener(request.window_label, event);
      reply.resolve(json(args.value("handler", 0)).dump());
    } else if (command == "unlisten") {
      app_.remove_listener(request.window_label, event);
      reply.resolve("null");
    } else if (command == "emit") {
      // The payload travels on as JSON text, so a string keeps its quotes. The `contains` test is
      // required: indexing a const object with a missing key is undefined.
      app_.emit(event, args.contains("payload") ? args["payload"].dump() : "null");
      reply.resolve("null");
    } else if (command == "emit_to") {
      json target = args.value("target", json());
      // The target may be a bare label or an object with a "label" member; anything else yields an
      // empty label.
      std::string label = target.is_string() ? target.get<std::string>() : text_arg(target, "label");
      app_.emit_to(label, event, args.contains("payload") ? args["payload"].dump() : "null");
      reply.resolve("null");
    } else {
      return false;
    }
    return true;
  }

 private:
  GtkApp& app_;
};

// Answers questions about a window and carries out a few actions on it. The window is looked up
// afresh by label on each call, so no pointer is held between calls.
class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(GtkApp& app) : app_(app) {}
  std::string_view name() const override { return "window"; }
  bool handle(App&, const CommandRequest& request, const Responder& reply) override {
    const json args = parse_args(request);
    std::string label = text_arg(args, "label");
    // Without a label the call concerns the window it came from.
    if (label.empty()) label = request.window_label;
    Window* w = app_.get_window(label);
    const std::string command = request.command.substr(request.command.find('|') + 1);
    // Handled before the null check because it needs no particular window; even a label that
    // matches none gets the list.
    if (command == "get_all_windows") {
      json labels = json::array();
      for (Window* each : app_.windows()) labels.push_back(each->label());
      reply.resolve(labels.dump());
      return true;
    }
    // Everything below dereferences `w`. As the check precedes the command names, an unknown
    // command for an unknown window is rejected here instead of returning false.
    if (w == nullptr) {
      reply.reject_text("window not found");
      return true;
    }
    auto size = [](Size s) { return json{{"width", s.width}, {"height", s.height}}.dump(); };
    // Positions also come as a Size, with x in `width` and y in `height`: {12, 40} is sent as
    // {"x":12,"y":40}.
    auto position = [](Size s) { return json{{"x", s.width}, {"y", s.height}}.dump(); };
    if (command == "inner_size") return reply.resolve(size(w->inner_size())), true;
    if (command == "outer_size") return reply.resolve(size(w->outer_size())), true;
    if (command == "inner_position") return reply.resolve(position(w->inner_position())), true;
    if (command == "outer_position") return reply.resolve(position(w->outer_position())), true;
    if (command == "is_visible") return reply.resolve(json(w->is_visible()).dump()), true;
    if (command == "is_focused") return reply.resolve(json(w->is_focused()).dump()), true;
    if (command == "is_minimized") return reply.resolve(json(w->is_minimized()).dump()), true;
    if (command == "is_maximized") return reply.resolve(json(w->is_maximized()).dump()), true;
    if (command == "is_fullscreen") return reply.resolve(json(w->is_fullscreen()).dump()), true;
    if (command == "is_resizable") return reply.resolve(json(w->is_resizable()).dump()), true;
    if (command == "is_decorated") return reply.resolve(json(w->is_decorated()).dump()), true;
    // These answers are constants and do not reflect the window's state.
    if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" || command == "is_enabled")
      return reply.resolve("true"), true;
    if (command == "is_always_on_top") return reply.resolve("false"), true;
    if (command == "scale_factor") return reply.resolve(json(w->scale_factor()).dump()), true;
    if (command == "title") return reply.resolve(json(w->title()).dump()), true;
    if (command == "theme") return reply.resolve("null"), true;
    if (command == "start_dragging") return w->start_dragging(), reply.resolve("null"), true;
    if (command == "internal_toggle_maximize") return w->toggle_maximize(), reply.resolve("null"), true;
    // Changing commands exist for the back end's own use; the permission table keeps them from pages.
    if (command == "minimize") return w->minimize(), reply.resolve("null"), true;
    if (command == "show") return w->show(), reply.resolve("null"), true;
    if (command == "set_focus") return w->set_focus(), reply.resolve("null"), true;
    // Nothing may use `w` after `close`; the reply goes through the Responder and does not need
    // the window.
    if (command == "close") return w->close(), reply.resolve("null"), true;
    return false;
  }

 private:
  GtkApp& app_;
};

// Reports the application's identity from its configuration, plus some fixed answers. It reads no
// arguments.
class AppPlugin final : public Plugin {
 public:
  explicit AppPlugin(GtkApp& app) : app_(app) {}
  std::string_view name() const override { return "app"; }
  bool handle(App&, const CommandRequest& request, const Responder& reply) override {
    const std::string command = request.command.substr(request.command.find('|') + 1);
    const auto& config = app_.context().config;
    if (command == "name") return reply.resolve(json(config.product_name).dump()), true;
    if (command == "version") return reply.resolve(json(config.version).dump()), true;
    if (command == "identifier") return reply.resolve(json(config.identifier).dump()), true;
    if (command == "shell_version") return reply.resolve(json(kShellVersion).dump()), true;
    if (command == "bundle_type") return reply.resolve("null"), true;
    if (command == "supports_multiple_windows") return reply.resolve("false"), true;
    return false;
  }

 private:
  static constexpr std::string_view kShellVersion = "1.0.0";
  GtkApp& app_;
};

// Works on path texts: no command checks that a path exists or opens it. "resolve" and
// "resolve_directory" additionally ask for the current directory or a base folder.
class PathPlugin final : public Plugin {
 public:
  explicit PathPlugin(GtkApp& app) : app_(app) {}
  std::string_view name() const override { return "path"; }
  bool handle(App&, const CommandRequest& request, const Responder& reply) override {
    namespace fs = std::filesystem;
    const json args = parse_args(request);
    const std::string command = request.command.substr(request.command.find('|') + 1);
    const fs::path path(text_arg(args, "path"));
    if (command == "basename") return reply.resolve(json(path.filename().string()).dump()), true;
    if (command == "dirname") return reply.resolve(json(path.parent_path().string()).dump()), true;
    if (command == "extname") {
      std::string ext = path.extension().string();
      // `extension` includes the dot, so "a.tar.gz" gives ".gz" and then "gz". The empty case
      // needs its own branch because substr(1) on an empty string throws.
      return reply.resolve(json(ext.empty() ? ext : ext.substr(1)).dump()), true;
    }
    if (command == "is_absolute") return reply.resolve(json(path.is_absolute()).dump()), true;
    // Purely textual: "a/./b/../c" becomes "a/c", and symbolic links are not followed.
    if (command == "normalize") return reply.resolve(json(path.lexically_normal().string()).dump()), true;
    if (command == "join" || command == "resolve") {
      // "resolve" starts from the process's current directory, "join" from nothing; the rest is
      // shared.
      fs::path joined = command == "resolve" ? fs::current_path() : fs::path();
      if (auto paths = args.find("paths"); paths != args.end() && paths->is_array()) {
        for (const auto& p : *paths) {
          // An absolute part discards what came before it: "a" and "/b" give "/b". Entries that
          // are not strings are skipped.
          if (p.is_string()) joined /= p.get<std::string>();
        }
      }
      return reply.resolve(json(joined.lexically_normal().string()).dump()), true;
    }
    if (command == "resolve_directory") {
      const std::string directory = text_arg(args, "directory");
      fs::path base;
      if (directory == "AppData" || directory == "AppLocalData") base = app_.app_data_dir();
      else if (directory == "Resource") base = app_.resource_dir();
      else if (directory == "Home") base = g_get_home_dir();
      else if (directory == "Temp") base = g_get_tmp_dir();
      else return reply.reject_text("unknown base directory"), true;
      // An absent "path" is empty, and appending it adds a trailing separator: "/tmp" becomes
      // "/tmp/".
      return reply.resolve(json((base / path).string()).dump()), true;
    }
    return false;
  }

 private:
  GtkApp& app_;
};

}  // namespace

// Each plug-in keeps a reference to `app`, so `app` must outlive the returned list.
std::vector<std::unique_ptr<Plugin>> make_core_plugins(GtkApp& app) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<EventPlugin>(app));
  plugins.push_back(std::make_unique<WindowPlugin>(app));
  plugins.push_back(std::make_unique<AppPlugin>(app));
  plugins.push_back(std::make_unique<PathPlugin>(app));
  return plugins;
}

}  // namespace vlm::shell
