// What the install planners share when they record a plan: the install id, the cancellation
// poll, the download origin as metadata holds it, and the rows of one planned install.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "records/file_plan.hpp"
#include "records/install.hpp"
#include "storage/db/connection.hpp"

namespace vlm::mod_installs {

// "install_" and a random UUID.
std::string new_install_id();

// Cancelled once the token is set.
Status check_cancel(const std::stop_token& cancel);

// The origin's value in install metadata, null without one.
nlohmann::json download_origin_value(const std::optional<records::DownloadOrigin>& origin);

// The installs row of a planned install.
struct PlannedInstallRow {
  std::string id;
  std::string game_id;
  std::string name;
  std::optional<std::string> version;
  std::string source;
  std::filesystem::path install_root;
  std::string files_json;
  std::string metadata_json;
};

// Inside the caller's database transaction: the planned file transaction of `kind`, the planned
// install, its 'install' link, and the game on the transaction.
Status insert_planned_install(db::Connection& conn, const records::FilePlan& plan, std::string_view kind,
                              const PlannedInstallRow& row);

}  // namespace vlm::mod_installs
