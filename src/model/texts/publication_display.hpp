// The display block of a published SKILL.md: the skill's own text, then the public introduction
// between two HTML comment markers. Version 2 is written; version 1, which also carried a small
// palette cover as an inline PNG, is still read. Also the description rule every publication
// text obeys. None of these report errors: a malformed block is simply absent. Pure.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::agent {

inline constexpr std::string_view kDisplayOpenV2 = "<!-- vlm-publication-display:v2 -->";
inline constexpr std::string_view kDisplayCloseV2 = "<!-- /vlm-publication-display:v2 -->";
inline constexpr std::string_view kDisplayOpenV1 = "<!-- vlm-publication-display:v1 -->";
inline constexpr std::string_view kDisplayCloseV1 = "<!-- /vlm-publication-display:v1 -->";
inline constexpr std::array<std::string_view, 4> kDisplayMarkers = {kDisplayOpenV1, kDisplayCloseV1, kDisplayOpenV2,
                                                                    kDisplayCloseV2};

struct PublicationDisplayBlock {
  std::string description;      // the introduction, with LF line ends
  std::string_view skill_part;  // the text before the block, a view into the parsed input
};

// Whether any of the four markers occurs in `text`.
bool contains_display_marker(std::string_view text);

// Splits a SKILL.md at its last display block; none when there is no block or it is malformed.
std::optional<PublicationDisplayBlock> parse_publication_display_block(std::string_view skill_markdown);

// Not blank, no marker, and no control character other than tab, line feed and carriage return,
// no C1 control and no bidirectional mark or override. Markdown and several lines are fine.
bool is_valid_publication_description(std::string_view text);

// Whether the Base64 text is a version 1 cover: a 192 x 112 PNG of one of the fixed eight-colour
// palettes, unfiltered, with nothing else in it.
bool is_legacy_pixel_cover(std::string_view base64);

// The introduction of a downloaded copy: its display block's description, when the skill part
// before the block is a valid SKILL.md under its own front-matter name.
std::optional<std::string> read_publication_intro_from_skill(std::string_view skill_markdown);

}  // namespace vlm::agent
