// Size measures of JSON values that never copy the value: an estimate of the heap it holds, and
// the length of its compact text counted without writing it. Pure.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace vlm::mcp {

// Strings count their capacity; arrays 32 bytes per allocated slot plus their elements; objects,
// per entry, the key's capacity, the value and 224 bytes; everything else 0.
std::uint64_t json_value_heap_size(const nlohmann::json& value);

// The length of the value's compact JSON text; none as soon as it would pass `limit`.
std::optional<std::uint64_t> bounded_json_length(const nlohmann::json& value, std::uint64_t limit);

}  // namespace vlm::mcp
