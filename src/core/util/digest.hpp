// SHA-256 digests as 64 lower-case hexadecimal digits. Files are hashed in constant memory
// (one 128 KiB buffer per call).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::util {

inline constexpr std::size_t kDigestReadBufferSize = 131072;

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal text of bytes, the high half of each byte first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Decodes hexadecimal text of either case; nullopt-like failure for odd length or other characters.
Result<std::string> hex_decode(std::string_view text);

// Reads from the descriptor's current position to its end. A read error ends the operation with
// that error (an interrupted read is not retried); `stop`, checked before each buffer's read, ends
// it with Cancelled.
Result<std::string> sha256_hex_of_file(int fd, const std::stop_token& stop = {});
// As above, but stops once `limit` bytes were read; never reads past the limit.
Result<std::string> sha256_hex_of_file_limited(int fd, std::uint64_t limit, const std::stop_token& stop = {});
std::string sha256_hex_of_reader_range(std::string_view bytes);

Sha256Digest sha256(std::string_view bytes);

// An incremental SHA-256 computation.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An incremental SHA-512 computation (the digest some mod sources publish beside SHA-256).
class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;

  void update(std::string_view bytes);
  // 128 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlm::util
