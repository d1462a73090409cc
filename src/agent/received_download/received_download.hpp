// The received-download tools: `list_mod_receipt_folders` (class 0) names the folders the
// manager takes received archives from, and `file_received_mod` (class 6) files one archive found
// there by its bare name into the Mods library once the user approved exactly that file, game
// and names. Desktop agent conversations only; no path, URL or source location is taken from the
// model, and the received file stays where it is. Blocking file and database work on the turn's
// thread; filing takes the process-wide file-transaction lock.
#pragma once

#include <string_view>

#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::agent {

inline constexpr std::string_view kReceiptDesktopOnlyText = "下载收件只在桌面 Agent 对话中可用";
inline constexpr std::string_view kReceiptFoldersArgsText = "接收目录查看不接受参数";
inline constexpr std::string_view kReceiptWarningHash = "本地哈希不证明下载来源或真实性";
inline constexpr std::string_view kReceiptWarningArchiveOnly = "只归档到管理器 Mods，不安装，不移除原文件";

struct ReceivedDownloadServices {
  db::ManagerDb db;
  storage_location::ManagedRoots roots;
};

// list_mod_receipt_folders, then file_received_mod.
std::vector<std::shared_ptr<const AgentTool>> make_received_download_tools(const ReceivedDownloadServices& services);
Status register_received_download_tools(ToolRegistry& registry, const ReceivedDownloadServices& services);

}  // namespace vlm::agent
