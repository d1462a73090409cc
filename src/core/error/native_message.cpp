/*
 * Turns an AppError or a catalogue key into a NativeMessage, and a NativeMessage into JSON text.
 * The catalogue is parsed once, on first use, and both the lookup by key and the scan for legacy
 * texts read that one shared copy. A malformed catalogue or an unknown key ends the process
 * through defect instead of returning an error. app_error_to_display_string chains the two steps:
 * first the message is chosen, then it is written as JSON.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"

namespace vlm {

namespace detail {
extern const std::string_view kNativeMessageCatalog;
}

namespace {

struct CatalogEntry {
  std::string key;
  std::string zh_cn;
  std::string legacy;  // empty: none
};

struct Catalog {
  std::vector<CatalogEntry> entries;  // catalogue order
  // Maps a key to its index in entries; an index stays right when the vector grows, where a
  // pointer would not.
  std::unordered_map<std::string, std::size_t> by_key;
};

[[noreturn]] void defect(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const Catalog& catalog() {
  static std::once_flag once;
  static Catalog loaded;
  // Threads that arrive during the first load wait for it; afterwards the catalogue is only read,
  // so references into it stay valid without a lock.
  std::call_once(once, [] {
    // With exceptions turned off, bad JSON comes back as a discarded value, tested next. The
    // ordered type keeps the text's own order, which decides the first legacy match.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(detail::kNativeMessageCatalog, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) defect("valid native message catalog");
    for (const auto& [key, value] : doc.items()) {
      if (!value.is_object() || !value.contains("zh-CN") || !value["zh-CN"].is_string()) {
        defect("valid native message catalog");
      }
      CatalogEntry entry{key, value["zh-CN"].get<std::string>(), {}};
      if (auto it = value.find("legacy"); it != value.end()) {
        if (!it->is_string()) defect("valid native message catalog");
        entry.legacy = it->get<std::string>();
      }
      // The size before the push is the index this entry is about to get. It must be recorded
      // first, because the push moves the key away.
      loaded.by_key.emplace(entry.key, loaded.entries.size());
      loaded.entries.push_back(std::move(entry));
    }
  });
  return loaded;
}

const CatalogEntry& entry_for(std::string_view key) {
  const auto& cat = catalog();
  auto it = cat.by_key.find(std::string(key));
  if (it == cat.by_key.end()) defect("known native message key");
  return cat.entries[it->second];
}

// Fills "{name}" placeholders from `args`. Inserted values are not scanned again, and a "{"
// without a later "}" is copied as it stands.
std::string fill_placeholders(std::string_view text, const std::map<std::string, std::string>& args) {
  std::string out;
  std::size_t cursor = 0;
  while (true) {
    const auto open = text.find('{', cursor);
    if (open == std::string_view::npos) break;
    const auto close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(cursor, open - cursor));
    const std::string name(text.substr(open + 1, close - open - 1));
    if (auto it = args.find(name); it != args.end()) {
      out += it->second;
    } else {
      // An unknown name keeps its braces. With a = "{b}" and b = "2", "{a}{b}{c}" becomes
      // "{b}2{c}": the cursor moves on in the template and never returns to the output.
      out.append(text.substr(open, close - open + 1));
    }
    cursor = close + 1;
  }
  out.append(text.substr(cursor));
  return out;
}

}  // namespace

std::string_view native_message_catalog_text() { return detail::kNativeMessageCatalog; }

std::vector<std::string> native_message_catalog_keys() {
  std::vector<std::string> keys;
  for (const auto& e : catalog().entries) keys.push_back(e.key);
  return keys;
}

NativeMessage localize_native_message_key(std::string_view key) {
  const auto& entry = entry_for(key);
  return NativeMessage{entry.key, {}, entry.zh_cn};
}

NativeMessage localize_native_message(std::string_view key, const std::vector<std::pair<std::string, std::string>>& args) {
  const auto& entry = entry_for(key);
  NativeMessage message{entry.key, {}, {}};
  // A name given twice keeps its last value.
  for (const auto& [name, value] : args) message.args[name] = value;
  message.message = fill_placeholders(entry.zh_cn, message.args);
  return message;
}

NativeMessage app_error_to_native_message(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::Presented: return error.presented_message();
    case ErrorKind::Cancelled: return localize_native_message_key("error.cancelled");
    case ErrorKind::ContextLength: return NativeMessage{"error.raw", {}, error.text()};
    default: break;
  }
  const std::string key(error_kind_key(error.kind()));
  const std::string& detail = error.text();

  // A Chinese text that a catalogue entry also raises under this kind's key is reported under the
  // entry's own key, so the front end can show it in the user's language.
  for (const auto& entry : catalog().entries) {
    // The first match in catalogue order wins. The texts are compared before any filling, so the
    // detail must equal the stored text exactly, braces included.
    if (!entry.legacy.empty() && entry.legacy == key && entry.zh_cn == detail) {
      return NativeMessage{entry.key, {}, error.display()};
    }
  }
  // Raw text goes out as it is, with no catalogue lookup and no args.
  if (key == "error.raw") return NativeMessage{"error.raw", {}, detail};
  return localize_native_message(key, {{"detail", detail}});
}

std::string native_message_json(const NativeMessage& message) {
  nlohmann::ordered_json object;
  object["key"] = message.key;
  object["args"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : message.args) object["args"][name] = value;
  object["message"] = message.message;
  try {
    // dump throws on a string that is not valid UTF-8; the handler then returns a JSON string in
    // place of the usual object.
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    // The reply must still be JSON: the writer's own complaint, as a string.
    return nlohmann::json(std::string(e.what())).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::string app_error_to_display_string(const AppError& error) {
  return native_message_json(app_error_to_native_message(error));
}

}  // namespace vlm
