// Whether a game already has an active install of one library archive (an install whose status
// is "enabled" or "partially_restored", found by its library entry id or by the artifact id of its
// download origin). The library install asks before it records a plan and again before it is
// applied; callers hold the file-transaction lock. Takes the database lock for the one query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::installs {

// The id of one active install of the archive in the game, or none. Db error.
Result<std::optional<std::string>> find_active_library_install(const db::ManagerDb& db, std::string_view game_id,
                                                               std::string_view library_entry_id);

// Conflict "该模组库归档已有活动安装记录（<id>）。请用 inspect_install 检查现有文件和归属，再按检查结果处理。"
// when there is one.
Status require_no_active_library_install(const db::ManagerDb& db, std::string_view game_id,
                                         std::string_view library_entry_id);

}  // namespace vlm::installs
