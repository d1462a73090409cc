// What a caller hands to the trash: the paths to move out of a game folder, the game they belong
// to and a reason copied onto every trash item. Read from the `trash_paths` command argument and
// from the agent tool's arguments. Keys the record does not declare are skipped. Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::records {

struct TrashRequest {
  std::vector<std::string> paths;
  std::optional<std::string> game_id;
  // Absent reads as the empty text; null is refused.
  std::string reason;

  bool operator==(const TrashRequest&) const = default;
};

// Json error with the reader's message. An array goes to read_trash_request_array.
Result<TrashRequest> trash_request_from_value(const nlohmann::json& value);

// The array form [paths, game_id, reason]: the game id and the reason may be left off (no game,
// the empty reason); given, the game id is a text or null and the reason a text.
Result<TrashRequest> read_trash_request_array(const nlohmann::json& array);

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::TrashRequest> {
  using T = vlm::records::TrashRequest;
  static constexpr std::string_view name = "TrashRequest";
  static constexpr auto fields = std::tuple{field("paths", &T::paths), field("game_id", &T::game_id),
                                            field("reason", &T::reason).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
