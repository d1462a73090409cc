// Small helpers kept beside the agent tools for other parts of the program: the single text of an
// MCP tool result, the equality of two decimal identifiers, the Nexus search's refusal and a PNG
// chunk reader. Pure functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"

namespace vlm::agent {

inline constexpr std::string_view kNexusResultScopeText = "Nexus 搜索结果格式或游戏范围无效";

// The text of a result whose "content" is exactly one {"type":"text","text":...} element; none
// for any other shape. A view into `result`.
std::optional<std::string_view> single_text_content(const nlohmann::json& result);

// Both texts read as unsigned 64-bit decimals (one leading "+" allowed, leading zeros allowed,
// nothing else) and the numbers are equal. A text that does not read makes it false.
bool decimal_ids_equal(std::string_view a, std::string_view b);

// The Nexus search's refusal of a reply it cannot accept: Other "Nexus 搜索结果格式或游戏范围无效".
AppError nexus_result_scope_error();

// Reads one PNG chunk of the expected four-letter type at the cursor (length, type, data, CRC-32
// over type and data). On success the data (a view into the cursor's bytes) and the cursor moved
// past the chunk; otherwise none and the cursor unchanged.
std::optional<std::span<const std::uint8_t>> read_png_chunk(std::span<const std::uint8_t>& cursor,
                                                            std::string_view type);

}  // namespace vlm::agent
