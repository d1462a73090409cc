#include "web/download_tasks/tool_schemas.hpp"

#include <nlohmann/json.hpp>

namespace vlm::download_tasks {
namespace {

using nlohmann::json;

constexpr std::string_view kWebDownloadDescription =
    "仅用于用户明确点名通过管理器的直链下载工具传输公开 HTTPS ZIP/JAR/7z/RAR/tar.gz 归档。常规 Mod 下载请先用来源 "
    "MCP，无法取得文件时用 Playwright MCP 的浏览器下载。不要猜测 URL，不要提交网页、私有链接、登录链接或带参数/签名的地址"
    "。聊天未关联游戏时提供登记游戏 ID 或明确的游戏名称，作为 Mods 库游戏分类。结果不是目录版本、不会自动安装；安装需要另"
    "外核对文件和创建安装计划。";
constexpr std::size_t kMaxWebUrlLength = 2048;

json string_property(std::string_view description) { return json{{"type", "string"}, {"description", description}}; }

}  // namespace

json classification_schema_properties() {
  json out = json::object();
  out["gameId"] = string_property("本地登记游戏 ID；已关联游戏的聊天可省略");
  out["gameName"] = string_property("未关联登记游戏时可填写明确的游戏名称；也可使用未登记的游戏名称");
  return out;
}

Result<json> build_download_tool_schema(json properties, const std::vector<std::string>& required) {
  if (!properties.is_object()) return fail(AppError::invalid("download tool properties must be a JSON object"));
  const json classification = classification_schema_properties();
  for (const auto& [key, value] : classification.items()) properties[key] = value;
  properties["author"] = string_property("公开作者名");
  properties["projectPage"] = string_property("公开 HTTPS 项目页，不是下载链接；不含签名、参数、凭据或片段");
  return json{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", required}, {"additionalProperties", false}};
}

json build_download_args_schema() {
  json properties = classification_schema_properties();
  properties["artifactId"] = json{{"type", "string"}, {"format", "uuid"}};
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", json::array({"artifactId"})},
              {"additionalProperties", false}};
}

ToolDefinition build_web_download_schema() {
  json url = {{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxWebUrlLength}};
  // The properties are an object by construction.
  auto parameters = build_download_tool_schema(json{{"url", std::move(url)}}, {"url"});
  return ToolDefinition{std::string(kWebDownloadToolName), std::string(kWebDownloadDescription), parameters->dump(),
                        kWebDownloadEffectClass};
}

}  // namespace vlm::download_tasks
