#include "core/paths/on_disk_spelling.hpp"

#include <dirent.h>

#include <string>
#include <vector>

#include "core/util/ascii_text.hpp"
#include "core/util/unicode_text.hpp"

namespace vlm::paths {

namespace fs = std::filesystem;

namespace {

// The entry's full lower case is `key`. A game folder holds thousands of entries, read for every
// file an install places: a plain ASCII name is compared in place, without a copy.
bool folds_to(std::string_view entry, std::string_view key) {
  // The key is in lower case already, so folding it again changes nothing.
  if (util::is_ascii(entry)) return util::equal_ignoring_ascii_case(entry, key);
  return util::lower_case_full(entry) == key;
}

// The entries of `folder` that fold to `key`; none when it cannot be read.
std::vector<std::string> entries_folding_to(const fs::path& folder, std::string_view key) {
  std::vector<std::string> matches;
  DIR* stream = ::opendir(folder.c_str());
  if (stream == nullptr) return matches;
  while (const auto* record = ::readdir(stream)) {
    const std::string_view name = record->d_name;
    if (name == "." || name == "..") continue;
    if (folds_to(name, key)) matches.emplace_back(name);
  }
  ::closedir(stream);
  return matches;
}

}  // namespace

std::optional<fs::path> on_disk_spelling(const fs::path& base, std::string_view relative) {
  fs::path current = base;
  bool exists = true;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto separator = relative.find_first_of("/\\", start);
    const std::string name(
        relative.substr(start, separator == std::string_view::npos ? std::string_view::npos : separator - start));
    std::string chosen = name;
    if (exists && !name.empty()) {
      const std::string key = util::lower_case_full(name);
      auto matches = entries_folding_to(current, key);
      if (matches.size() > 1) return std::nullopt;
      if (matches.empty()) {
        exists = false;
      } else {
        chosen = std::move(matches.front());
      }
    }
    if (!chosen.empty()) current /= chosen;
    if (separator == std::string_view::npos) break;
    start = separator + 1;
  }
  return current;
}

fs::path on_disk_spelling_or_join(const fs::path& base, std::string_view relative) {
  if (auto spelled = on_disk_spelling(base, relative)) return std::move(*spelled);
  std::string joined(relative);
  for (char& c : joined) {
    if (c == '\\') c = '/';
  }
  return base / joined;
}

}  // namespace vlm::paths
