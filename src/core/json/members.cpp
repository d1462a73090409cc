#include "core/json/members.hpp"

#include <cassert>
#include <utility>

#include <nlohmann/json.hpp>

namespace vlm::json {

namespace detail {

void append_compact_members(std::string_view text, nlohmann::ordered_json& object) {
  // Our own output of a record, so it is a well-formed object.
  auto members = nlohmann::ordered_json::parse(text);
  assert(members.is_object() && "a described record is written as an object");
  if (object.is_null()) object = nlohmann::ordered_json::object();
  for (auto& [key, value] : members.items()) object[key] = std::move(value);
}

}  // namespace detail

void write_chunk_length(nlohmann::ordered_json& object, std::uint64_t length) {
  if (object.is_null()) object = nlohmann::ordered_json::object();
  object["chunkLength"] = length;
}

}  // namespace vlm::json
