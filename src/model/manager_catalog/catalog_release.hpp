// From a chosen catalog release to a checked preview: both files fetched, loaded as an adapter
// package under the entry's slug, compared with the entry, hashed, with the publication display
// and the version installed here. Touches the network and, for the installed version, manager.db.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "model/manager_catalog/catalog_client.hpp"
#include "records/catalog.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::manager_catalog {

// The release of `entry` checked against it; `installed_version` stays empty. Conflict
// "云端目录与指定版本的适配包或 Skill 声明不一致" when version, name, platforms or Steam id differ.
Result<records::CatalogPreview> verify_catalog_release(const CatalogClient& client, const records::CatalogPlugin& entry,
                                                       std::string_view game_name, std::stop_token stop = {});

// The release `release_id` of plug-in `plugin_id` as the catalog lists it now, verified, with the
// installed version of its slug. Invalid "云插件 ID 与版本 ID 必须是正整数" before any request; NotFound
// when the catalog no longer lists exactly that release.
Result<records::CatalogPreview> load_catalog_release(const CatalogClient& client, const db::ManagerDb& db,
                                                     std::string_view plugin_id, std::string_view release_id,
                                                     std::stop_token stop = {});

// The release as it is handed to an install or update.
records::CatalogReleasePackage release_package_of(const records::CatalogPreview& preview);

}  // namespace vlm::manager_catalog
