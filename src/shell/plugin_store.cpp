/*
 * Gives the page named key-value stores, each kept in a file of its own. Each command first turns
 * its "path" into an open store, then works on that store and replies in JSON. A store is opened
 * on first use and stays in the map for the plug-in's lifetime, so later commands share it. At
 * shutdown every opened store is saved.
 */
#include <map>
#include <nlohmann/json.hpp>

#include "shell/key_value_store.hpp"
#include "shell/plugins.hpp"

namespace vlm::shell {
namespace {

using nlohmann::json;

class StorePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "store"; }

  bool handle(App& app, const CommandRequest& request, const Responder& reply) override {
    const std::string command = request.command.substr(request.command.find('|') + 1);
    json args = json::parse(request.args_json, nullptr, false);
    if (!args.is_object()) args = json::object();
    // Comes before the command is looked at, so a refused path is answered with an error whatever
    // the command.
    auto store = open(app, args.value("path", ""));
    if (!store) {
      reply.reject_text(store.error().display());
      return true;
    }
    // Stays valid after open() has released the lock: entries are never erased from the map.
    KeyValueStore& s = **store;
    const std::string key = args.value("key", "");
    if (command == "load") return reply.resolve(json(args.value("path", "")).dump()), true;
    if (command == "get") {
      auto value = s.get(key);
      // The second element tells a stored null from a missing key: [null,true] against
      // [null,false].
      return reply.resolve(json::array({value ? json::parse(*value) : json(), value.has_value()}).dump()), true;
    }
    if (command == "has") return reply.resolve(json(s.get(key).has_value()).dump()), true;
    if (command == "set") {
      // A call without "value" stores null. Values are kept as JSON text, which "get" parses
      // again.
      if (auto status = s.set(key, args.value("value", json()).dump()); !status)
        return reply.reject_text(status.error().display()), true;
      return reply.resolve("null"), true;
    }
    if (command == "delete") return reply.resolve(json(s.remove(key)).dump()), true;
    if (command == "clear") return s.clear(), reply.resolve("null"), true;
    if (command == "keys") return reply.resolve(json(s.keys()).dump()), true;
    if (command == "length") return reply.resolve(json(s.size()).dump()), true;
    if (command == "save") {
      if (auto status = s.save(); !status) return reply.reject_text(status.error().display()), true;
      return reply.resolve("null"), true;
    }
    return false;
  }

  void shutdown(App&) override {
    std::lock_guard lock(mutex_);
    // A failed save does not stop the loop; the remaining stores are still saved.
    for (auto& [path, store] : stores_) (void)store->save();
  }

 private:
  // Stores live below the application-data folder; a path that would leave it is refused.
  Result<KeyValueStore*> open(App& app, const std::string& relative) {
    if (relative.empty()) return fail(AppError::invalid("store path is empty"));
    const std::filesystem::path rel(relative);
    if (rel.is_absolute()) return fail(AppError::path_escape("store path must be relative"));
    // Compares whole path components: "a/../b" is refused although it would stay inside, while
    // "a..b" passes.
    for (const auto& part : rel) {
      if (part == "..") return fail(AppError::path_escape("store path leaves the application-data folder"));
    }
    // Held across both lookup and opening, so two commands naming the same new path get one store,
    // not two over the same file.
    std::lock_guard lock(mutex_);
    auto it = stores_.find(relative);
    if (it != stores_.end()) return it->second.get();
    auto store = KeyValueStore::open(app.app_data_dir() / rel);
    // A failure is not remembered; the next command with this path tries to open it again.
    if (!store) return fail(store.error());
    return stores_.emplace(relative, std::move(*store)).first->second.get();
  }

  // Guards the map; handle() works on a store after the lock is released.
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<KeyValueStore>> stores_;
};

}  // namespace

std::unique_ptr<Plugin> store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace vlm::shell
