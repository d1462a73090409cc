// A JSON file of keys and values, loaded on open and written whole on save (to a temporary file
// that replaces the old one, so a failed save keeps the previous file). Touches one file.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error/app_error.hpp"

namespace vlm::shell {

class KeyValueStore {
 public:
  // Reads the file when it exists; a missing file is an empty store.
  static Result<std::unique_ptr<KeyValueStore>> open(std::filesystem::path path);

  // Values are JSON texts.
  std::optional<std::string> get(const std::string& key) const;
  Status set(const std::string& key, std::string_view json_value);
  bool remove(const std::string& key);
  void clear();
  std::vector<std::string> keys() const;
  std::size_t size() const;
  Status save() const;

 private:
  explicit KeyValueStore(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

}  // namespace vlm::shell
