// The request to install one payload file that is already on disk (`InstallRequest`): the
// `request` argument of the plan_install command and of the agent's plan_install and install_mod
// tools, read by one reader. Strict: a key it does not declare is refused. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/dependency.hpp"
#include "records/install.hpp"
#include "records/library_request.hpp"

namespace vlm::records {

inline constexpr std::string_view kLocalSource = "local";

struct InstallRequest {
  std::string game_id;
  std::string artifact_path;
  std::string filename;
  std::string name;
  std::string mod_type;
  std::optional<std::string> version;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> folder_name;
  std::vector<ManualMapping> mappings;  // absent: none; null is refused
  std::optional<FomodSelection> fomod_selection;
  std::string source = std::string(kLocalSource);  // absent: "local"; null is refused
  std::optional<std::string> source_mod_id;
  std::optional<std::string> replace_install_id;

  bool operator==(const InstallRequest&) const = default;
};

// Reads the request from a JSON object or the array of its thirteen values. Json error carrying
// the reader's text.
Result<InstallRequest> read_install_request(const nlohmann::json& value);

// The entries, taken in ascending path order, whose last path component is "ModuleConfig.xml"
// under ASCII case folding (a name that only begins with it, or is shorter, is no match).
std::vector<ArchiveEntry> module_config_entries(std::vector<ArchiveEntry> entries);

// One dependency per reviewed graph edge, in edge order: the edge's declaration, with the selected
// version (and that version's project from `version_projects`, else no project) when the edge
// selected one.
std::vector<ModDependency> graph_edge_dependencies(const std::vector<GraphEdge>& edges,
                                                   const std::map<std::string, std::string>& version_projects);

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::InstallRequest> {
  using T = vlm::records::InstallRequest;
  static constexpr std::string_view name = "InstallRequest";
  static constexpr auto fields = std::tuple{field("gameId", &T::game_id),
                                            field("artifactPath", &T::artifact_path),
                                            field("filename", &T::filename),
                                            field("name", &T::name),
                                            field("modType", &T::mod_type),
                                            field("version", &T::version),
                                            field("expectedSha256", &T::expected_sha256),
                                            field("folderName", &T::folder_name),
                                            field("mappings", &T::mappings).default_if_absent(),
                                            field("fomodSelection", &T::fomod_selection),
                                            field("source", &T::source).default_if_absent(),
                                            field("sourceModId", &T::source_mod_id),
                                            field("replaceInstallId", &T::replace_install_id)};
};
