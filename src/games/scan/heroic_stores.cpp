#include "games/scan/heroic_stores.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::games_scan {

// One game of gog_store/installed.json; Heroic writes more keys, which are skipped.
struct GogInstall {
  std::string app_name;
  std::string install_path;
  bool is_dlc = false;
};

// One game of nile_config/nile/installed.json.
struct AmazonInstall {
  std::string id;
  std::string path;
};

}  // namespace vlm::games_scan

template <>
struct vlm::json::Record<vlm::games_scan::GogInstall> {
  using T = vlm::games_scan::GogInstall;
  static constexpr std::string_view name = "GogInstall";
  static constexpr auto fields = std::tuple{field("appName", &T::app_name), field("install_path", &T::install_path),
                                            field("is_dlc", &T::is_dlc).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::games_scan::AmazonInstall> {
  using T = vlm::games_scan::AmazonInstall;
  static constexpr std::string_view name = "AmazonInstall";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("path", &T::path)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

namespace vlm::games_scan {

namespace {

// True when `file` is `tail` below some folder: the tail is whole path components.
bool ends_below_a_folder(std::string_view file, std::string_view tail) {
  return file.size() > tail.size() && file.ends_with(tail) && file[file.size() - tail.size() - 1] == '/';
}

}  // namespace

std::optional<HeroicStore> heroic_store_of(std::string_view file) {
  if (ends_below_a_folder(file, kHeroicGogTail)) return HeroicStore::Gog;
  if (ends_below_a_folder(file, kHeroicAmazonTail)) return HeroicStore::Amazon;
  return std::nullopt;
}

std::optional<std::string> heroic_config_of(std::string_view file) {
  for (const std::string_view tail : {kHeroicLegendaryTail, kHeroicGogTail, kHeroicAmazonTail}) {
    if (ends_below_a_folder(file, tail)) return std::string(file.substr(0, file.size() - tail.size() - 1));
  }
  return std::nullopt;
}

Result<std::vector<Result<StoreInstall>>> read_heroic_store_installs(HeroicStore store, std::string_view text) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return fail(AppError::json("the store file is not JSON"));
  const nlohmann::json* entries = &document;
  if (store == HeroicStore::Gog) {
    const auto installed = document.is_object() ? document.find("installed") : document.end();
    if (installed == document.end()) return fail(AppError::json("the GOG store file has no \"installed\" list"));
    entries = &*installed;
  }
  if (!entries->is_array()) return fail(AppError::json("the store file's games are not a list"));
  std::vector<Result<StoreInstall>> games;
  for (const auto& entry : *entries) {
    if (store == HeroicStore::Gog) {
      auto install = json::record_from_value<GogInstall>(entry);
      if (!install) {
        games.emplace_back(fail(std::move(install.error())));
      } else if (!install->is_dlc) {
        games.emplace_back(StoreInstall{std::move(install->app_name), std::move(install->install_path)});
      }
    } else {
      auto install = json::record_from_value<AmazonInstall>(entry);
      if (!install) {
        games.emplace_back(fail(std::move(install.error())));
      } else {
        games.emplace_back(StoreInstall{std::move(install->id), std::move(install->path)});
      }
    }
  }
  return games;
}

}  // namespace vlm::games_scan
