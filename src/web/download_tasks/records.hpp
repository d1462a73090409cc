// The list item of `list_downloads`, described for the strict JSON layer; the other download
// records are the program's own (records/download.hpp). Private to the module.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/json/describe.hpp"
#include "records/download.hpp"

namespace vlm::download_tasks::wire {

struct ListItem {
  records::DownloadArtifact artifact;
  std::string source_id;
  std::string project_id;
  std::string version_id;
  std::string name;
  std::string version;
  std::string created_at;
  std::optional<std::string> project_page;
};

}  // namespace vlm::download_tasks::wire

template <>
struct vlm::json::Record<vlm::download_tasks::wire::ListItem> {
  using T = vlm::download_tasks::wire::ListItem;
  static constexpr std::string_view name = "DownloadListItem";
  static constexpr auto fields = std::tuple{field("artifact", &T::artifact),
                                            field("sourceId", &T::source_id),
                                            field("projectId", &T::project_id),
                                            field("versionId", &T::version_id),
                                            field("name", &T::name),
                                            field("version", &T::version),
                                            field("createdAt", &T::created_at),
                                            field("projectPage", &T::project_page)};
};
