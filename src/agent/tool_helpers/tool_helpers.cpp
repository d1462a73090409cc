#include "agent/tool_helpers/tool_helpers.hpp"

#include <limits>

#include <nlohmann/json.hpp>
#include <zlib.h>

namespace vlm::agent {
namespace {

constexpr std::size_t kChunkFrameBytes = 12;  // length, type and CRC around the data

std::optional<std::uint64_t> read_decimal_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint32_t read_big_endian(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

}  // namespace

std::optional<std::string_view> single_text_content(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->size() != 1) return std::nullopt;
  const auto& element = (*content)[0];
  if (!element.is_object()) return std::nullopt;
  const auto type = element.find("type");
  if (type == element.end() || *type != "text") return std::nullopt;
  const auto text = element.find("text");
  if (text == element.end() || !text->is_string()) return std::nullopt;
  return std::string_view(text->get_ref<const std::string&>());
}

bool decimal_ids_equal(std::string_view a, std::string_view b) {
  const auto left = read_decimal_id(a);
  const auto right = read_decimal_id(b);
  return left && right && *left == *right;
}

AppError nexus_result_scope_error() { return AppError::other(std::string(kNexusResultScopeText)); }

std::optional<std::span<const std::uint8_t>> read_png_chunk(std::span<const std::uint8_t>& cursor,
                                                            std::string_view type) {
  if (cursor.size() < 8 || type.size() != 4) return std::nullopt;
  const std::uint64_t length = read_big_endian(cursor.first(4));
  if (cursor.size() < kChunkFrameBytes + length) return std::nullopt;
  const auto type_and_data = cursor.subspan(4, 4 + length);
  for (std::size_t i = 0; i < 4; ++i) {
    if (type_and_data[i] != static_cast<std::uint8_t>(type[i])) return std::nullopt;
  }
  const auto crc = ::crc32(::crc32(0L, Z_NULL, 0), type_and_data.data(), static_cast<uInt>(type_and_data.size()));
  if (crc != read_big_endian(cursor.subspan(8 + length, 4))) return std::nullopt;
  const auto data = type_and_data.subspan(4);
  cursor = cursor.subspan(kChunkFrameBytes + length);
  return data;
}

}  // namespace vlm::agent
