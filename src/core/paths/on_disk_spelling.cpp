#include "core/paths/on_disk_spelling.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "core/util/unicode_text.hpp"

namespace vlm::paths {

namespace fs = std::filesystem;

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
      std::vector<std::string> matches;
      std::error_code error;
      for (fs::directory_iterator it(current, error), end; !error && it != end; it.increment(error)) {
        std::string entry = it->path().filename().native();
        if (util::lower_case_full(entry) == key) matches.push_back(std::move(entry));
      }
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
