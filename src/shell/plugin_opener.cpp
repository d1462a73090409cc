/*
 * Opens URLs and shows files in the file manager on the page's behalf, through GIO and the session
 * bus. A URL reaches the system's default handler only once opener_scope_allows has found it
 * admitted by the permission table. Paths to reveal are first collected and checked by
 * reveal_item_paths, then handed to reveal, which has a fallback of its own. The plug-in's only
 * state is whether it serves the page script for link clicks.
 */
#include <gio/gio.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/paths/paths.hpp"
#include "shell/plugins.hpp"

namespace vlm::shell {

extern const std::string_view kOpenerScript;

namespace {

using nlohmann::json;

// Only a map whose "url" is a string can match; an entry of another shape matches no URL, in the
// deny list as in the allow list.
bool scope_entry_matches(const ScopeValue& entry, std::string_view url) {
  const auto* map = std::get_if<ScopeValue::Map>(&entry.value);
  if (!map) return false;
  auto it = map->find("url");
  if (it == map->end()) return false;
  const auto* pattern = std::get_if<std::string>(&it->second.value);
  return pattern && wildcard_match(*pattern, url);
}

// Opens the file manager at the items; without the file-manager service, the parent folder.
void reveal(const std::vector<std::string>& paths) {
  // Null when there is no session bus; the fallback below then does the work.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) {
      gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
      // A path that cannot become a URI, such as a relative one, gives null and is left out; the
      // others still go.
      if (uri) g_variant_builder_add(&uris, "s", uri);
      g_free(uri);
    }
    // Without auto-start, a file-manager service that is not running makes the call fail instead
    // of being launched, and the fallback takes over. The same happens after 2000 ms without an
    // answer. The call consumes the builder's contents through g_variant_new.
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (result) {
      shown = true;
      g_variant_unref(result);
    }
    g_object_unref(bus);
  }
  // Only the first item counts here: for "/a/x" and "/b/y" the folder "/a" is opened. The empty
  // test protects front(), which needs an element.
  if (!shown && !paths.empty()) {
    const std::string parent = std::filesystem::path(paths.front()).parent_path().string();
    gchar* uri = g_filename_to_uri(parent.c_str(), nullptr, nullptr);
    if (uri) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
  }
}

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(bool intercept) : intercept_(intercept) {}
  std::string_view name() const override { return "opener"; }
  std::string page_script() const override { return intercept_ ? std::string(kOpenerScript) : std::string(); }

  bool handle(App& app, const CommandRequest& request, const Responder& reply) override {
    const std::string command = request.command.substr(request.command.find('|') + 1);
    json args = json::parse(request.args_json, nullptr, false);
    // The lookups below need an object: value() throws on other kinds of JSON, including the
    // discarded result of a failed parse.
    if (!args.is_object()) args = json::object();
    if (command == "open_url") {
      const std::string url = args.value("url", "");
      const auto with = args.find("with");
      if (!opener_scope_allows(app.context().permissions, url)) {
        std::string text = "Not allowed to open url " + url;
        if (with != args.end() && with->is_string()) text += " with " + with->get<std::string>();
        reply.reject_text(text);
        return true;
      }
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // reject_text copies the message into its own string, so the error can be freed right
        // after.
        reply.reject_text(error ? error->message : "cannot open url");
        if (error) g_error_free(error);
        return true;
      }
      reply.resolve("null");
      return true;
    }
    if (command == "reveal_item_in_dir") {
      auto paths = reveal_item_paths(request.args_json);
      if (!paths) {
        reply.reject_text(paths.error().display());
        return true;
      }
      reveal(*paths);
      reply.resolve("null");
      return true;
    }
    return false;
  }

 private:
  bool intercept_;
};

}  // namespace

// Deny wins over allow: a URL matched by both lists is refused. So is one matched by neither, or
// any URL when the table has no "opener" scope.
bool opener_scope_allows(const CommandPermissionTable& table, std::string_view url) {
  auto scope = table.global_scopes.find("opener");
  if (scope == table.global_scopes.end()) return false;
  for (const auto& entry : scope->second.deny) {
    if (scope_entry_matches(entry, url)) return false;
  }
  for (const auto& entry : scope->second.allow) {
    if (scope_entry_matches(entry, url)) return true;
  }
  return false;
}

// A "paths" list takes precedence even when empty: {"paths": [], "path": "/a"} gives no items.
// "path" is read only when "paths" is absent or not a list. Entries that are not strings are
// skipped, so ["/a", 3] gives just "/a".
Result<std::vector<std::string>> reveal_item_paths(std::string_view args_json) {
  json args = json::parse(args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  std::vector<std::string> paths;
  if (auto p = args.find("paths"); p != args.end() && p->is_array()) {
    for (const auto& each : *p) {
      if (each.is_string()) paths.push_back(each.get<std::string>());
    }
  } else if (auto p = args.find("path"); p != args.end() && p->is_string()) {
    paths.push_back(p->get<std::string>());
  }
  // One bad path refuses the whole request, so nothing is revealed in part.
  for (const auto& path : paths) {
    if (auto ok = paths::reject_nul_path_text(path); !ok) return fail(std::move(ok.error()));
  }
  return paths;
}

std::unique_ptr<Plugin> opener_plugin(bool intercept_links) { return std::make_unique<OpenerPlugin>(intercept_links); }

}  // namespace vlm::shell
