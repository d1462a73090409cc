// The choice of one CurseForge file from a file list: available, of the wanted project, carrying
// the wanted game version, and the newest by its publication instant. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vlm::sources {

bool is_curseforge_candidate(const nlohmann::json& file, std::string_view project_id,
                             const std::optional<std::string>& game_version);
// The candidate with the latest "fileDate" instant (RFC 3339, offsets honoured); a missing or bad
// date is the oldest; of equal instants the later file in the list. Null without a candidate.
const nlohmann::json* select_newest_curseforge_file(const nlohmann::json& files, std::string_view project_id,
                                                    const std::optional<std::string>& game_version);

}  // namespace vlm::sources
