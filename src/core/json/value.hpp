// Plain JSON values with the record reader's syntax rules and the record writer's compact form.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/read_error.hpp"

namespace vlm::json {

// Reads any JSON value from a whole text: the same syntax errors, positions and nesting limit as
// record reading. A key given twice in one object is not an error here: the last one wins.
std::expected<nlohmann::json, ReadError> read_json_value(std::string_view text);

// The members of the object a whole text holds, in order: each key with the raw text of its
// value. Keys and the object's shape are read strictly; values are only passed over, as a record
// passes over a member it does not declare (escapes are not paired up), so a member that
// read_json_value refuses is still found and can be refused on its own.
using MemberTexts = std::vector<std::pair<std::string, std::string_view>>;
std::expected<MemberTexts, ReadError> read_object_member_texts(std::string_view text);

// Appends the compact text of a value (objects in the value's own key order, which for
// nlohmann::json is ascending byte order).
void write_compact(const nlohmann::json& value, std::string& out);
// The compact text of a value, as write_compact appends it.
std::string compact_text(const nlohmann::json& value);

// Strict value equality: the same type on both sides (an integer never equals a floating-point
// number, whatever their values), arrays element by element, objects by key set and values.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vlm::json
