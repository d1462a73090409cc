// What the model learns about one archive of a game's mod library before it asks to install it:
// the payload's kind, the archive's members, README and FOMOD installer, the placements the game's
// adapter rules propose for each mod type, and whether the archive is installed already. Reads
// manager.db (one query at a time) and the payload (hashed and catalogued under the archive
// lock); writes nothing but the inspection's own scratch files.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/install.hpp"

namespace vlm::agent {

inline constexpr std::size_t kMaxMatchEntries = 200;
inline constexpr std::size_t kMaxMatchEntryBytes = 32'768;
inline constexpr std::size_t kMaxMatchFomodBytes = 65'536;

inline constexpr std::string_view kMatchNoProofWarning =
    "匹配结果与 README 都不证明作者身份或代码安全；部署必须审查完整文件计划";
inline constexpr std::string_view kMatchNoAdapterWarning =
    "没有本地适配包；必须按作者说明提供显式、相对于已登记游戏根目录的文件映射";
inline constexpr std::string_view kMatchFomodUnreadablePrefix = "无法安全预览 FOMOD：";
inline constexpr std::string_view kMatchFomodTooLargeWarning =
    "FOMOD 配置超过匹配报告的展示限制；不能依靠不完整的选项推断映射";

Result<records::InstallMatchReport> match_library_mod(const transaction::TransactionContext& ctx, std::string_view game_id,
                                                      std::string_view entry_id, std::stop_token cancel);

}  // namespace vlm::agent
