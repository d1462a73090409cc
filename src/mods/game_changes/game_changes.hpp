// The changes of a registered game that the user asks for in the library: its display name and
// launcher, its adapter binding, dismissing one blocking conflict, and removing it from the
// manager. Each runs under the file-transaction lock and then the database lock, inside one
// immediate transaction, so nothing it checked can change before it writes. Game files on disk are
// never touched.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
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

// The desktop's edit states the whole launcher: a text that is not blank sets it, and every other
// "launchPath" (missing, null, empty or blank) clears it.
LaunchPathEdit launch_path_edit(const std::optional<std::string>& value);

// What an edit of a game's name and launcher would do: the preview the user approves and, not
// shown, the row as it would be written (new name and metadata).
struct UpdatePlan {
  game_previews::UpdatePreview preview;
  games::GameRecord game;
};

// The edit of `game` computed from its row as loaded: the name checked, the launcher checked
// against the game's root (with `fingerprint`, its file identified and hashed too), the digest
// and the new metadata. Writes nothing; the caller holds the file-transaction lock.
Result<UpdatePlan> compute_game_update(const storage_location::ManagedRoots& roots, const games::GameRecord& game,
                                       const std::optional<std::string>& new_name, const LaunchPathEdit& edit,
                                       bool fingerprint);

// The preview of an edit, under the file-transaction lock (the database lock only to load).
Result<game_previews::UpdatePreview> preview_game_update(const db::ManagerDb& db,
                                                         const storage_location::ManagedRoots& roots,
                                                         std::string_view game_id,
                                                         const std::optional<std::string>& new_name,
                                                         const LaunchPathEdit& edit);

// Writes the edit inside one immediate transaction under the file-transaction lock. With an
// approved preview (the agent's) the edit is computed again with the launcher fingerprint and
// must equal it in every field, else Conflict "游戏或操作目标在审批期间已变化，请重新确认"; the
// desktop passes none and its name already checked. Returns the row as written.
Result<games::GameRecord> execute_game_update(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                              std::string_view game_id, const std::optional<std::string>& name,
                                              const LaunchPathEdit& edit,
                                              const std::optional<game_previews::UpdatePreview>& approved);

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

inline constexpr std::string_view kAdapterBindingChangedText = "游戏登记、适配包或匹配结果已改变，请重新预览并审批绑定";

// The value form of a binding: `targetGameName` only when there is one, `usesAdapterGameName`
// only when true, the current adapter's slug and version as null when there is none.
nlohmann::json write_game_adapter_binding(const GameAdapterBinding& binding);
// A binding read back: keys it does not know are passed over; the Json error otherwise.
Result<GameAdapterBinding> read_game_adapter_binding(const nlohmann::json& value);

// The binding of the installed package `adapter_slug` to the game as it would be written, with an
// optional display name the user asked for. Under the file-transaction lock: the game, its root,
// the package and its marker match, then under the database lock the binding's own checks.
// Writes nothing.
Result<GameAdapterBinding> preview_game_adapter_binding(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                        std::string_view game_id, std::string_view adapter_slug,
                                                        const std::optional<std::string>& new_name);

// Reconciles adapter packages before a binding; filled by the adapter plug-ins subsystem.
using PluginLockRunner = std::function<Status()>;

// Binds the package in one immediate transaction. With an approved binding (the agent's), the
// binding is built again inside the transaction with the approved name request and must equal it
// in all its fields, else Conflict "游戏登记、适配包或匹配结果已改变，请重新预览并审批绑定"; the
// desktop passes none. Returns the row as stored.
Result<games::GameRecord> set_game_adapter_locked(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                  std::string_view game_id, std::string_view adapter_slug,
                                                  const PluginLockRunner& run_under_plugin_locks,
                                                  const std::optional<GameAdapterBinding>& approved = std::nullopt);

Result<games::GameRecord> remove_game_adapter_locked(const db::ManagerDb& db, std::string_view game_id);

Result<std::vector<GameConflict>> list_game_conflicts_locked(const db::ManagerDb& db, std::string_view game_id,
                                                             GameChange change);

// Hands a rejection to the agent turn waiting on an approval: true when a turn took it, false when
// none waits. Supplied by the agent runtime.
using ApprovalRejecter = std::function<Result<bool>(std::string_view conversation_id, std::string_view approval_id)>;

Status resolve_game_conflict_locked(const db::ManagerDb& db, std::string_view game_id, std::string_view conflict_id,
                                    GameChange change, bool confirm_approved, const ApprovalRejecter& reject);

// The removal of a game as it stands: refused while mods of it are installed, a transaction waits
// for recovery or plans of it are open; otherwise its row and user roots with their digest. Runs
// on the caller's connection.
Result<game_previews::RemovalPreview> compute_game_removal(db::Connection& conn, std::string_view game_id);

// compute_game_removal under the file-transaction lock and the database lock, outside any
// transaction. Writes nothing.
Result<game_previews::RemovalPreview> preview_game_removal_locked(const db::ManagerDb& db, std::string_view game_id);

// Unregisters the game in one immediate transaction under the file-transaction lock: its user
// roots, its place in conversation workspaces and its row. With an approved preview the removal
// computed inside the transaction must equal it, else the approval Conflict. Files stay.
Status remove_game_locked(const db::ManagerDb& db, std::string_view game_id,
                          const std::optional<game_previews::RemovalPreview>& approved = std::nullopt);

}  // namespace vlm::game_changes

template <>
struct vlm::json::Record<vlm::game_changes::GameAdapterBinding> {
  using T = vlm::game_changes::GameAdapterBinding;
  static constexpr std::string_view name = "GameAdapterBinding";
  static constexpr auto fields = std::tuple{field("gameId", &T::game_id),
                                            field("gameName", &T::game_name),
                                            field("targetGameName", &T::target_game_name).omit_if_none(),
                                            field("usesAdapterGameName", &T::uses_adapter_game_name).default_if_absent(),
                                            field("rootPath", &T::root_path),
                                            field("currentAdapterSlug", &T::current_adapter_slug),
                                            field("currentAdapterVersion", &T::current_adapter_version),
                                            field("targetAdapterSlug", &T::target_adapter_slug),
                                            field("targetAdapterName", &T::target_adapter_name),
                                            field("targetAdapterVersion", &T::target_adapter_version),
                                            field("matchedMarkers", &T::matched_markers),
                                            field("missingRequiredMarkers", &T::missing_required_markers),
                                            field("stateSha256", &T::state_sha256)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
