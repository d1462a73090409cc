// Feeds arbitrary bytes to the path-text parsers. Whatever they accept must hold the promises
// the rest of the safe layer relies on: every component a single valid name (no separator, no
// "." or "..", never empty), at most 256 of them, and each a slice of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/safe_fs/safe_path.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_name(std::string_view name) {
  require(!name.empty());
  require(name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos);
  require(name.find('\0') == std::string_view::npos);
  require(name != "." && name != "..");
  require(name.back() != '.' && name.back() != ' ');
  require(vlm::safe_fs::validate_windows_name(name).has_value());
}

bool within(std::string_view outer, std::string_view inner) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto parsed = vlm::safe_fs::parse_safe_path(text)) {
    require(!text.empty() && text.front() == '/');
    require(parsed->components.size() <= vlm::safe_fs::kMaxPathComponents);
    for (auto name : parsed->components) {
      check_name(name);
      require(within(text, name));
    }
  } else {
    require(parsed.error().kind() == vlm::ErrorKind::Denied);
  }

  if (auto child = vlm::safe_fs::validate_child_name(text)) {
    check_name(child->name);
    require(within(text, child->name));
    require(child->parent.empty() || within(text, child->parent));
    // The parent part splits again into valid names.
    auto pieces = vlm::safe_fs::split_relative_path(child->parent);
    require(pieces.has_value());
    for (auto piece : *pieces) check_name(piece);
  }
  return 0;
}
