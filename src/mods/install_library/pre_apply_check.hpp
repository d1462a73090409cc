// The engine's last check of a library install before it touches a file: everything the plan
// relied on (entry, game, adapter and its version, mod type root, install root, payload cache) is
// derived again from the current state, and every planned entry must be a copy of a verified
// file into the install root. Reads manager.db (lock per query) and the payload; writes nothing.
// The engine calls it while holding the file-transaction lock.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "files/transaction/hooks.hpp"
#include "records/file_plan.hpp"

namespace vlm::install_library {

// Nothing when the approved library install may run; otherwise Denied
// "模组库安装事务缺少对应安装清单", "模组库安装只能复制已验证文件" or
// "模组库安装的来源或目标超出已审核范围", Conflict "模组库来源或游戏适配包已变化，请重新生成计划" or
// "安装根或适配包版本已变化，请重新生成计划", or the error of a step it repeats.
Status verify_library_install_before_apply(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                           const records::FilePlan& plan);

// Adds the check to the engine's pre-apply checks, for transactions of kind "library_install".
void register_library_install_check(transaction::TransactionHooks& hooks);

}  // namespace vlm::install_library
