// Whether an install may be uninstalled by moving exactly the files it wrote, unchanged, into the
// program's trash; and the proof, before such an uninstall is applied, that its planned moves and
// trash records still match the install's manifest. Reads manager.db (under its lock, one query at
// a time) and file metadata; writes nothing.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"
#include "records/install.hpp"
#include "storage/db/connection.hpp"

namespace vlm::mod_installs {

inline constexpr std::string_view kNotUninstallableText = "安装状态已变化或清单为空，不能直接卸载";
inline constexpr std::string_view kOverwroteFilesText = "此安装覆盖了既有文件，请使用安装事务回滚以恢复原文件";
inline constexpr std::string_view kRootOutOfScopeText = "安装清单的根目录不在该游戏的登记范围内";
inline constexpr std::string_view kManifestScopeText = "安装清单含链接、重复路径或超出安装根的文件";
inline constexpr std::string_view kUninstallChangedText = "卸载操作不再与独占安装清单、原始文件指纹和回收站记录匹配";
inline constexpr std::string_view kTrashRecordsText = "卸载的回收站记录与登记游戏或文件范围不符";

// What the uninstall checks read of an install.
struct UninstallSubject {
  std::string id;
  std::string game_id;
  std::string status;  // derived
  std::string install_root;
  std::vector<records::InstalledFile> files;
};

// The game folder of a registered game, then its registered user roots.
Result<std::vector<std::filesystem::path>> registered_game_roots(const transaction::TransactionContext& ctx,
                                                                 std::string_view game_id);

// The manifest's paths, in order, when the install root lies in the game's registered roots and
// apart from the manager's data, and every file lies strictly inside it, resolves to itself and is
// listed once.
Result<std::vector<std::string>> check_install_manifest_scope(const transaction::TransactionContext& ctx,
                                                              const UninstallSubject& install);

// The paths an uninstall moves: the install must be enabled with a non-empty manifest of files it
// created (none overwritten), within scope. The other live installs' ownership is checked by the
// caller over these paths.
Result<std::vector<std::string>> check_uninstall_manifest(const transaction::TransactionContext& ctx,
                                                          const UninstallSubject& install);

using ManifestByPath = std::map<std::string, records::InstalledFile>;
using TrashByOriginal = std::map<std::string, std::string>;

// Each planned entry moves one manifest file, unchanged, to its recorded trash path, and nothing
// is left over on either side; else Conflict "卸载操作不再与独占安装清单、原始文件指纹和回收站记录匹配".
Status check_uninstall_still_valid(const std::vector<records::PlannedEntry>& entries, ManifestByPath manifest,
                                   TrashByOriginal trash);

// The trash rows of an uninstall transaction, by original path: each of the install's game, a
// file, stored as "payload" in its own item folder of the data root's trash, each path once; else
// Conflict "卸载的回收站记录与登记游戏或文件范围不符". The caller holds the database lock.
Result<TrashByOriginal> read_uninstall_trash_records(db::Connection& conn, const storage_location::ManagedRoots& roots,
                                                     std::string_view transaction_id, std::string_view game_id);

ManifestByPath manifest_by_path(const std::vector<records::InstalledFile>& files);

}  // namespace vlm::mod_installs
