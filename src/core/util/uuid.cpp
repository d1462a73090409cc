#include "core/util/uuid.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/rand.h>

#include "core/util/digest.hpp"

namespace vlm::util {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  // Without the system random source no identifier can be trusted to be unique.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("system random source unavailable");
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string new_prefixed_id(std::string_view prefix) { return std::string(prefix) + "_" + new_uuid_v4(); }

std::string new_compact_prefixed_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  for (const char c : new_uuid_v4()) {
    if (c != '-') id += c;
  }
  return id;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_canonical_uuid_text(std::string_view text) {
  if (!is_uuid_text(text)) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return true;
}

}  // namespace vlm::util
