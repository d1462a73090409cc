/*
 * Keeps each value in memory as compact JSON text under its key, behind one mutex. open() fills
 * the map from the file, the other calls work on the map alone, and changes reach the disk only
 * through save().
 */
#include "shell/key_value_store.hpp"

#include <sys/types.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/platform/atomic_file.hpp"

namespace vlm::shell {

namespace {

// The store may hold whatever the page keeps; only its owner reads it.
constexpr mode_t kStoreFileMode = 0600;

}  // namespace

Result<std::unique_ptr<KeyValueStore>> KeyValueStore::open(std::filesystem::path path) {
  std::unique_ptr<KeyValueStore> store(new KeyValueStore(std::move(path)));
  std::ifstream in(store->path_, std::ios::binary);
  if (!in) return store;
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  // An empty file ends up here too, since empty text is not JSON.
  if (doc.is_discarded() || !doc.is_object()) {
    return fail(AppError::json("store file " + store->path_.string() + " is not a JSON object"));
  }
  // A file holding {"a": [1, 2]} gives the key a the text [1,2]; a string value keeps its quotes.
  for (const auto& [key, value] : doc.items()) store->values_[key] = value.dump();
  return store;
}

std::optional<std::string> KeyValueStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Status KeyValueStore::set(const std::string& key, std::string_view json_value) {
  // Parsed before the lock is taken, so a bad value changes nothing and others do not wait for the
  // parsing.
  const auto parsed = nlohmann::json::parse(json_value, nullptr, false);
  if (parsed.is_discarded()) return fail(AppError::invalid("store value is not JSON"));
  std::lock_guard lock(mutex_);
  values_[key] = parsed.dump();
  return {};
}

bool KeyValueStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return values_.erase(key) > 0;
}

void KeyValueStore::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

std::vector<std::string> KeyValueStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

std::size_t KeyValueStore::size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

Status KeyValueStore::save() const {
  nlohmann::json doc = nlohmann::json::object();
  {
    std::lock_guard lock(mutex_);
    // Cannot fail on a stored value: open() and set() store only what dump() wrote.
    for (const auto& [k, v] : values_) doc[k] = nlohmann::json::parse(v);
  }
  // Formatting and writing happen after the lock is released, so a slow disk does not hold up
  // readers.
  const std::string text = doc.dump(2);
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  return platform::replace_file(path_, text, kStoreFileMode);
}

}  // namespace vlm::shell
