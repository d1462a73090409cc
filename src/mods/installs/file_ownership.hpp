// Which files and projects live installs own. Every install planner, the trash and the engine's
// checks before an apply use this one check, so that two live installs never claim the same path
// (or a folder of each other's files) and a game never holds two live installs of one project.
// Reads manager.db while holding its lock for the whole scan.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/file_plan.hpp"
#include "records/install.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::installs {

// Sets of path keys (download_tasks::path_key).
using PathKeySet = std::set<std::string, std::less<>>;

// The key itself, an ancestor folder of it or a path below it is in the set.
bool path_key_overlaps(std::string_view key, const PathKeySet& keys);

// False only for a Nexus origin whose project is not "<domain>/<positive decimal id>".
bool is_reliable_download_origin(const records::DownloadOrigin& origin);

// The project a new install brings into a game.
struct OwnedProject {
  std::string game_id;
  records::DownloadOrigin origin;
};

// Refuses when an install other than the two excluded ones (none excludes nothing) whose status
// is enabled, installed or partially_restored owns a file that overlaps `keys`:
// Conflict "涉及其他已安装或部分恢复 Mod「<name>」的文件：<path>。请用 inspect_install 核对安装记录 <id> 的文件归属。";
// or, with `project`, when such an install of the same game has the same project:
// Conflict "同一游戏还有此项目的其他安装，请先解决重复版本". A files or metadata text that does not
// read fails the check with the Json error. The caller holds the database lock.
Status check_install_file_ownership(db::Connection& conn, const std::optional<std::string>& excluded,
                                    const std::optional<std::string>& other_excluded, const PathKeySet& keys,
                                    const std::optional<OwnedProject>& project);

// The same with the lock taken here, for the targets of planned entries.
Status check_plan_against_other_installs(const db::ManagerDb& db, const std::optional<std::string>& excluded,
                                         const std::optional<std::string>& other_excluded,
                                         const std::vector<records::PlannedEntry>& entries,
                                         const std::optional<OwnedProject>& project);

// The same for a plain list of paths.
Status check_paths_against_other_installs(const db::ManagerDb& db, const std::optional<std::string>& excluded,
                                          const std::optional<std::string>& other_excluded,
                                          const std::vector<std::string>& paths, const std::optional<OwnedProject>& project);

}  // namespace vlm::installs
