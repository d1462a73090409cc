/*
 * Takes one length-prefixed PNG chunk off the front of a byte view, checking bounds, type and
 * checksum in that order before the caller's cursor moves.
 */
#include "core/util/png_chunk.hpp"

#include <zlib.h>

namespace vlm::util {
namespace {

constexpr std::size_t kChunkFrameBytes = 12;  // length, type and CRC around the data
constexpr std::size_t kChunkTypeBytes = 4;

std::uint32_t read_big_endian(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

}  // namespace

std::optional<std::span<const std::uint8_t>> read_png_chunk(std::span<const std::uint8_t>& cursor, std::string_view type) {
  if (cursor.size() < 8 || type.size() != kChunkTypeBytes) return std::nullopt;
  // Held in 64 bits so that adding the 12 frame bytes cannot wrap, even for a length of
  // 0xFFFFFFFF.
  const std::uint64_t length = read_big_endian(cursor.first(4));
  if (cursor.size() < kChunkFrameBytes + length) return std::nullopt;
  const auto type_and_data = cursor.subspan(4, kChunkTypeBytes + length);
  for (std::size_t i = 0; i < kChunkTypeBytes; ++i) {
    if (type_and_data[i] != static_cast<std::uint8_t>(type[i])) return std::nullopt;
  }
  const auto crc = ::crc32(::crc32(0L, Z_NULL, 0), type_and_data.data(), static_cast<uInt>(type_and_data.size()));
  // The stored CRC follows the data: for 13 data bytes it lies at offset 21, and the whole chunk
  // takes 25 bytes.
  if (crc != read_big_endian(cursor.subspan(8 + length, 4))) return std::nullopt;
  const auto data = type_and_data.subspan(kChunkTypeBytes);
  cursor = cursor.subspan(kChunkFrameBytes + length);
  return data;
}

}  // namespace vlm::util
