// Per-game mod tags and the organisation record of installs (display name, tags, whether the user
// edited them): the tag commands' bodies, the attaching of tags by name that automatic
// organisation uses, and the organisation block that install planning writes into an install's
// metadata. Each operation takes the database lock (or runs in its caller's transaction where it
// says so).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::mod_organizer {

inline constexpr std::size_t kMaxOrganizationTags = 16;
inline constexpr std::string_view kTagNameText = "标签名称须为 1–48 个字符";
inline constexpr std::string_view kTagColorText = "标签颜色须为 #RRGGBB";
inline constexpr std::string_view kDuplicateTagText = "该游戏已有同名标签";

struct ModTag {
  std::string id;
  std::string name;
  std::string color;

  bool operator==(const ModTag&) const = default;
};

struct OrganizationSuggestion {
  std::string display_name;
  std::vector<std::string> tags;
};

// The name key of a tag name: its full Unicode lower case.
std::string tag_name_key(std::string_view name);
// The palette colour of a key (hash of its bytes times 31, modulo 8).
std::string_view default_tag_color(std::string_view name_key);

// NotFound with the game id when the game is not registered.
Status create_or_update_mod_tag(db::Connection& conn, std::string_view game_id);

// Every tag of the game by name key, then id.
Result<std::vector<ModTag>> query_mod_tags(const db::ManagerDb& db, std::string_view game_id);
// Creates (no id) or renames and recolours (id) a tag; renaming or recolouring marks the
// installs carrying it as edited.
Result<ModTag> store_mod_tag(const db::ManagerDb& db, std::string_view game_id, const std::optional<std::string>& id,
                             std::string_view name, std::string_view color);
// Deletes a tag of the game (its links go with it), marking its installs as edited.
Status delete_mod_tag_record(const db::ManagerDb& db, std::string_view game_id, std::string_view tag_id);
// Replaces the whole tag set of an install present in the game; all or nothing.
Status replace_install_tags(const db::ManagerDb& db, std::string_view game_id, std::string_view install_id,
                            const std::vector<std::string>& tag_ids);

// Gives the install tags named by already checked names, creating missing ones with their
// default colour; existing tags and links are kept. Runs in the caller's transaction; the
// install's organisation row must exist.
Status attach_mod_tags_by_name(db::Connection& conn, std::string_view install_id, std::string_view game_id,
                               const std::vector<std::string>& names);

// Writes the "organization" block ({displayName, locale, tags}) into an install's metadata
// object (null becomes an object). Pure apart from `locale`, which the caller reads.
void prepare_install_organization(nlohmann::json& metadata, const std::optional<OrganizationSuggestion>& suggestion,
                                  std::string_view locale);

// The first display name of a new install from its organisation block, or its name re-labelled
// when it is a category label; none when neither is trusted.
std::optional<std::string> choose_install_display_name(const nlohmann::json& block, std::string_view install_name,
                                                       std::string_view locale);

std::string mod_tag_json(const ModTag& tag);
std::string mod_tags_json(const std::vector<ModTag>& tags);

}  // namespace vlm::mod_organizer

template <>
struct vlm::json::Record<vlm::mod_organizer::ModTag> {
  using T = vlm::mod_organizer::ModTag;
  static constexpr std::string_view name = "ModTag";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name), field("color", &T::color)};
};

template <>
struct vlm::json::Record<vlm::mod_organizer::OrganizationSuggestion> {
  using T = vlm::mod_organizer::OrganizationSuggestion;
  static constexpr std::string_view name = "OrganizationSuggestion";
  static constexpr auto fields = std::tuple{field("displayName", &T::display_name), field("tags", &T::tags)};
};
