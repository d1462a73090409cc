/*
 * Declares the install tools to the model: for a tool name, install_tool_definition returns the
 * description, the JSON schema of the arguments and the effect class. The small helpers build the
 * schemas, with larger ones for install requests and dependency checks. Nothing is executed here,
 * and a fresh schema is built on each call. The descriptions name other tools and argument keys as
 * plain text, so a rename must be carried through them by hand.
 */
#include "agent/install_tools/install_tools.hpp"

#include <nlohmann/json.hpp>

namespace vlm::agent {
namespace {

using nlohmann::json;

// Initialised at run time, so the definitions must not be requested from another source file's
// static initialisers.
const json kText = {{"type", "string"}};

// Unlisted keys are refused at each level built with this function, nested mappings and dependency
// items included.
json object_schema(json properties, std::vector<std::string> required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

// Works on a copy, so kText stays a bare string type. Keywords are merged over it: {"maxLength":
// 128} gives a string schema with that limit, and a "type" keyword would replace "string".
json text_with(json keywords) {
  json schema = kText;
  schema.update(keywords);
  return schema;
}

constexpr std::string_view kListModLibraryText =
    "列出当前已登记游戏可用的 Mods 原包、artifactId、来源和作者项目页。game_id 是本机登记 ID。gameId 为空的条目下载时按游戏名分类。";
// Names activeInstallId, archiveEntries and archiveEntriesTruncated as fields of the tool's
// result; the model relies on these spellings to choose its next call.
constexpr std::string_view kMatchModInstallText =
    "只读核对目标游戏的本地适配规则、已校验原包、README、归档清单及 FOMOD。若 activeInstallId 非空，先用当前 game_id "
    "和该安装 ID 调用 inspect_install，按报告核对已有部署。根据候选状态选择安装方法，需要用户选择时询问具体选项。手工映射时从 "
    "archiveEntries 取实际文件的完整成员路径（含包内目录）。archiveEntriesTruncated 为 true 时先补查所需成员，勿猜文件名或用外层 "
    "ZIP 文件名代替。";
// Explains the conditions that library_request_schema leaves open, such as which fields go with
// which mode. A change to the mode or sourceKind values has to be made in both places.
constexpr std::string_view kInstallLibraryModText =
    "从目标游戏的 Mods 库安装或重装原包，准备并按审批提交同一份复制计划。先运行 match_mod_install。mode=adapter "
    "使用已匹配的 modType。mode=approvedMappings 按作者说明或用户选项逐文件映射。部署 ZIP 成员时用 "
    "sourceKind=archive，不能复制外层 ZIP 来代替或冒充组件。仅在适配规则或作者说明明确要求游戏读取原文件时，才用 "
    "sourceKind=singleFile 原样部署，例如 Minecraft JAR。省略 modType 时目标相对已登记的游戏根。匹配结果中的 "
    "activeInstallId 非空时先用 inspect_install 核对该安装及建议操作。其他目标冲突可用 list_installs 和 inspect_install "
    "核对归属。";
constexpr std::string_view kBindModLibraryEntryText =
    "把下载时尚未登记游戏的库条目关联到用户选定的本机游戏实例。同名候选先让用户指定目标。";
// Separates removing a record from uninstalling: the model is told to call this only on an
// explicit request to clear the list, not as the last step of an ordinary uninstall.
constexpr std::string_view kForgetUninstalledModText =
    "仅用于用户明确要求从管理列表删除：卸载或回滚成功后，或 inspect_install 建议 forget_missing_files "
    "时，移除同一游戏的记录。文件均已缺失时无需卸载、回滚或补回文件。保留磁盘归档和审计历史。普通卸载不要调用。";
// Shared by plan_install and install_mod, so it has to describe both the preview and the real
// installation.
constexpr std::string_view kInstallModText =
    "按适配包安装。用下载原始路径和文件名。安装确定性 FOMOD 时传 modType=fomod 和 fomodSelection=automatic，省略 "
    "mappings。后端从校验过的归档生成完整计划。需要人工选择时，先用 preview_fomod 并让用户确认选项及映射。plan_install "
    "生成完整预览，install_mod 按审批策略执行，自动模式提交后返回 status、transactionId 和 "
    "fileCount。精确版本取自下载记录。用户明确要求替换已装同一项目的不同版本时，传其 "
    "replaceInstallId。旧版专有文件移入回收站，阻止覆盖用户修改及共享文件。不要据显示版本猜测兼容性。";
constexpr std::string_view kListInstallsText =
    "读取游戏安装事务、逐文件清单和状态。downloadOrigin 记录部署时的来源、项目和精确版本 ID；null "
    "表示未绑定，不要从显示版本推断。记录不证明来源真实性或加载器已启用";
constexpr std::string_view kInspectInstallText =
    "只读检查一个安装的文件指纹、缺失或修改、覆盖过的原文件和与其他安装的路径重叠。协调预览可能建议安全卸载、回滚、仅移除文件均缺失的记录（forget_missing_files）或人工审查。rollbackTransactionId "
    "只是建议，不会自动执行；本工具不调用 reconcile、不创建计划、不修改文件或数据库";
constexpr std::string_view kUninstallModText =
    "按游戏与安装记录核对归属，将独占且未修改的文件移入回收站。覆盖过原文件时用带 game_id、install_id 的 "
    "rollback_transaction 恢复备份。";
constexpr std::string_view kRollbackTransactionText = "回滚一个已提交文件事务，展示原计划影响；冲突时保留现场而非强行覆盖";
constexpr std::string_view kVerifyInstallFilesText =
    "用 list_installs 返回的游戏 ID 和完整部署的安装 ID，只读核验当前文件是否匹配安装清单中的大小与 "
    "SHA-256。可用来诊断某个 Mod 的缺失或修改；报告仅列计数及少量相对路径，不返回文件内容，不联网或修复。未核验不代表文件损坏；匹配不证明加载器已启用。";
constexpr std::string_view kCheckDependenciesText =
    "仅根据目标游戏的管理器安装记录，核对 Modrinth 直接依赖的精确项目或版本 ID。使用 resolve_mod 为确切 Modrinth "
    "版本返回的原始 dependencies 和目标游戏在管理器中的 gameId；不要猜测 ID，也不要把未知的 null 改成空数组。仅在评估替换安装时传 "
    "replaceInstallId，以排除待替换的记录。不访问来源、不下载、不修改安装记录或文件、不自动安装；结果不验证哈希、加载器状态或兼容性。";

// The suggestion as a whole is optional in the tools that accept it, but once given it must hold
// both displayName and tags.
json organization_schema() {
  json schema = object_schema({{"displayName", text_with({{"minLength", kGameRootsEffect}, {"maxLength", 200}})},
                               {"tags",
                                {{"type", "array"},
                                 {"minItems", kGameRootsEffect},
                                 {"maxItems", kOutsideReachEffect},
                                 {"items", text_with({{"minLength", kGameRootsEffect}, {"maxLength", 48}})}}}},
                              {"displayName", "tags"});
  schema["description"] =
      "可选的展示名和分类建议，用于预览和兼容旧请求。仅传已核实的名称和标签。安装成功后的整理由管理器负责。";
  return schema;
}

// Either fomodSelection or mappings may be left out. That the automatic selection excludes
// mappings is said only in the description; the schema itself accepts a request holding both.
json install_request_schema() {
  const json mapping = object_schema({{"source", kText}, {"destination", kText}}, {"source", "destination"});
  return object_schema(
      {{"gameId", kText},
       {"artifactPath", kText},
       {"filename", kText},
       {"name", kText},
       {"modType", kText},
       {"version", kText},
       {"expectedSha256", kText},
       {"folderName", kText},
       {"source", kText},
       {"sourceModId", kText},
       {"replaceInstallId", kText},
       {"fomodSelection",
        text_with({{"enum", {"automatic"}},
                   {"description", "仅适用于 modType=fomod。由后端从校验过的归档选定文件。使用时省略 mappings。"}})},
       {"mappings", {{"type", "array"}, {"items", mapping}}}},
      {"gameId", "artifactPath", "filename", "name", "modType"});
}

// Unlike the install request, this names a library entry by artifactId and takes no path or file
// name. Only gameId, artifactId and mode are always required, because the rest depends on mode:
// modType belongs to "adapter", sourceKind and mappings to "approvedMappings".
json library_request_schema() {
  const json mapping = object_schema(
      {{"source",
        text_with(
            {{"description",
              "archive 填 archiveEntries 中的完整成员路径（含包内目录），不填外层包名或磁盘路径。singleFile 填库内原始文件名。"}})},
       {"destination",
        text_with({{"description",
                    "安装根下的相对文件路径，含目标文件名。传 modType 时以适配类型的根为准，否则以登记的游戏根为准。"}})}},
      {"source", "destination"});
  return object_schema(
      {{"gameId", kText},
       {"artifactId", kText},
       {"mode", text_with({{"enum", {"adapter", "approvedMappings"}}})},
       {"modType", kText},
       {"folderName", kText},
       {"fomodSelection", text_with({{"enum", {"automatic"}}})},
       {"sourceKind",
        text_with({{"enum", {"singleFile", "archive"}},
                   {"description",
                    "仅 mode=approvedMappings 使用。archive 逐文件部署归档成员，singleFile 原样部署一个游戏原生载荷。"}})},
       {"mappings", {{"type", "array"}, {"items", mapping}}}},
      {"gameId", "artifactId", "mode"});
}

// dependencies must be present but may be null, and the two empty forms differ: null means that
// the dependencies are unknown, while [] states that there are none. The limit of 128 applies to
// arrays only, so null still passes. Item keys are in snake case, as the model is told to pass on
// the list from resolve_mod unchanged.
json dependency_schema() {
  const json nullable_text = {{"type", {"string", "null"}}};
  const json item = object_schema(
      {{"dependency_type", text_with({{"enum", {"required", "optional", "embedded", "incompatible"}}})},
       {"project_id", nullable_text},
       {"version_id", nullable_text},
       {"file_name", {{"type", {"string", "null"}}, {"description", "仅供显示"}}}},
      {"dependency_type"});
  const json request = object_schema({{"gameId", kText},
                                      {"dependencies", {{"type", {"array", "null"}}, {"maxItems", 128}, {"items", item}}},
                                      {"replaceInstallId", nullable_text}},
                                     {"gameId", "dependencies"});
  return object_schema({{"request", request}}, {"request"});
}

// Each name in required must also be in names; otherwise the schema would demand a key that it
// refuses as undeclared, and no call could satisfy it.
json texts_schema(const std::vector<std::string>& names, std::vector<std::string> required) {
  json properties = json::object();
  for (const auto& name : names) properties[name] = kText;
  return object_schema(std::move(properties), std::move(required));
}

}  // namespace

// The name is copied into the result as given, and the branches are tried in turn. A tool with a
// new argument must change its schema here and its reader together.
ToolDefinition install_tool_definition(std::string_view name) {
  const std::string tool(name);
  if (name == "list_mod_library")
    return {tool, std::string(kListModLibraryText), texts_schema({"game_id"}, {"game_id"}), kReadOnlyEffect};
  if (name == "match_mod_install") {
    return {tool, std::string(kMatchModInstallText), texts_schema({"game_id", "artifact_id"}, {"game_id", "artifact_id"}),
            0};
  }
  if (name == "install_library_mod") {
    return {tool, std::string(kInstallLibraryModText),
            object_schema({{"request", library_request_schema()}, {"organization", organization_schema()}}, {"request"}),
            kLocalChangeEffect};
  }
  if (name == "bind_mod_library_entry") {
    return {tool, std::string(kBindModLibraryEntryText),
            texts_schema({"game_id", "artifact_id"}, {"game_id", "artifact_id"}), kLocalChangeEffect};
  }
  if (name == "forget_uninstalled_mod") {
    return {tool, std::string(kForgetUninstalledModText), texts_schema({"game_id", "install_id"}, {"game_id", "install_id"}),
            2};
  }
  // The two tools differ only in name and effect: 2 for install_mod, 0 for plan_install. The cast
  // is needed because the conditional yields a run-time int, which brace initialisation refuses to
  // narrow.
  if (name == "plan_install" || name == "install_mod") {
    return {tool, std::string(kInstallModText),
            object_schema({{"request", install_request_schema()}, {"organization", organization_schema()}}, {"request"}),
            static_cast<std::uint8_t>(name == "install_mod" ? 2 : 0)};
  }
  if (name == "list_installs")
    return {tool, std::string(kListInstallsText), texts_schema({"game_id"}, {"game_id"}), kReadOnlyEffect};
  if (name == "inspect_install") {
    return {tool, std::string(kInspectInstallText), texts_schema({"game_id", "install_id"}, {"game_id", "install_id"}),
            kReadOnlyEffect};
  }
  // Declares game_id but requires only install_id, so a call without the game still fits the
  // schema.
  if (name == "uninstall_mod") {
    return {tool, std::string(kUninstallModText), texts_schema({"game_id", "install_id"}, {"install_id"}),
            kLocalChangeEffect};
  }
  // transaction_id alone is enough for the schema. The other two must stay declared, since
  // kUninstallModText tells the model to pass game_id and install_id, and undeclared keys are
  // refused.
  if (name == "rollback_transaction") {
    return {tool, std::string(kRollbackTransactionText),
            texts_schema({"transaction_id", "game_id", "install_id"}, {"transaction_id"}), kLocalChangeEffect};
  }
  if (name == "check_modrinth_dependencies") {
    return {tool, std::string(kCheckDependenciesText), dependency_schema(), kReadOnlyEffect};
  }
  if (name == "verify_install_files") {
    // Takes the same two arguments as inspect_install, but limits each to 128 characters in the
    // schema.
    const json bounded = text_with({{"maxLength", 128}});
    return {tool, std::string(kVerifyInstallFilesText),
            object_schema({{"game_id", bounded}, {"install_id", bounded}}, {"game_id", "install_id"}), kReadOnlyEffect};
  }
  // An unknown name gives no error but a declaration with an empty description and a schema that
  // accepts only an empty object. An empty description therefore points to a missing branch above.
  return {tool, {}, object_schema(json::object(), {}), kReadOnlyEffect};
}

}  // namespace vlm::agent
