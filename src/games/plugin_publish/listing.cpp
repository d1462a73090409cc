/*
 * Checks a listing in three steps, texts, tags and game ids, and reports the first step that
 * fails. The helpers only answer yes or no; validate_publication_listing turns a no into the
 * message for that group. Nothing is trimmed or corrected, so a listing that passes is published
 * exactly as it was given.
 */
#include "games/plugin_publish/listing.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "core/util/unicode_text.hpp"

namespace vlm::plugin_publish {
namespace {

// Below U+0020 and U+007F to U+009F.
bool has_control_character(std::string_view text) {
  // Walks whole characters, not bytes: "À" is C3 80 in UTF-8, and its second byte alone would look
  // like a control character.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = util::decode_utf8_at(text, i, length);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    i += length;
  }
  return false;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Summary and description may be empty and may hold line breaks, as only NUL is refused there; the
// title allows no control character at all.
bool texts_fit(const PackageListing& listing) {
  const std::size_t title = util::character_count(listing.title);
  if (title < kMinTitleCharacters || title > kMaxTitleCharacters) return false;
  // Outer white space can't make up the minimum: "a " counts 2 characters but only 1 after
  // trimming.
  if (util::character_count(util::trim_white_space(listing.title)) < kMinTitleCharacters) return false;
  if (has_control_character(listing.title)) return false;
  if (util::character_count(listing.summary) > kMaxSummaryCharacters || has_nul(listing.summary)) return false;
  return util::character_count(listing.description) <= kMaxDescriptionCharacters && !has_nul(listing.description);
}

bool tags_fit(const std::vector<std::string>& tags) {
  if (tags.size() > kMaxTags) return false;
  // Views into the tags themselves, valid because the list isn't changed here. Comparison is
  // exact, so "RPG" and "rpg" count as two tags.
  std::set<std::string_view> seen;
  for (const auto& tag : tags) {
    if (tag.empty() || util::trim_white_space(tag).size() != tag.size()) return false;
    if (util::character_count(tag) > kMaxTagCharacters || has_control_character(tag)) return false;
    if (!seen.insert(tag).second) return false;
  }
  return true;
}

// An empty list fits. The range test runs first, so an id below 1 ends the check without being
// recorded.
bool game_ids_fit(const std::vector<std::int64_t>& ids) {
  if (ids.size() > kMaxGameIds) return false;
  std::set<std::int64_t> seen;
  return std::ranges::all_of(ids, [&](std::int64_t id) { return id >= 1 && seen.insert(id).second; });
}

}  // namespace

Status validate_publication_listing(const PackageListing& listing) {
  if (!texts_fit(listing)) return fail(AppError::invalid("Publication title/summary/description exceeds its bounds"));
  if (!tags_fit(listing.tags)) {
    return fail(AppError::invalid("Publication tags must be distinct, nonempty, at most 5 x 20 characters"));
  }
  if (!game_ids_fit(listing.game_ids)) {
    return fail(AppError::invalid("Publication game IDs must be distinct positive integers, at most 10"));
  }
  return {};
}

}  // namespace vlm::plugin_publish
