// The arguments of file_received_mod and what follows from them alone: their normalised form, the
// archive kind named by the file name's ending, the target game and the receipt identity under
// which the file is filed. Pure except the game lookup, which reads manager.db under its lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/conversation_workspace/workspace_ids.hpp"
#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::agent {

inline constexpr std::string_view kReceivedArgsText = "接收下载参数无效，不允许指定源路径";
inline constexpr std::string_view kReceivedOneGameText = "必须且只能指定 gameId 或 gameName";
inline constexpr std::string_view kReceivedNameText = "游戏或模组名称不合法";
inline constexpr std::string_view kReceivedFileNameText = "文件名必须是安全的单个普通归档文件名";
inline constexpr std::string_view kReceivedKindText = "只接收 ZIP、JAR、MRPACK、7z、RAR 和 gzip 压缩的 TAR 归档";
inline constexpr std::string_view kReceivedProjectPageText = "项目页必须是不含凭据或参数的公开 HTTPS 网页";
inline constexpr std::string_view kReceivedWorkspaceIdText = "请提供当前工作区中的目标游戏 ID";
inline constexpr std::string_view kReceivedDuplicateNameText = "存在重名的游戏，请指定 gameId";
inline constexpr std::string_view kReceivedWorkspaceNameText = "游戏名称与当前工作区选择不符";

struct ReceivedArgs {
  std::optional<std::string> game_id;
  std::optional<std::string> game_name;
  std::string filename;
  std::optional<std::string> mod_name;
  std::optional<std::string> project_page;
};

// Reads the object (or the array of five values in field order) and normalises every field; the
// first broken rule is the error.
Result<ReceivedArgs> read_received_args(const nlohmann::json& arguments);
// The compact object of the present fields in field order.
std::string received_args_text(const ReceivedArgs& args);

// The kind the file name's ending names (.zip .jar .mrpack, .7z, .rar, .gz .tgz); none otherwise.
std::optional<sources::WebArchiveKind> received_archive_kind(std::string_view filename);

struct TargetGame {
  std::string name;
  std::optional<std::string> id;  // none: a game that is not registered
};

// The game the arguments name, within the conversation's workspace when it has one.
Result<TargetGame> resolve_received_target_game(const db::ManagerDb& db, const ReceivedArgs& args,
                                                const conversation_workspace::GameIds& workspace);

// "received-" and the SHA-256 of [[key, value], folder, filename, modName, projectPage, sha256].
std::string receipt_identity(const TargetGame& game, std::string_view folder, std::string_view filename,
                             std::string_view mod_name, const std::optional<std::string>& project_page,
                             std::string_view sha256);

}  // namespace vlm::agent
