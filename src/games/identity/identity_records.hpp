// The records online identity exchanges with the front end: a web candidate, the stored evidence
// of one search and the local preview of a folder. Pure records.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/describe.hpp"
#include "games/registry/candidate.hpp"
#include "records/web_search.hpp"

namespace vlm::game_identity {

// One web result as offered to the user. The search fills both name and title from the hit's
// title; the name finally registered comes from the confirmation request instead. A candidate is
// chosen by its position in the list, so the order must be kept.
struct GameIdentityCandidate {
  std::string name;
  std::string title;
  std::string url;
  std::string snippet;

  bool operator==(const GameIdentityCandidate&) const = default;
};

struct GameIdentitySearch {
  // Base id, underscore and integrity tag once sealed; changing any other field afterwards makes
  // the tag fail.
  std::string id;
  std::string root_path;
  std::string fingerprint;
  std::string query;
  records::GameIdentityStatus status = records::GameIdentityStatus::Available;
  std::string message;
  std::vector<GameIdentityCandidate> candidates;
  std::string created_at;
  // May be absent in stored evidence; confirmation then falls back to the legacy provider name.
  std::optional<std::string> provider;

  bool operator==(const GameIdentitySearch&) const = default;
};

// Returned to the caller and not stored. Its fingerprint is what the search request must send back
// as the expected one.
struct GameIdentityPreview {
  std::string root_path;
  std::string fingerprint;
  games::GameCandidate local_candidate;
  std::vector<std::string> signals;
  // Empty when the suggestion built from the local candidate's name breaks the public query rules.
  std::string suggested_query;
  std::vector<std::string> warnings;
};

}  // namespace vlm::game_identity

template <>
struct vlm::json::Record<vlm::game_identity::GameIdentityCandidate> {
  using T = vlm::game_identity::GameIdentityCandidate;
  static constexpr std::string_view name = "GameIdentityCandidate";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("title", &T::title), field("url", &T::url),
                                            field("snippet", &T::snippet)};
};

// This description also fixes the text the integrity tag is computed over. Renaming, adding or
// reordering members can make searches already stored fail their check.
template <>
struct vlm::json::Record<vlm::game_identity::GameIdentitySearch> {
  using T = vlm::game_identity::GameIdentitySearch;
  static constexpr std::string_view name = "GameIdentitySearch";
  // An empty provider is left out rather than written as null, so evidence stored without one
  // serialises to the same text again and its tag still matches.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("rootPath", &T::root_path),
                                            field("fingerprint", &T::fingerprint),
                                            field("query", &T::query),
                                            field("status", &T::status),
                                            field("message", &T::message),
                                            field("candidates", &T::candidates),
                                            field("createdAt", &T::created_at),
                                            field("provider", &T::provider).omit_if_none()};
};

// Not covered by any tag, so these names matter only to whoever reads the preview's JSON.
template <>
struct vlm::json::Record<vlm::game_identity::GameIdentityPreview> {
  using T = vlm::game_identity::GameIdentityPreview;
  static constexpr std::string_view name = "GameIdentityPreview";
  static constexpr auto fields = std::tuple{field("rootPath", &T::root_path),
                                            field("fingerprint", &T::fingerprint),
                                            field("localCandidate", &T::local_candidate),
                                            field("signals", &T::signals),
                                            field("suggestedQuery", &T::suggested_query),
                                            field("warnings", &T::warnings)};
};
