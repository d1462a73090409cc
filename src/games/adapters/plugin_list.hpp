// The installed adapter packages as the plug-in page lists them: one summary per plugins row,
// with whether a finished manager publication vouches for it. Reads manager.db under its lock.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::adapters {

struct PluginSummary {
  std::string slug;
  std::string name;
  std::string game_name;
  std::string version;
  std::string description;
  std::string source;
  bool has_cloud_evidence = false;
  bool enabled = false;
  bool validated = false;
  std::string install_path;
  // Only from a validated row whose stored manifest still names this slug and version.
  std::optional<std::string> cover_url;
  std::optional<std::string> updated_at;
  std::vector<std::string> mcp_server_names;

  bool operator==(const PluginSummary&) const = default;
};

// Every plugins row as a summary, ordered by name, then slug. A broken stored manifest only
// hides the cover and the server names; a column of the wrong type fails the list (Db).
Result<std::vector<PluginSummary>> read_plugin_rows(const db::ManagerDb& db);

}  // namespace vlm::adapters

template <>
struct vlm::json::Record<vlm::adapters::PluginSummary> {
  using T = vlm::adapters::PluginSummary;
  static constexpr std::string_view name = "PluginSummary";
  static constexpr auto fields = std::tuple{
      field("slug", &T::slug),
      field("name", &T::name),
      field("gameName", &T::game_name),
      field("version", &T::version),
      field("description", &T::description),
      field("source", &T::source),
      field("hasCloudEvidence", &T::has_cloud_evidence),
      field("enabled", &T::enabled),
      field("validated", &T::validated),
      field("installPath", &T::install_path),
      field("coverUrl", &T::cover_url),
      field("updatedAt", &T::updated_at),
      field("mcpServerNames", &T::mcp_server_names).default_if_absent().omit_if_empty()};
};
