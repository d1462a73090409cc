// Whether a committed file transaction may be rolled back as far as install records go: not one
// whose install was dropped after its files went missing, not one whose install a newer
// replacement replaced, a replacement only while its new version is whole and its outputs
// untouched, an install only as its inspection recommends, and anything else (an uninstall) only
// when the files it brings back from the trash clash with no live install. Read-only: reads
// manager.db (one step at a time) and the files a replacement wrote. The engine calls it under
// the file-transaction lock.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"

namespace vlm::mod_installs {

inline constexpr std::string_view kRemovedMissingRollbackText = "此安装在文件全部缺失后已从管理列表移除，不能再回滚其文件";
inline constexpr std::string_view kNewerReplacementText = "先回滚较新的版本替换，再回滚此事务";
inline constexpr std::string_view kReplacementIncompleteText = "替换版本不再完整部署，请先处理其卸载或部分恢复状态";
inline constexpr std::string_view kReplacedOutputChangedText = "替换后的文件已修改或丢失，不能回滚：";
inline constexpr std::string_view kReplacedOriginOccupiedText = "被替换文件的原位置已被占用：";
inline constexpr std::string_view kReplacementUnknownChangeText = "替换事务含未知变更";

// True when the transaction installs or replaces an install (the engine then checks the install's
// backups too); false for any other allowed transaction. Conflict for every refusal of its own.
Result<bool> check_install_rollback_allowed(const transaction::TransactionContext& ctx, std::string_view transaction_id);

}  // namespace vlm::mod_installs
