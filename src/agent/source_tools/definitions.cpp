/*
 * Builds the tool definitions that tell a model or MCP host what each source tool does and which
 * arguments it takes. A name is matched against a fixed chain, and its description, JSON schema
 * and effect class are put together on the spot, with no shared state. The MCP variant delegates
 * to the agent variant and replaces only download_mod. A schema here only guides the caller; the
 * argument readers do their own checks, so a change to a field has to be made on both sides.
 */
#include "agent/source_tools/definitions.hpp"

#include <nlohmann/json.hpp>

#include "agent/source_tools/source_tools.hpp"
#include "web/download_tasks/tool_schemas.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

// These descriptions are read by the model and carry rules the schemas leave out, such as that
// game_ids are the source's own ids and not Steam App IDs.
constexpr std::string_view kSearchDescription =
    "在管理器内置目录搜索 Mod；这里只列原生提供方。本轮已连接的 Mod 平台 MCP（包括 Marrowick）可独立查找和下载文件。"
    "未配置 Key 的来源会降级并返回状态。game_ids 使用来源原生游戏 ID，不是 Steam App ID；oruvo 的 ID 是正整数，"
    "且不支持结构化游戏版本/加载器筛选";
constexpr std::string_view kVersionsDescription =
    "只读列出来源项目的发布版本；当前支持 Modrinth 和 Thunderstore。已知但不支持列出版本的来源返回 unsupported 状态，"
    "未知来源 ID 返回错误。game_id 是来源原生游戏 ID，不是本地登记 ID 或 Steam App ID。game_version 和 loader "
    "仅按来源声明筛选，不代表已验证兼容；Thunderstore 不提供这两项声明时会返回 limited。原生目录解析使用本次查询的 "
    "source_id、project_id 和精确 version_id。常规下载按 system-mod-download 选择来源 MCP。";
// Null dependencies mean unknown and [] means the source declared none; the text spells this out
// so that the model does not take either as satisfied.
constexpr std::string_view kResolveDescription =
    "只读解析 Mod 版本与下载信息；有可下载文件时返回一次性 resolution_id，不返回直链。除 Modrinth 可仅凭精确 "
    "version_id 查询外，必须提供 project_id。Modrinth 的 dependencies 是选中版本的直接声明，null 表示未知，[] "
    "表示来源明确未声明；不要视为已满足，file_name 仅供辨识。兼容条件必须由用户游戏版本与加载器确定。oruvo 的 "
    "version_id 是资源文件数字 ID；manual_download 不得当作可安装的直链";
constexpr std::string_view kGraphDescription =
    "从精确 Modrinth 版本读取必需依赖及其传递声明；必须提供已知的 Minecraft 版本和加载器。choice_required "
    "时列出候选让用户选择，再用 project_pins 提供用户选定的项目到精确版本 ID 映射。固定版本声明不会被覆盖。将循环、"
    "冲突、缺失和截断明确告诉用户；请求可以取消，单次上游连接无进展时会停止等待。返回截断图时不能视为核对完毕。"
    "complete 仅表示声明图完整，不验证本地文件或加载器状态。可以用 check_modrinth_dependencies "
    "分别对照已安装记录。此工具只读，不下载、不安装、不授予文件审批。";
constexpr std::string_view kDownloadDescription =
    "原生目录专用，仅用于明确要求按原生解析凭证下载的场景。常规 Mod 下载走来源 MCP，来源无法下载时走 Playwright "
    "MCP。用本会话 resolve_mod 返回的 download.resolution_id 下载；校验大小和 hash，并将归档保存到 Mods "
    "库。没有关联游戏时填写登记游戏 ID 或明确的游戏名称，作为 Mods 库游戏分类。不会自动安装。解析 ID "
    "只能用一次；传输失败且没有回执时重新解析同一精确版本。不要提交下载 URL 或复制解析元数据。";
constexpr std::string_view kRetryDescription =
    "仅在单个新原生下载已保存、但尚未成功入库时使用其 artifactId。游戏必须与原下载一致；已关联游戏的聊天自动使用"
    "登记游戏。仅重试本地入库；若已经入库则验证并返回相同回执。不能接管历史下载、联网下载、安装或修改原回执元数据。";
// With both game fields left out there is no library import, which matches prepare_download_mod
// leaving the classification empty.
constexpr std::string_view kMcpDownloadDescription =
    "使用本 MCP 会话 resolve_mod 返回的 resolution_id 下载。提供一个登记游戏 ID（gameId）或明确的游戏名称（gameName）"
    "时归类到 Mods 库；两者都省略时保持旧版 downloads 回执，不入库。不会安装。";

// One to 32 ASCII letters or digits: "AbC123" matches, while "my-mod" fails on the hyphen, so a
// hyphenated slug cannot stand in for an id.
constexpr std::string_view kModrinthIdPattern = "^[A-Za-z0-9]{1,32}$";

// Closes the object: a property not listed is invalid, and a listed one that is not in `required`
// may be left out.
json object_schema(json properties, std::vector<std::string> required) {
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

json text() { return json{{"type", "string"}}; }
// Lets a caller send an explicit null for a value it does not have, instead of having to drop the
// key.
json text_or_null() { return json{{"type", json::array({"string", "null"})}}; }
// Many JSON Schema validators treat "format" as a note and do not enforce it, so the id is still
// parsed when the arguments are read.
json uuid_text() { return json{{"type", "string"}, {"format", "uuid"}}; }

ToolDefinition make(std::string_view name, std::string_view description, json parameters, std::uint8_t effect) {
  return ToolDefinition{std::string(name), std::string(description), std::move(parameters), effect};
}

}  // namespace

Result<ToolDefinition> source_tool_definition(std::string_view name) {
  if (name == "search_mods") {
    return make(name, kSearchDescription,
                object_schema({{"query", text()},
                               {"game_ids", {{"type", "object"}}},
                               {"game_version", text()},
                               {"loader", text()},
                               {"source_ids", {{"type", "array"}, {"items", text()}}},
                               {"limit", {{"type", "integer"}}},
                               {"offset", {{"type", "integer"}}}},
                              {"query"}),
                kReadOnlyEffect);
  }
  if (name == "list_mod_versions") {
    // The "default" entries are notes to the caller: schema validation inserts nothing, so they
    // must agree with what the request reader does when the key is absent. A limit of 0 or 51
    // falls outside the schema's range.
    return make(name, kVersionsDescription,
                object_schema({{"source_id", text()},
                               {"project_id", text()},
                               {"game_id", text_or_null()},
                               {"game_version", text_or_null()},
                               {"loader", text_or_null()},
                               {"offset", {{"type", "integer"}, {"minimum", 0}, {"default", 0}}},
                               {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 20}}}},
                              {"source_id", "project_id"}),
                kReadOnlyEffect);
  }
  if (name == "resolve_mod") {
    // Only source_id is required because the other ids depend on the source: Modrinth can do with
    // version_id alone, others need project_id. The description states that rule, since this
    // schema does not.
    return make(name, kResolveDescription,
                object_schema({{"source_id", text()},
                               {"project_id", text()},
                               {"version_id", text()},
                               {"game_id", text()},
                               {"game_version", text()},
                               {"loader", text()}},
                              {"source_id"}),
                kReadOnlyEffect);
  }
  if (name == "resolve_modrinth_dependency_graph") {
    // Constrains the values of project_pins, a map from project id to version id. Its keys are
    // held to the same pattern through propertyNames, so {"AbC123": "xYz9"} passes and {"my-mod":
    // "xYz9"} does not. Here additionalProperties is a schema for the values, not the `false` that
    // closes the outer object.
    const json id_text = {{"type", "string"}, {"pattern", kModrinthIdPattern}};
    return make(name, kGraphDescription,
                object_schema({{"project_id", text_or_null()},
                               {"version_id", text()},
                               {"game_version", text()},
                               {"loader", text()},
                               {"project_pins",
                                {{"type", "object"},
                                 {"propertyNames", {{"pattern", kModrinthIdPattern}}},
                                 {"additionalProperties", id_text}}}},
                              {"version_id", "game_version", "loader"}),
                kReadOnlyEffect);
  }
  if (name == "download_mod") {
    // The shared builder can fail, so its error is handed on before a definition is made.
    auto parameters = download_tasks::build_download_tool_schema(json{{"resolution_id", uuid_text()}}, {"resolution_id"});
    if (!parameters) return fail(std::move(parameters.error()));
    return make(name, kDownloadDescription, std::move(*parameters), kLocalChangeEffect);
  }
  if (name == "retry_mod_library_download") {
    return make(name, kRetryDescription, download_tasks::build_download_args_schema(), kLocalChangeEffect);
  }
  return fail(AppError::not_found(std::string(name)));
}

Result<ToolDefinition> source_tool_mcp_definition(std::string_view name) {
  // A definition returned here does not mean an MCP caller may run the tool:
  // prepare_library_download_retry denies every caller but the desktop agent.
  if (name != "download_mod") return source_tool_definition(name);
  json parameters = object_schema({{"resolution_id", uuid_text()},
                                   {"gameId", {{"type", "string"}, {"description", "本地登记游戏 ID"}}},
                                   {"gameName", {{"type", "string"}, {"description", "明确的游戏名称，可尚未登记"}}}},
                                  {"resolution_id"});
  // Forbids the pair, not the single keys: an object with both gameId and gameName matches the
  // inner "required" and is rejected, while one of them or neither passes.
  // check_download_mod_arguments enforces the same rule.
  parameters["not"] = json{{"required", json::array({"gameId", "gameName"})}};
  return make(name, kMcpDownloadDescription, std::move(parameters), kLocalChangeEffect);
}

}  // namespace vlm::agent
