// A game's managed list of installs as the desktop and the agent see it, and the checks before an
// install record may leave that list. Listing refreshes the derived statuses first and leaves out
// the installs the user removed from the list; the checks read only. Each step takes the database
// lock for itself; the inspection of an install reads its recorded files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/install.hpp"

namespace vlm::mod_management {

inline constexpr std::string_view kNoInstallRecordText = "此游戏没有这条安装记录";
inline constexpr std::string_view kFinishFirstText = "请先完成卸载或回滚，再从管理列表删除";
inline constexpr std::string_view kNotForgettableText = "不能仅删除这条安装记录：";

// The game's installs, newest first, statuses derived again, hidden installs left out. The game
// must be registered (its loader's NotFound).
Result<std::vector<records::InstallSummary>> list_installs(const db::ManagerDb& db, std::string_view game_id);

// The desktop's list_installs reply: each install as list_installs gives it, with the count of its
// installed files ("fileCount") where the record holds the files themselves. The page shows only
// the count, and a game of thousands of installs would otherwise send every installed path.
std::string write_install_listing(const std::vector<records::InstallSummary>& installs);

struct ForgettableInstall {
  std::string name;
  std::string status;
};

// Whether the install may leave the managed list: a finished install (purged, uninstalled,
// rolled_back, removed_missing), or an enabled one whose files are all gone as its inspection says.
// NotFound "此游戏没有这条安装记录"; Conflict "请先完成卸载或回滚，再从管理列表删除".
Result<ForgettableInstall> check_forget_install(const transaction::TransactionContext& ctx, std::string_view game_id,
                                                std::string_view install_id);

// The inspection of an enabled install recommends only forgetting it (its files all went missing):
// else Conflict "不能仅删除这条安装记录：" followed by its reasons.
Status check_missing_files_forgettable(const transaction::TransactionContext& ctx, std::string_view game_id,
                                       std::string_view install_id);

}  // namespace vlm::mod_management
