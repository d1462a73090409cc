// The games list of the maker platform's catalog: its records (`CatalogGame`, `CatalogGameList`),
// the text rules every catalog value obeys, the reader that turns a reply body into the cleaned
// list (a bad record is dropped and counted, never fatal on its own) and the search filter.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/catalog.hpp"

namespace vlm::manager_catalog {

// The maker platform the catalog is read from (scheme and host, no trailing slash).
inline constexpr std::string_view kCatalogBaseAddress = "https://www.marrowick.com";

inline constexpr std::string_view kEnvelopeInvalid = "云端插件目录响应格式无效";

struct CatalogGame {
  records::CatalogId id;
  std::string name;
  std::string slug;
  std::vector<std::string> aliases;
  std::string steam_app_id;
  std::vector<records::CatalogPlugin> plugins;

  bool operator==(const CatalogGame&) const = default;
};

struct CatalogGameList {
  std::vector<CatalogGame> games;
  std::uint64_t total_games = 0;
  std::uint64_t skipped_entries = 0;

  bool operator==(const CatalogGameList&) const = default;
};

// A read reply: the list and the plug-in slugs the reply names more than once (hidden and refused
// entries included).
struct CatalogGamesRead {
  CatalogGameList list;
  std::set<std::string> duplicated_slugs;
};

// Not blank, no C0/C1 control (multi-line text may hold TAB, LF and CR), no bidirectional
// formatting character.
bool is_catalog_display_text(std::string_view text, bool multi_line);
// Empty, or the canonical decimal of 1..4294967295.
bool is_steam_app_id_text(std::string_view text);

// Invalid "云端插件目录响应格式无效" for a body that is not {"data": [...]} (or [[...]]); Invalid
// "云端目录含有 N 项无效或不兼容的记录，当前没有可用版本" when records were refused and none is left.
Result<CatalogGamesRead> parse_catalog_games(std::string_view body);

inline constexpr std::size_t kMaxCatalogQueryBytes = 512;
inline constexpr std::string_view kInvalidCatalogQuery = "云目录搜索词无效或过长";

// A search text of at most 512 bytes without a C0 or C1 control character (checked before any
// trimming, so a tab at either end counts too).
bool is_valid_catalog_query(std::string_view query);

// Whether the game's or its plug-ins' names, slugs or aliases (lower-cased) contain `query`, or a
// Steam application id equals it. `query` comes trimmed and lower-cased.
bool catalog_game_matches(const CatalogGame& game, std::string_view query);

nlohmann::json catalog_game_list_json(const CatalogGameList& list);

}  // namespace vlm::manager_catalog

template <>
struct vlm::json::Record<vlm::manager_catalog::CatalogGame> {
  using T = vlm::manager_catalog::CatalogGame;
  static constexpr std::string_view name = "CatalogGame";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("name", &T::name),
                                            field("slug", &T::slug),
                                            field("aliases", &T::aliases),
                                            field("steamAppId", &T::steam_app_id),
                                            field("plugins", &T::plugins)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::manager_catalog::CatalogGameList> {
  using T = vlm::manager_catalog::CatalogGameList;
  static constexpr std::string_view name = "CatalogGameList";
  static constexpr auto fields = std::tuple{field("games", &T::games), field("totalGames", &T::total_games),
                                            field("skippedEntries", &T::skipped_entries)};
};
