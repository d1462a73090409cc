// One chunk of a PNG stream: its length, four-letter type, data and CRC-32 over type and data, read
// only when all of it is there and right. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vlm::util {

// Reads one PNG chunk of the expected four-letter type at the cursor. On success the data (a view
// into the cursor's bytes) and the cursor moved past the chunk; otherwise none and the cursor
// unchanged. Nothing is skipped: the next chunk must be of the expected type.
std::optional<std::span<const std::uint8_t>> read_png_chunk(std::span<const std::uint8_t>& cursor, std::string_view type);

}  // namespace vlm::util
