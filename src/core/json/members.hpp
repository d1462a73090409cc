// Writers of members into an object that a caller builds by hand: a described record's members
// under the record's own keys, order and write policies (so its description stays the only place
// that names them), and a few single members that several records share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json/record.hpp"

namespace vlm::json {

namespace detail {
// Copies the members of a compact object text this module wrote into `object`, in text order.
void append_compact_members(std::string_view text, nlohmann::ordered_json& object);
}  // namespace detail

// Appends the members of a described record to `object` (made an object when null). A member
// already in `object` is replaced where it stands.
template <class T>
requires detail::DescribedRecord<T>
void append_members(nlohmann::ordered_json& object, const T& record) {
  detail::append_compact_members(write(record), object);
}

// Writes "chunkLength": the length of a chunk a record reports.
void write_chunk_length(nlohmann::ordered_json& object, std::uint64_t length);

}  // namespace vlm::json
