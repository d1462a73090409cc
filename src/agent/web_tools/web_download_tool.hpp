// `download_web_mod`: transfers one public archive named by a direct HTTPS link into the Mods
// library, only inside a desktop agent conversation and only after the user approved exactly that
// link, file name and game (class 6). Never extracts or installs. Reaches the network through the
// download engine (its locks), the downloads folder and manager.db (its lock per read and write).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::agent {

inline constexpr std::string_view kWebDownloadDesktopOnlyText = "网页归档下载只在桌面 Agent 对话内接受审批";
inline constexpr std::string_view kWebDownloadArgsText = "下载参数无效；只接受该工具所列字段及公开项目页";
inline constexpr std::string_view kWebLinkFormatText = "网页归档直链格式无效或过长";
inline constexpr std::string_view kWebLinkQueryText = "只接受不含参数或签名的公开归档直链";
inline constexpr std::string_view kWebLinkNoFileText = "网页直链未指明归档文件名";
inline constexpr std::string_view kWebFileNameUtf8Text = "网页归档文件名必须是 UTF-8";
inline constexpr std::string_view kWebDownloadMismatchText = "网页下载与审批的地址或文件名不一致";
inline constexpr std::string_view kWebDownloadNote =
    "网页直链下载，未绑定任何目录来源、项目或版本；仅检查归档头，内容和来源仍需审查";

struct WebDownloadServices {
  db::ManagerDb db;
  storage_location::ManagedRoots roots;
  // The Mods library that receives the download, asked on every call (it may be registered after
  // the tool). None makes the hand-over fail and the receipt wait.
  std::function<std::shared_ptr<download_tasks::DownloadLibrary>()> library;
};

// The arguments text the turn loop stores for a download_web_mod call: {"url": the normalised
// link, then those of "gameId", "gameName", "author", "projectPage" given}, compact; "{}" when
// the arguments break a field or link rule.
std::string canonicalize_web_download_args(std::string_view arguments);

std::shared_ptr<const AgentTool> make_web_download_tool(WebDownloadServices services);
Status register_web_download_tool(ToolRegistry& registry, WebDownloadServices services);

}  // namespace vlm::agent
