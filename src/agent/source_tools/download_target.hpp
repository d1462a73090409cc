// The game a download is filed under in the Mods library, and the preparation of a library
// retry: which saved receipt, under which game, and what the user is asked to approve. Reads the
// conversation, the registered game and the receipt, each under the database lock for that read
// alone; changes nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/agent_tool.hpp"
#include "core/error/app_error.hpp"
#include "records/download.hpp"
#include "storage/db/manager_db.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::agent {

inline constexpr std::string_view kRetryDesktopOnlyText = "下载入库重试只供桌面 Agent 使用";
inline constexpr std::string_view kWorkspaceGameNameText = "下载游戏与对话关联的登记游戏不一致";
inline constexpr std::string_view kRetryActionText = "仅从这一个已保存的回执继续入库；不联网、不重新下载、不安装。";
inline constexpr std::string_view kModsDestination = "Mods/";

// In a desktop conversation with a workspace, the game comes from that workspace (a given name
// must be the chosen game's registered name); otherwise the input is taken as given. Then the
// download classification check.
Result<records::NativeDownloadIntent> resolve_download_target_game(const db::ManagerDb& db,
                                                                   const records::ClassificationInput& input,
                                                                   const ToolContext& context);

struct PreparedLibraryRetry {
  download_tasks::ReceiptRow receipt;
  records::NativeDownloadIntent classification;
  nlohmann::json preview;
};

// Desktop conversations only; the saved receipt of "artifactId", under the same game as its first
// download, with the approval preview.
Result<PreparedLibraryRetry> prepare_library_download_retry(const db::ManagerDb& db, const ToolContext& context,
                                                            const nlohmann::json& arguments);

}  // namespace vlm::agent
