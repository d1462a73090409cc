// The fixed mod categories that automatic tags are named after, in fourteen languages, the rule
// that picks a language row from a locale text, and the heuristic that derives an install's
// category tags from its name, mod type and file names. Pure, compiled-in data.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vlm::mod_organizer {

inline constexpr std::size_t kCategoryColumns = 12;
inline constexpr std::size_t kOtherColumn = 5;  // zero-based: "Other"
inline constexpr std::size_t kFirstSpecificColumn = 6;

struct CategoryLabelRow {
  std::string_view locale;
  std::array<std::string_view, kCategoryColumns> labels;
};

// The row a locale selects, or none (nb-NO, the empty text, a primary subtag over 15 bytes).
const CategoryLabelRow* mod_category_labels(std::string_view locale);
// The locale's row, or the English one.
const CategoryLabelRow& mod_category_row_or_english(std::string_view locale);

// The label of a canonical category name ("Visuals", "Localization", "Gameplay", "Audio",
// "Framework", compared exactly) in the locale; every other name gives the "Other" label.
std::string mod_category_for_name(std::string_view name, std::string_view locale);

// The category labels of an install, at least one: keyword categories of the lower-cased name
// and mod type, then hints of the file extensions ("dds"/"tga" visuals, "wav"/"ogg"/"wem"
// audio), else the "Other" label. `files` is the install's file list (records with "path").
std::vector<std::string> derive_category_tags(std::string_view locale, std::string_view name, std::string_view mod_type,
                                              const nlohmann::json& files);

// An install name that is one of the six specific category labels (in any language, after an
// optional "<prefix> - " and without an archive ending) re-labelled in the locale, the prefix
// kept; none otherwise or for an unknown locale.
std::optional<std::string> mod_category_label(std::string_view name, std::string_view locale);

}  // namespace vlm::mod_organizer
