/*
 * Turns disk markers into a ranked verdict on a folder. choose_adapter_match scores every adapter
 * once for each of its platforms, keeps the best platform, sorts the matches best first and passes
 * the candidate to apply_identification_verdict, which compares the first two. A score starts from
 * marker weights, and the later checks can only lower it to a cap, so their order does not affect
 * the result. The sort has to come before the verdict, because both the verdict and the choice of
 * name take the front element as the best.
 */
#include "games/registry/adapter_match.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <set>

#include "core/util/utf8.hpp"
#include "games/registry/game_root.hpp"

namespace vlm::games {
namespace {

using records::DiscoverySource;
using records::GameAdapter;
using records::Marker;
using records::MarkerKind;
using records::Platform;

// Executables, libraries and master files name one game; folders and configuration files are
// shared by many, so they weigh less and never confirm a layout alone.
bool is_distinctive(const Marker& marker) {
  if (marker.kind != MarkerKind::File) return false;
  const std::string_view name = final_component(marker.path);
  // The last dot decides, so "game.exe.config" has the extension "config" and is not distinctive.
  // The comparison is case-sensitive: "Game.EXE" gets the lower weight.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return extension == "exe" || extension == "dll" || extension == "esm";
}

// A marker counts only as what its resolved path is inside the folder: a link leading out of the
// folder, or a path climbing out of it, is missing; a link leading inside counts as its target.
bool marker_present(std::string_view directory, const Marker& marker) {
  auto resolved = canonicalize(join_path(directory, marker.path));
  if (!resolved || !path_within(directory, *resolved)) return false;
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) return false;
  // A resolved path normally contains no links, so one found here appeared between the two calls
  // and does not count.
  if (S_ISLNK(st.st_mode)) return false;
  // A marker that is not a directory marker accepts anything but a directory, not just regular
  // files.
  return marker.kind == MarkerKind::Directory ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<AdapterMatch> score_adapter_markers(std::string_view directory, const GameAdapter& adapter,
                                                  std::span<const DiscoverySource> sources, Platform platform) {
  AdapterMatch match{.slug = adapter.slug, .name = adapter.name, .version = adapter.version, .platform = platform};
  double required_total = 0;
  double optional_total = 0;
  double matched_required = 0;
  double matched_optional = 0;
  for (const Marker& marker : adapter.markers) {
    // Markers of other platforms enter neither the totals nor the missing list, so they cannot
    // dilute this platform's score.
    if (std::ranges::find(marker.platforms, platform) == marker.platforms.end()) continue;
    const bool distinctive = is_distinctive(marker);
    const double weight = distinctive ? kDistinctiveWeight : kOtherWeight;
    (marker.required ? required_total : optional_total) += weight;
    if (marker_present(directory, marker)) {
      match.matched_markers.push_back(marker.path);
      (marker.required ? matched_required : matched_optional) += weight;
      if (distinctive) match.distinctive_file_matched = true;
    } else if (marker.required) {
      match.missing_required_markers.push_back(marker.path);
    }
  }

  // Launchers may report different App IDs for one folder. Agreement with one of them is enough,
  // and the others then cause no penalty.
  std::set<std::string> app_ids;
  for (const auto& source : sources) {
    if (source.steam_app_id) app_ids.insert(*source.steam_app_id);
  }
  const bool app_id_agrees = adapter.steam_app_id && app_ids.contains(*adapter.steam_app_id);

  double score = 0;
  bool full_layout = false;
  // Without a matched marker, an agreeing App ID still keeps the adapter in the list, at 0.15.
  if (match.matched_markers.empty()) {
    if (!app_id_agrees) return std::nullopt;
    score = kAppIdOnlyScore;
  } else if (required_total > 0 && match.missing_required_markers.empty() && match.distinctive_file_matched) {
    full_layout = true;
    // With the required markers complete, optional ones move the score between 0.9 and 1.0. If a
    // folder (weight 1) matches and a dll (weight 4) is absent, that gives 0.9 + 0.1 * 1/5 = 0.92.
    // The test for zero avoids dividing by an empty optional total.
    score = optional_total == 0 ? 1.0 : kFullLayoutBase + kFullLayoutOptionalShare * (matched_optional / optional_total);
  } else {
    // A required exe that is present and a required folder that is missing give 0.7 * 4/5 = 0.56.
    // The factor keeps a partial layout at 0.7 or below, under kHighConfidence whatever matched.
    score = kPartialFactor * (matched_required + matched_optional) / std::max(required_total + optional_total, 1.0);
  }

  if (!full_layout && !match.distinctive_file_matched) {
    match.reasons.emplace_back(kGenericOnlyReason);
    score = std::min(score, kGenericOnlyCap);
  }
  if (!match.missing_required_markers.empty()) match.reasons.emplace_back(kMissingRequiredReason);
  if (app_id_agrees) {
    match.reasons.emplace_back(kAppIdAgreesReason);
  } else if (!app_ids.empty()) {
    // This also applies to an adapter that declares no App ID while a launcher reported one. A
    // complete layout then drops from 1.0 to 0.5 and stays a candidate.
    match.reasons.emplace_back(kAppIdDiffersReason);
    score = std::min(score, kForeignAppIdCap);
  }
  // Only a reported false counts; a source that does not know the install state lowers nothing.
  if (std::ranges::any_of(sources, [](const auto& s) { return s.complete_install == false; })) {
    match.reasons.emplace_back(kIncompleteInstallReason);
    score = std::min(score, kIncompleteInstallCap);
  }
  match.confidence = std::clamp(score, 0.0, 1.0);
  return match;
}

void apply_identification_verdict(GameCandidate& candidate) {
  if (candidate.matches.empty()) {
    candidate.status = IdentificationStatus::Unidentified;
    candidate.confidence = 0;
    return;
  }
  const AdapterMatch& best = candidate.matches.front();
  candidate.confidence = best.confidence;
  // Closeness is tested before strength, so two strong matches at 1.0 and 0.9 are still ambiguous
  // and neither is suggested. Two weak ones that lie close together get the same warning.
  if (candidate.matches.size() >= 2 && best.confidence - candidate.matches[1].confidence < kAmbiguityMargin) {
    candidate.status = IdentificationStatus::Candidate;
    push_candidate_warning(candidate, localize_native_message_key("scan.adapter_ambiguous"));
  } else if (best.confidence < kHighConfidence) {
    candidate.status = IdentificationStatus::Candidate;
  } else {
    // Only this branch sets the suggested adapter and the platform; in the others the platform
    // stays "unknown" as initialized.
    candidate.status = IdentificationStatus::HighConfidence;
    candidate.suggested_adapter_slug = best.slug;
    candidate.platform = std::string(platform_text(best.platform));
    if (best.platform == Platform::Windows && kHostPlatform == Platform::Linux) {
      push_candidate_warning(candidate, localize_native_message_key("scan.proton_layout"));
    } else if (best.platform != kHostPlatform) {
      push_candidate_warning(candidate, localize_native_message("scan.foreign_layout", {{"platform", candidate.platform}}));
    }
  }
}

Result<GameCandidate> choose_adapter_match(std::string_view directory, std::span<const GameAdapter> adapters,
                                           std::span<const DiscoverySource> sources) {
  auto root_text = directory_name_to_utf8(directory);
  if (!root_text) return fail(std::move(root_text.error()));

  // The pointers refer into the caller's span and stay usable after the matches are moved out
  // below.
  std::vector<std::pair<const GameAdapter*, AdapterMatch>> results;
  for (const GameAdapter& adapter : adapters) {
    std::optional<AdapterMatch> best;
    for (const Platform platform : adapter.platforms) {
      auto scored = score_adapter_markers(directory, adapter, sources, platform);
      if (!scored) continue;
      // Without this, equal scores would go to whichever platform the adapter lists first.
      const bool host_breaks_tie = best && scored->confidence == best->confidence && platform == kHostPlatform;
      if (!best || scored->confidence > best->confidence || host_breaks_tie) best = std::move(scored);
    }
    if (best) results.emplace_back(&adapter, std::move(*best));
  }
  std::ranges::stable_sort(results, [](const auto& a, const auto& b) {
    // The swapped operands sort in descending order. strong_order gives doubles a total order, and
    // the slug settles equal scores, so the input order of differently named adapters does not
    // show in the result.
    const auto order = std::strong_order(b.second.confidence, a.second.confidence);
    if (order != 0) return order < 0;
    return a.second.slug < b.second.slug;
  });

  GameCandidate candidate;
  candidate.root_path = std::move(*root_text);
  candidate.sources.assign(sources.begin(), sources.end());
  for (auto& [adapter, match] : results) candidate.matches.push_back(std::move(match));
  apply_identification_verdict(candidate);
  // A suggestion always comes from the first match, which was built from the first result, so the
  // two describe the same adapter.
  const GameAdapter* chosen = candidate.suggested_adapter_slug ? results.front().first : nullptr;

  if (chosen) {
    candidate.name = chosen->game_name.value_or(chosen->name);
  } else if (auto named = std::ranges::find_if(sources, [](const auto& s) { return s.display_name.has_value(); });
             named != sources.end()) {
    candidate.name = *named->display_name;
  } else if (auto last = final_component(directory); !last.empty() && last != "/") {
    candidate.name = util::utf8_lossy(last);
  } else {
    candidate.name = util::utf8_lossy(directory);
  }
  return candidate;
}

}  // namespace vlm::games
