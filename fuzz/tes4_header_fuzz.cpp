// Feeds arbitrary bytes to the plugin header parser, once as the whole file and once as a cut
// prefix. Whatever it accepts must hold what the load-order check relies on: at most 256
// masters, each a plugin file name without separators and no two alike in ASCII case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "mods/diagnostics_bethesda/tes4_header.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check(const vlm::diagnostics::Tes4Masters& result) {
  if (!result) {
    require(!result.error().reason.empty());
    return;
  }
  require(result->size() <= vlm::diagnostics::kTes4MaxMasters);
  std::set<std::string> keys;
  for (const auto& name : *result) {
    require(!name.empty() && name.size() <= 1024);
    require(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
    std::string key = name;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    require(keys.insert(key).second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check(vlm::diagnostics::parse_tes4_header(bytes, size));
  check(vlm::diagnostics::parse_tes4_header(bytes, static_cast<std::uint64_t>(size) + 1));
  return 0;
}
