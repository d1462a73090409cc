/*
 * Keeps each game's tags in mod_tags, their links to installs in install_mod_tags, and a
 * tags_edited mark in install_organizations. The functions taking a ManagerDb open their own lock
 * or transaction, while those taking a Connection run inside one that is already open. Tags are
 * matched by name_key, the lower-cased name, so a write of a name must write its key too. Changes
 * made through the tag commands set tags_edited; attaching by name leaves it alone. The last part
 * works on JSON only: it writes the organisation block and picks a display name from such a block.
 */
#include "mods/organizer/tags.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/uuid.hpp"
#include "mods/organizer/category_labels.hpp"
#include "mods/organizer/text_safety.hpp"

namespace vlm::mod_organizer {

namespace {

constexpr std::array<std::string_view, 8> kPalette{"#6366F1", "#15803D", "#B45309", "#BE185D",
                                                   "#0369A1", "#7E22CE", "#B91C1C", "#0F766E"};
constexpr std::size_t kColorBytes = 7;
constexpr std::uint32_t kColorHashFactor = 31;

// An install counts as present in two cases: an 'install' action of it belongs to a committed file
// transaction, or it has no 'install' action at all and its status is neither planned nor
// rolled_back. An install whose only 'install' action is uncommitted is therefore absent, whatever
// its status says.
constexpr std::string_view kInstallPresentForTagging =
    "SELECT EXISTS(SELECT 1 FROM installs i WHERE i.game_id=?1 AND i.id=?2 AND (EXISTS(SELECT 1 FROM "
    "install_transactions a JOIN file_transactions t ON t.id=a.transaction_id WHERE a.install_id=i.id AND "
    "a.action='install' AND t.status='committed') OR (i.status NOT IN ('planned','rolled_back') AND NOT EXISTS("
    "SELECT 1 FROM install_transactions a WHERE a.install_id=i.id AND a.action='install'))))";

// Finds the installs through their link rows, so it has to run while those links still exist.
constexpr std::string_view kMarkTagInstallsEdited =
    "UPDATE install_organizations SET tags_edited=1 WHERE install_id IN (SELECT l.install_id FROM install_mod_tags l "
    "JOIN mod_tags t ON t.id=l.tag_id WHERE t.game_id=?1 AND t.id=?2)";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An empty optional inside a successful result means that no tag of the game has this key; an
// error means the query itself failed.
Result<std::optional<std::string>> tag_id_by_key(db::Connection& conn, std::string_view game_id, std::string_view key) {
  return conn.query_optional("SELECT id FROM mod_tags WHERE game_id=?1 AND name_key=?2", {game_id, key},
                             [](const db::Row& row) { return row.get<std::string>(0); });
}

}  // namespace

std::string tag_name_key(std::string_view name) { return util::lower_case_full(name); }

std::string_view default_tag_color(std::string_view name_key) {
  std::uint32_t hash = 0;
  // The unsigned arithmetic wraps on long keys, and the cast to uint8_t gives non-ASCII bytes the
  // same value whether char is signed or not. For "ab": 97 * 31 + 98 = 3105, and 3105 % 8 = 1
  // picks "#15803D".
  for (char c : name_key) hash = hash * kColorHashFactor + static_cast<std::uint8_t>(c);
  return kPalette[hash % kPalette.size()];
}

// Writes nothing, despite its name: it only checks that the game has a row, so that callers report
// an unknown game instead of an empty list or a missing tag.
Status create_or_update_mod_tag(db::Connection& conn, std::string_view game_id) {
  auto exists = conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM games WHERE id=?1)", {game_id});
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return fail(AppError::not_found(std::string(game_id)));
  return {};
}

Result<std::vector<ModTag>> query_mod_tags(const db::ManagerDb& db, std::string_view game_id) {
  auto conn = db.lock();
  // The check and the listing share one lock.
  if (auto game = create_or_update_mod_tag(conn.conn(), game_id); !game) return fail(std::move(game.error()));
  return conn->query_all("SELECT id,name,color FROM mod_tags WHERE game_id=?1 ORDER BY name_key,id", {game_id},
                         [](const db::Row& row) -> Result<ModTag> {
                           auto id = row.get<std::string>(0);
                           if (!id) return fail(std::move(id.error()));
                           auto name = row.get<std::string>(1);
                           if (!name) return fail(std::move(name.error()));
                           auto color = row.get<std::string>(2);
                           if (!color) return fail(std::move(color.error()));
                           return ModTag{std::move(*id), std::move(*name), std::move(*color)};
                         });
}

// Name and colour are checked before the transaction opens, so bad input never reaches the
// database. The returned tag holds the values as stored: the name trimmed, the colour in upper
// case.
Result<ModTag> store_mod_tag(const db::ManagerDb& db, std::string_view game_id, const std::optional<std::string>& id,
                             std::string_view name, std::string_view color) {
  const auto checked = fits_char_limit(name, kTagCharLimit);
  if (!checked) return fail(AppError::invalid(std::string(kTagNameText)));
  const std::string key = tag_name_key(*checked);
  // The length test comes first because it makes reading color[0] and the range after it valid for
  // an empty string.
  if (color.size() != kColorBytes || color[0] != '#' || !std::all_of(color.begin() + 1, color.end(), is_hex_digit)) {
    return fail(AppError::invalid(std::string(kTagColorText)));
  }
  const std::string stored_color = util::ascii_uppercase(color);
  return db.transaction([&](db::Connection& conn) -> Result<ModTag> {
    if (auto game = create_or_update_mod_tag(conn, game_id); !game) return fail(std::move(game.error()));
    auto existing = tag_id_by_key(conn, game_id, key);
    if (!existing) return fail(std::move(existing.error()));
    // A tag may match its own key, so changing "Armor" to "armor" under the same id passes.
    // Creating "armor" beside "Armor", or renaming another tag to it, is a conflict.
    if (*existing && (!id || **existing != *id)) return fail(AppError::conflict(std::string(kDuplicateTagText)));
    if (id) {
      auto changed = conn.execute("UPDATE mod_tags SET name=?3,name_key=?4,color=?5 WHERE game_id=?1 AND id=?2",
                                  {game_id, *id, *checked, key, stored_color});
      if (!changed) return fail(std::move(changed.error()));
      // No changed row means that the id is unknown or belongs to another game.
      if (*changed == 0) return fail(AppError::not_found(*id));
      if (auto marked = conn.execute(kMarkTagInstallsEdited, {game_id, *id}); !marked) {
        return fail(std::move(marked.error()));
      }
      return ModTag{*id, *checked, stored_color};
    }
    ModTag tag{util::new_prefixed_id("tag"), *checked, stored_color};
    auto inserted = conn.execute("INSERT INTO mod_tags(id,game_id,name,name_key,color) VALUES (?1,?2,?3,?4,?5)",
                                 {tag.id, game_id, tag.name, key, tag.color});
    if (!inserted) return fail(std::move(inserted.error()));
    return tag;
  });
}

Status delete_mod_tag_record(const db::ManagerDb& db, std::string_view game_id, std::string_view tag_id) {
  return db.transaction([&](db::Connection& conn) -> Status {
    // Marking comes before the delete: once the tag and its links are gone, the statement would
    // match no installs and their edit would go unrecorded.
    if (auto marked = conn.execute(kMarkTagInstallsEdited, {game_id, tag_id}); !marked) {
      return fail(std::move(marked.error()));
    }
    auto deleted = conn.execute("DELETE FROM mod_tags WHERE game_id=?1 AND id=?2", {game_id, tag_id});
    if (!deleted) return fail(std::move(deleted.error()));
    if (*deleted == 0) return fail(AppError::not_found(std::string(tag_id)));
    return {};
  });
}

Status replace_install_tags(const db::ManagerDb& db, std::string_view game_id, std::string_view install_id,
                            const std::vector<std::string>& tag_ids) {
  return db.transaction([&](db::Connection& conn) -> Status {
    if (auto game = create_or_update_mod_tag(conn, game_id); !game) return game;
    auto present = conn.query_scalar<bool>(kInstallPresentForTagging, {game_id, install_id});
    if (!present) return fail(std::move(present.error()));
    if (!*present) return fail(AppError::not_found(std::string(install_id)));
    // Creates the organisation row if the install has none. The mark is set even when `tag_ids` is
    // empty, so clearing all tags also counts as an edit.
    auto row = conn.execute(
        "INSERT INTO install_organizations(install_id,tags_edited) VALUES (?1,1) ON CONFLICT(install_id) DO UPDATE "
        "SET tags_edited=1",
        {install_id});
    if (!row) return fail(std::move(row.error()));
    if (auto cleared = conn.execute("DELETE FROM install_mod_tags WHERE install_id=?1", {install_id}); !cleared) {
      return fail(std::move(cleared.error()));
    }
    // Repeated ids collapse here, so each tag is linked once.
    const std::set<std::string> distinct(tag_ids.begin(), tag_ids.end());
    for (const auto& tag_id : distinct) {
      // Selecting from mod_tags limits the link to tags of this game. An unknown id, or one of
      // another game, inserts no row, and the zero count below turns that into NotFound, which
      // abandons the whole replacement.
      auto linked = conn.execute(
          "INSERT INTO install_mod_tags(install_id,tag_id) SELECT ?1,id FROM mod_tags WHERE game_id=?2 AND id=?3",
          {install_id, game_id, tag_id});
      if (!linked) return fail(std::move(linked.error()));
      if (*linked == 0) return fail(AppError::not_found(tag_id));
    }
    return {};
  });
}

Status attach_mod_tags_by_name(db::Connection& conn, std::string_view install_id, std::string_view game_id,
                               const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const std::string key = tag_name_key(name);
    // On a key conflict the existing tag keeps its id, spelling and colour, and the id generated
    // here is dropped. That is why the link below looks the tag up by key and not by the new id.
    auto inserted = conn.execute(
        "INSERT INTO mod_tags(id,game_id,name,name_key,color) VALUES (?1,?2,?3,?4,?5) ON CONFLICT(game_id,name_key) "
        "DO NOTHING",
        {util::new_prefixed_id("tag"), game_id, name, key, default_tag_color(key)});
    if (!inserted) return fail(std::move(inserted.error()));
    // An already existing link is ignored, so a zero count is normal here and is not checked,
    // unlike in replace_install_tags.
    auto linked = conn.execute(
        "INSERT OR IGNORE INTO install_mod_tags(install_id,tag_id) SELECT ?1,id FROM mod_tags WHERE game_id=?2 AND "
        "name_key=?3",
        {install_id, game_id, key});
    if (!linked) return fail(std::move(linked.error()));
  }
  return {};
}

void prepare_install_organization(nlohmann::json& metadata, const std::optional<OrganizationSuggestion>& suggestion,
                                  std::string_view locale) {
  // Metadata must be null or an object: nlohmann throws when a value of another kind is indexed
  // with a string key.
  if (metadata.is_null()) metadata = nlohmann::json::object();
  std::string display;
  nlohmann::json tags = nlohmann::json::array();
  if (suggestion) {
    // A name that is blank, too long or holds a control character becomes an empty string, so the
    // block has the same three keys in every case.
    display = fits_char_limit(suggestion->display_name, kNameCharLimit).value_or("");
    for (const auto& tag : suggestion->tags) {
      // The limit counts accepted tags, not those looked at. With 20 tags of which the first 3 are
      // blank, the 4th to the 19th are kept.
      if (tags.size() >= kMaxOrganizationTags) break;
      if (auto checked = fits_char_limit(tag, kTagCharLimit)) tags.push_back(*checked);
    }
  }
  // nlohmann's object keeps its keys sorted, so the block is written in ascending key order.
  metadata["organization"] = {{"displayName", display}, {"locale", std::string(locale)}, {"tags", std::move(tags)}};
}

std::optional<std::string> choose_install_display_name(const nlohmann::json& block, std::string_view install_name,
                                                       std::string_view locale) {
  // Both tests are needed. "Data Pack" passes the first, since "data" is not a generic word, but
  // the second drops "data" as a folder word and is left with the generic "pack". "Armor.zip"
  // passes the second, which turns dots into spaces, but fails the first on its ending.
  const auto accepted = [](const std::string& name) {
    return is_trusted_display_name(name) && has_meaningful_name_words(name);
  };
  if (block.is_object()) {
    const auto display = block.find("displayName");
    if (display != block.end() && display->is_string()) {
      if (auto candidate = fits_char_limit(display->get_ref<const std::string&>(), kNameCharLimit);
          candidate && accepted(*candidate)) {
        return candidate;
      }
    }
  }
  // Reached when the block has no usable name; the label must pass the same tests as a suggested
  // name, or the result is none.
  if (auto relabelled = mod_category_label(install_name, locale); relabelled && accepted(*relabelled)) {
    return relabelled;
  }
  return std::nullopt;
}

std::string mod_tag_json(const ModTag& tag) { return json::write(tag); }
std::string mod_tags_json(const std::vector<ModTag>& tags) { return json::write(tags); }

}  // namespace vlm::mod_organizer
