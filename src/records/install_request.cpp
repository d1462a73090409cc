/*
 * Reads an install request through the shared JSON record reader, and holds two independent
 * helpers: one picks entries out of an archive listing by file name, the other turns graph edges
 * into dependencies. None keeps state between calls.
 */
#include "records/install_request.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json/record.hpp"
#include "core/util/ascii_text.hpp"

namespace vlm::records {

Result<InstallRequest> read_install_request(const nlohmann::json& value) {
  return json::record_from_value<InstallRequest>(value);
}

namespace {

constexpr std::string_view kModuleConfigName = "moduleconfig.xml";

std::string_view last_component(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<ArchiveEntry> module_config_entries(std::vector<ArchiveEntry> entries) {
  // Sorting before filtering leaves the matches in byte-wise path order; entries with equal paths
  // have no guaranteed order among themselves.
  std::sort(entries.begin(), entries.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.path < b.path; });
  std::vector<ArchiveEntry> found;
  for (auto& entry : entries) {
    const auto name = last_component(entry.path);
    if (util::equal_ignoring_ascii_case(name, kModuleConfigName)) found.push_back(std::move(entry));
  }
  return found;
}

std::vector<ModDependency> graph_edge_dependencies(const std::vector<GraphEdge>& edges,
                                                   const std::map<std::string, std::string>& version_projects) {
  std::vector<ModDependency> dependencies;
  dependencies.reserve(edges.size());
  for (const auto& edge : edges) {
    ModDependency dependency = edge.declaration;
    if (edge.selected_version_id) {
      dependency.version_id = edge.selected_version_id;
      const auto project = version_projects.find(*edge.selected_version_id);
      // A selected version missing from the map clears the project copied from the declaration, so
      // the version is not left beside a project that was not looked up for it.
      dependency.project_id = project == version_projects.end() ? std::nullopt : std::optional<std::string>(project->second);
    }
    dependencies.push_back(std::move(dependency));
  }
  return dependencies;
}

}  // namespace vlm::records
