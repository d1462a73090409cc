#include "shell/key_value_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vlm::shell {

Result<std::unique_ptr<KeyValueStore>> KeyValueStore::open(std::filesystem::path path) {
  std::unique_ptr<KeyValueStore> store(new KeyValueStore(std::move(path)));
  std::ifstream in(store->path_, std::ios::binary);
  if (!in) return store;
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return fail(AppError::json("store file " + store->path_.string() + " is not a JSON object"));
  }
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
    for (const auto& [k, v] : values_) doc[k] = nlohmann::json::parse(v);
  }
  const std::string text = doc.dump(2);
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  const std::string temp = path_.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(AppError::io_from_errno(errno, "create " + temp));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(AppError::io_from_errno(err, "write " + temp));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The descriptor is closed whether or not the flush worked.
  const int sync_error = ::fsync(fd) == 0 ? 0 : errno;
  const int close_error = ::close(fd) == 0 ? 0 : errno;
  if (sync_error != 0 || close_error != 0) {
    ::unlink(temp.c_str());
    return fail(AppError::io_from_errno(sync_error != 0 ? sync_error : close_error, "flush " + temp));
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(AppError::io_from_errno(err, "replace " + path_.string()));
  }
  return {};
}

}  // namespace vlm::shell
