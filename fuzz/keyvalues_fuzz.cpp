// Feeds arbitrary bytes to the KeyValues reader: it must return an object or an error, never
// crash, overflow its stack or read outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "games/scan/keyvalues.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vlm::games_scan::parse_keyvalues_text(text);
  return 0;
}
