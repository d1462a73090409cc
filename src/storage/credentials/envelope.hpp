// The sealed form of one secret: an AES-256-GCM envelope bound to its entry name. Pure apart from
// the system's random source (a fresh nonce for every sealing).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"

namespace vlm::credentials {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kMaxSecretBytes = 16384;
inline constexpr std::size_t kMaxEntryNameBytes = 128;
inline constexpr std::string_view kInvalidReferenceText = "无效的密钥引用";

// The 256-bit store key; its bytes are overwritten with zeros when it goes away.
class StoreKey {
 public:
  StoreKey() = default;
  explicit StoreKey(const std::array<std::uint8_t, kKeyBytes>& bytes) : bytes_(bytes) {}
  StoreKey(const StoreKey&) = default;
  StoreKey& operator=(const StoreKey&) = default;
  ~StoreKey();

  const std::array<std::uint8_t, kKeyBytes>& bytes() const { return bytes_; }
  std::array<std::uint8_t, kKeyBytes>& bytes() { return bytes_; }

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_{};
};

// 1 to 128 bytes, each an ASCII letter or digit, ".", "_" or "-".
bool is_valid_entry_name(std::string_view name);
// The Invalid error for a bad name, or nothing.
Status check_entry_name(std::string_view name);

// Seals `value` under `name` and returns the envelope object {version, algorithm, nonce, ciphertext}.
Result<nlohmann::json> encrypt_credential(const StoreKey& key, std::string_view name, std::string_view value);
// Opens an envelope stored under `name`; any tampering, another name or another key fails.
Result<std::string> decrypt_credential(const StoreKey& key, std::string_view name, const nlohmann::json& envelope);

// Overwrites a string's bytes, spare capacity included, before it is dropped.
void wipe(std::string& text);

}  // namespace vlm::credentials
