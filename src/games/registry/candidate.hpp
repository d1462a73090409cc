// The game candidate: one folder weighed as a game, with the adapter matches behind the verdict
// and the discovery sources that led to it. It is the answer of identify_game, the element of a
// scan page and the "lastIdentification" kept with a registered game. Pure records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/adapter.hpp"
#include "records/discovery.hpp"

namespace vlm::games {

// One adapter scored for one platform.
struct AdapterMatch {
  std::string slug;
  std::string name;
  std::string version;
  records::Platform platform = records::Platform::Windows;
  double confidence = 0;
  std::vector<std::string> matched_markers;
  std::vector<std::string> missing_required_markers;
  bool distinctive_file_matched = false;
  std::vector<std::string> reasons;

  bool operator==(const AdapterMatch&) const = default;
};

enum class IdentificationStatus : std::uint8_t { HighConfidence, Candidate, Unidentified };

struct GameCandidate {
  std::string root_path;
  std::string name;
  double confidence = 0;
  IdentificationStatus status = IdentificationStatus::Unidentified;
  std::optional<std::string> suggested_adapter_slug;
  std::string platform = "unknown";
  std::vector<AdapterMatch> matches;
  std::vector<records::DiscoverySource> sources;
  bool requires_confirmation = true;
  std::optional<std::string> registered_game_id;
  std::vector<std::string> warnings;
  std::vector<NativeMessage> warning_details;

  bool operator==(const GameCandidate&) const = default;
};

// Appends the message's text to `warnings` and the whole message to `warning_details`.
void push_candidate_warning(GameCandidate& candidate, NativeMessage message);

// "windows", "macos", "linux".
std::string_view platform_text(records::Platform platform);

// The compact JSON text of a candidate.
std::string game_candidate_json(const GameCandidate& candidate);

}  // namespace vlm::games

template <>
struct vlm::json::Record<vlm::NativeMessage> {
  using T = vlm::NativeMessage;
  static constexpr std::string_view name = "NativeMessage";
  static constexpr auto fields = std::tuple{field("key", &T::key), field("args", &T::args), field("message", &T::message)};
};

template <>
struct vlm::json::Record<vlm::games::AdapterMatch> {
  using T = vlm::games::AdapterMatch;
  static constexpr std::string_view name = "AdapterMatch";
  static constexpr auto fields = std::tuple{field("slug", &T::slug),
                                            field("name", &T::name),
                                            field("version", &T::version),
                                            field("platform", &T::platform),
                                            field("confidence", &T::confidence),
                                            field("matchedMarkers", &T::matched_markers),
                                            field("missingRequiredMarkers", &T::missing_required_markers),
                                            field("distinctiveFileMatched", &T::distinctive_file_matched),
                                            field("reasons", &T::reasons)};
};

template <>
struct vlm::json::Enum<vlm::games::IdentificationStatus> {
  static constexpr std::string_view names[] = {"high_confidence", "candidate", "unidentified"};
};

template <>
struct vlm::json::Record<vlm::games::GameCandidate> {
  using T = vlm::games::GameCandidate;
  static constexpr std::string_view name = "GameCandidate";
  static constexpr auto fields = std::tuple{
      field("rootPath", &T::root_path),
      field("name", &T::name),
      field("confidence", &T::confidence),
      field("status", &T::status),
      field("suggestedAdapterSlug", &T::suggested_adapter_slug),
      field("platform", &T::platform),
      field("matches", &T::matches),
      field("sources", &T::sources),
      field("requiresConfirmation", &T::requires_confirmation),
      field("registeredGameId", &T::registered_game_id),
      field("warnings", &T::warnings),
      field("warningDetails", &T::warning_details).default_if_absent().omit_if_empty()};
};
