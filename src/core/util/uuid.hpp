// Random (version 4) UUIDs and the prefixed identifiers built from them ("txn_<uuid>").
#pragma once

#include <string>
#include <string_view>

namespace vlm::util {

// 36 characters, lower-case, hyphenated.
std::string new_uuid_v4();
// "<prefix>_<uuid>"
std::string new_prefixed_id(std::string_view prefix);
// "<prefix>_" and the 32 lower-case hexadecimal digits of a new version-4 UUID, without hyphens
// (the identifiers of the agent's records: "conv_…", "msg_…").
std::string new_compact_prefixed_id(std::string_view prefix);
bool is_uuid_text(std::string_view text);
// The canonical form only: 36 characters, lower-case hexadecimal, hyphenated.
bool is_canonical_uuid_text(std::string_view text);

}  // namespace vlm::util
