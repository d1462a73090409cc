// The JSON schemas that the download tools offer to the model: the classification properties
// shared by every download tool, the wrapper that adds them to a tool's own properties, the
// retry tool's arguments and the definition of the web download tool. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"

namespace vlm::download_tasks {

inline constexpr std::string_view kWebDownloadToolName = "download_web_mod";
// The tool framework's effect class of a tool that fetches a file into the downloads folder.
inline constexpr int kWebDownloadEffectClass = 6;

struct ToolDefinition {
  std::string name;
  std::string description;
  std::string parameters_json;  // a JSON schema object, compact
  int effect_class = 0;
};

// {"gameId": ..., "gameName": ...}
nlohmann::json classification_schema_properties();
// {"type":"object","properties": properties + classification + author + projectPage,
//  "required": required, "additionalProperties": false}. Invalid when `properties` is no object.
Result<nlohmann::json> build_download_tool_schema(nlohmann::json properties, const std::vector<std::string>& required);
// The retry tool's arguments: the classification properties and a required "artifactId" UUID.
nlohmann::json build_download_args_schema();
ToolDefinition build_web_download_schema();

}  // namespace vlm::download_tasks
