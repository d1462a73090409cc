/*
 * Turns the catalog's JSON into a checked list of games and plugins, and answers searches over it.
 * Parsing makes two passes: the first counts raw ids and slugs over the whole catalog, the second
 * builds the records and drops those that break a rule or share an id. One bad record costs only
 * itself, or its game with the plugins inside, and the number refused is reported with the list.
 * The text and id checks are pure functions, used by the second pass and by callers.
 */
#include "model/manager_catalog/catalog_games.hpp"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/unicode_text.hpp"
#include "games/adapters/validate.hpp"

namespace vlm::manager_catalog {
namespace {

using Json = nlohmann::json;

// A limit in bytes, not characters: 85 three-byte characters (255 bytes) fit, 86 do not.
constexpr std::size_t kGameNameMaxBytes = 256;

// Marks, embeddings, overrides and isolates that change text direction. They are invisible and
// could make a name read differently from its stored characters.
bool is_bidi_format(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The id text of a raw `id` member as the duplicate check sees it: a canonical id text, or an
// integer of at least 1.
std::optional<std::string> raw_id_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (records::is_catalog_id_text(text)) return text;
    return std::nullopt;
  }
  // The unsigned test comes first because is_number_integer is also true for unsigned values.
  // Formatting the number makes 12 and "12" the same id for the duplicate count.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value >= 1) return fmt::format("{}", value);
  } else if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value >= 1) return fmt::format("{}", value);
  }
  return std::nullopt;
}

void count_seen(std::map<std::string, int>& seen, const std::optional<std::string>& text) {
  if (text) ++seen[*text];
}

std::set<std::string> seen_twice(const std::map<std::string, int>& seen) {
  std::set<std::string> out;
  for (const auto& [text, count] : seen) {
    if (count > 1) out.insert(text);
  }
  return out;
}

bool all_display(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (!is_catalog_display_text(text, false)) return false;
  }
  return true;
}

// The game name is optional, so absent and empty both pass; a name that is present must carry no
// surrounding white space.
bool game_name_ok(const std::optional<std::string>& name) {
  if (!name || name->empty()) return true;
  return name->size() <= kGameNameMaxBytes && util::trim_white_space(*name) == *name &&
         is_catalog_display_text(*name, false);
}

bool platforms_ok(const std::vector<records::Platform>& platforms) {
  if (platforms.empty() || platforms.size() > 3) return false;
  for (std::size_t i = 0; i < platforms.size(); ++i) {
    for (std::size_t j = i + 1; j < platforms.size(); ++j) {
      if (platforms[i] == platforms[j]) return false;
    }
  }
  return true;
}

// Ids found more than once anywhere in the catalog, even under different games.
struct Duplicates {
  std::set<std::string> plugin_ids;
  std::set<std::string> release_ids;
};

bool plugin_ok(const records::CatalogPlugin& plugin, const CatalogGame& game, const Duplicates& duplicates) {
  // Every copy of a repeated id is refused, not just the later ones, since nothing tells which one
  // is right.
  if (duplicates.plugin_ids.contains(plugin.id.text)) return false;
  if (duplicates.release_ids.contains(plugin.release_id.text)) return false;
  if (!adapters::validate_adapter_slug(plugin.slug)) return false;
  if (!adapters::validate_adapter_version(plugin.version)) return false;
  if (!is_catalog_display_text(plugin.name, false)) return false;
  if (!game_name_ok(plugin.game_name)) return false;
  if (!is_catalog_display_text(plugin.author_name, false)) return false;
  if (!is_catalog_display_text(plugin.description, true)) return false;
  if (!is_steam_app_id_text(plugin.steam_app_id)) return false;
  // A conflict needs both ids to be set; an empty one on either side is accepted.
  if (!plugin.steam_app_id.empty() && !game.steam_app_id.empty() && plugin.steam_app_id != game.steam_app_id) {
    return false;
  }
  if (!platforms_ok(plugin.platforms)) return false;
  if (!all_display(plugin.tags)) return false;
  const records::ReleaseFile files[] = {{plugin.adapter_url, "adapter.json"}, {plugin.skill_url, "SKILL.md"}};
  return records::check_release_file_addresses(kCatalogBaseAddress, plugin.release_id.text, files);
}

bool game_ok(const CatalogGame& game, const std::set<std::string>& duplicate_game_ids) {
  return !duplicate_game_ids.contains(game.id.text) && is_catalog_display_text(game.name, false) &&
         adapters::validate_adapter_slug(game.slug).has_value() && is_steam_app_id_text(game.steam_app_id) &&
         all_display(game.aliases);
}

// The `data` array of the envelope: {"data": [...]} with `data` exactly once, or [[...]].
std::optional<Json> read_envelope(std::string_view body) {
  int data_keys = 0;
  const Json::parser_callback_t count_data = [&data_keys](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is a member of the outermost object, so a "data" key deeper down is not counted. The
    // count has to happen while parsing, because the finished object holds only one entry per key.
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        parsed.get_ref<const std::string&>() == "data") {
      ++data_keys;
    }
    return true;
  };
  Json value = Json::parse(body.begin(), body.end(), count_data, false);
  if (value.is_discarded()) return std::nullopt;
  if (value.is_object()) {
    if (data_keys != 1) return std::nullopt;
    auto it = value.find("data");
    if (it == value.end() || !it->is_array()) return std::nullopt;
    return std::move(*it);
  }
  // The outer array must hold exactly one element, itself an array; a bare list of game objects is
  // refused.
  if (value.is_array() && value.size() == 1 && value[0].is_array()) return std::move(value[0]);
  return std::nullopt;
}

// Only `text` is lowered, so `query` must arrive in lower case: "Abc" would not find "abc". An
// empty query matches every text.
bool contains_lowered(std::string_view text, std::string_view query) {
  return util::lower_case_full(text).find(query) != std::string::npos;
}

}  // namespace

bool is_catalog_display_text(std::string_view text, bool multi_line) {
  // Empty or blank text fails here, so a required name or description cannot be just spaces.
  if (util::trim_white_space(text).empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const char32_t c = util::decode_utf8_at(text, pos, length);
    pos += length;
    if (util::is_control_character(c)) {
      if (!(multi_line && (c == U'\t' || c == U'\n' || c == U'\r'))) return false;
    }
    if (is_bidi_format(c)) return false;
  }
  return true;
}

bool is_steam_app_id_text(std::string_view text) {
  if (text.empty()) return true;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return false;
  if (value < 1 || value > 4294967295ULL) return false;
  // Comparing with the formatted number rejects leading zeros: "0730" parses to 730 but is not the
  // canonical text.
  return fmt::format("{}", value) == text;
}

Result<CatalogGamesRead> parse_catalog_games(std::string_view body) {
  auto data = read_envelope(body);
  if (!data) return fail(AppError::invalid(std::string(kEnvelopeInvalid)));

  std::map<std::string, int> game_ids;
  std::map<std::string, int> plugin_ids;
  std::map<std::string, int> release_ids;
  std::map<std::string, int> slugs;
  // Counting precedes all validation, so a copy that is hidden or later refused still marks its id
  // as duplicated.
  for (const Json& element : *data) {
    count_seen(game_ids, raw_id_text(element, "id"));
    if (!element.is_object()) continue;
    const auto plugins = element.find("plugins");
    if (plugins == element.end() || !plugins->is_array()) continue;
    for (const Json& raw : *plugins) {
      count_seen(plugin_ids, raw_id_text(raw, "id"));
      count_seen(release_ids, raw_id_text(raw, "releaseId"));
      if (raw.is_object()) {
        const auto slug = raw.find("slug");
        // Repeated slugs do not refuse a plugin; they are only passed to the caller in
        // `duplicated_slugs`.
        if (slug != raw.end() && slug->is_string()) ++slugs[slug->get<std::string>()];
      }
    }
  }
  const std::set<std::string> duplicate_game_ids = seen_twice(game_ids);
  const Duplicates duplicates{seen_twice(plugin_ids), seen_twice(release_ids)};

  CatalogGamesRead read;
  read.duplicated_slugs = seen_twice(slugs);
  std::uint64_t refused = 0;
  for (Json& element : *data) {
    if (!element.is_object() || !element.contains("plugins") || !element["plugins"].is_array()) {
      ++refused;
      continue;
    }
    // The plugins are taken out and replaced by an empty array before the game is read, so one
    // malformed plugin cannot make the whole game unreadable.
    Json raw_plugins = std::move(element["plugins"]);
    element["plugins"] = Json::array();
    auto game = json::record_from_value<CatalogGame>(element);
    if (!game || !game_ok(*game, duplicate_game_ids)) {
      // A refused game adds one to the count, however many plugins it holds.
      ++refused;
      continue;
    }
    for (const Json& raw : raw_plugins) {
      if (raw.is_object()) {
        const auto hidden = raw.find("hidden");
        // Skipped without being counted, so a catalog holding nothing but hidden plugins gives an
        // empty list, not an error.
        if (hidden != raw.end() && hidden->is_boolean() && hidden->get<bool>()) continue;
      }
      auto plugin = records::read_catalog_plugin(raw);
      if (!plugin || plugin->hidden || !plugin_ok(*plugin, *game, duplicates)) {
        ++refused;
        continue;
      }
      game->plugins.push_back(std::move(*plugin));
    }
    // A game left without plugins is dropped and adds nothing itself: one with two bad plugins
    // raises `refused` by 2.
    if (!game->plugins.empty()) read.list.games.push_back(std::move(*game));
  }
  // An empty result is an error only if something was refused. When at least one game survives,
  // the refusals are reported in `skipped_entries` instead.
  if (read.list.games.empty() && refused > 0) {
    return fail(AppError::invalid(fmt::format("云端目录含有 {} 项无效或不兼容的记录，当前没有可用版本", refused)));
  }
  read.list.total_games = read.list.games.size();
  read.list.skipped_entries = refused;
  return read;
}

// An empty query is valid. Tabs and line breaks count as control characters here and are refused.
bool is_valid_catalog_query(std::string_view query) {
  if (query.size() > kMaxCatalogQueryBytes) return false;
  for (std::size_t pos = 0; pos < query.size();) {
    std::size_t length = 1;
    const char32_t c = util::decode_utf8_at(query, pos, length);
    pos += length;
    if (util::is_control_character(c)) return false;
  }
  return true;
}

// Names, slugs and aliases match on any part of the lowered text, and one matching plugin is
// enough to match its game.
bool catalog_game_matches(const CatalogGame& game, std::string_view query) {
  if (contains_lowered(game.name, query) || contains_lowered(game.slug, query)) return true;
  for (const auto& alias : game.aliases) {
    if (contains_lowered(alias, query)) return true;
  }
  // App ids are compared whole, so "73" does not find 730 by its id.
  if (game.steam_app_id == query) return true;
  for (const auto& plugin : game.plugins) {
    if (contains_lowered(plugin.name, query) || contains_lowered(plugin.slug, query)) return true;
    if (plugin.steam_app_id == query) return true;
  }
  return false;
}

nlohmann::json catalog_game_list_json(const CatalogGameList& list) { return json::to_value(list); }

}  // namespace vlm::manager_catalog
