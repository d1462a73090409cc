// The writer of a web search candidate's members into an object built by hand. Pure.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "games/identity/identity_records.hpp"

namespace vlm::game_identity {

// "name", "title", "url", "snippet", under the candidate record's own description.
void write_search_result_fields(nlohmann::ordered_json& object, const GameIdentityCandidate& candidate);

}  // namespace vlm::game_identity
