// The changes of a registered game that the user asks for in the library: its display name and
// launcher, its adapter binding, dismissing one blocking conflict, and removing it from the
// manager. Each runs under the file-transaction lock and then the database lock, inside one
// immediate transaction, so nothing it checked can change before it writes. Game files on disk are
// never touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "games/previews/preview_records.hpp"
#include "games/registry/binding.hpp"
#include "games/registry/game_record.hpp"
#include "mods/game_changes/conflicts.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::game_changes {

inline constexpr std::string_view kDismissedPlanText = "用户解除文件计划，未执行文件操作";
inline constexpr std::string_view kSelectAdapterBlockedText = "该游戏仍有待审批或待执行的计划，请处理后再选择适配包";
inline constexpr std::string_view kUnbindAdapterBlockedText = "该游戏仍有待审批或待执行的计划，请处理后再解绑适配包";

// The name trimmed of white space; Invalid when that is empty or holds a control character.
Result<std::string> validate_display_name(std::string_view name);

using game_previews::LaunchPathEdit;

// "launchPath" missing keeps the stored launcher; null or blank clears it; a text sets it.
LaunchPathEdit launch_path_edit(bool present, const std::optional<std::string>& value);

Result<games::GameRecord> execute_game_update(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                              std::string_view game_id, std::string_view name,
                                              const LaunchPathEdit& edit);

// Refuses a change of the binding while a transaction waits for recovery or the game has open
// plans or approvals (`blocked_text`). The caller holds the database lock.
Status check_binding_change_settled(db::Connection& conn, std::string_view game_id, std::string_view game_root,
                                    std::string_view blocked_text);

// The preview of a binding that an approval would cover, with the digest of everything it
// depends on.
struct GameAdapterBinding {
  std::string game_id;
  std::string game_name;
  std::optional<std::string> target_game_name;
  bool uses_adapter_game_name = false;
  std::string root_path;
  std::optional<std::string> current_adapter_slug;
  std::optional<std::string> current_adapter_version;
  std::string target_adapter_slug;
  std::string target_adapter_name;
  std::string target_adapter_version;
  std::vector<std::string> matched_markers;
  std::vector<std::string> missing_required_markers;
  std::string state_sha256;

  bool operator==(const GameAdapterBinding&) const = default;
};

// Checks the game against the candidate binding and builds its preview. The caller holds the
// database lock inside its transaction.
Result<GameAdapterBinding> validate_game_adapter_binding(db::Connection& conn, const games::GameRecord& game,
                                                         std::string_view resolved_root,
                                                         const games::AdapterBindingTarget& target,
                                                         const std::optional<std::string>& new_name);

// Reconciles adapter packages before a binding; filled by the adapter plug-ins subsystem.
using PluginLockRunner = std::function<Status()>;

Result<games::GameRecord> set_game_adapter_locked(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                  std::string_view game_id, std::string_view adapter_slug,
                                                  const PluginLockRunner& run_under_plugin_locks);

Result<games::GameRecord> remove_game_adapter_locked(const db::ManagerDb& db, std::string_view game_id);

Result<std::vector<GameConflict>> list_game_conflicts_locked(const db::ManagerDb& db, std::string_view game_id,
                                                             GameChange change);

// Hands a rejection to the agent turn waiting on an approval: true when a turn took it, false when
// none waits. Supplied by the agent runtime.
using ApprovalRejecter = std::function<Result<bool>(std::string_view conversation_id, std::string_view approval_id)>;

Status resolve_game_conflict_locked(const db::ManagerDb& db, std::string_view game_id, std::string_view conflict_id,
                                    GameChange change, bool confirm_approved, const ApprovalRejecter& reject);

Status remove_game_locked(const db::ManagerDb& db, std::string_view game_id);

}  // namespace vlm::game_changes
