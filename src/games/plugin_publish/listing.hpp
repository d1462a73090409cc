// The listing an adapter package is published with: the texts and game ids the user writes, with
// their bounds. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error/app_error.hpp"

namespace vlm::plugin_publish {

inline constexpr std::size_t kMinTitleCharacters = 2;
inline constexpr std::size_t kMaxTitleCharacters = 160;
inline constexpr std::size_t kMaxSummaryCharacters = 500;
inline constexpr std::size_t kMaxDescriptionCharacters = 50000;
inline constexpr std::size_t kMaxTags = 5;
inline constexpr std::size_t kMaxTagCharacters = 20;
inline constexpr std::size_t kMaxGameIds = 10;

struct PackageListing {
  std::string title;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::int64_t> game_ids;

  bool operator==(const PackageListing&) const = default;
};

// Lengths in Unicode characters. The first failing rule, as Invalid: the texts ("Publication
// title/summary/description exceeds its bounds"), the tags ("Publication tags must be distinct,
// nonempty, at most 5 x 20 characters"), the game ids ("Publication game IDs must be distinct
// positive integers, at most 10").
Status validate_publication_listing(const PackageListing& listing);

}  // namespace vlm::plugin_publish
