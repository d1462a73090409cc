// Registering a folder as a game: the folder check, the adapter binding its disk markers confirm,
// and the one upsert of its `games` row. Registering the same folder again refreshes the row in
// place (same id, same creation time).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "games/registry/candidate.hpp"
#include "records/discovery.hpp"
#include "games/registry/game_record.hpp"
#include "records/adapter.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::games {

inline constexpr std::string_view kOverlapsManagerDataText = "游戏目录与管理器数据目录不能互相包含";
inline constexpr std::string_view kFilesystemRootText = "不能将整个文件系统根登记为游戏目录";
inline constexpr std::string_view kNoMatchedMarkerText = "所选适配包没有任何实际匹配的磁盘标记";
inline constexpr std::string_view kMetadataNotObjectText = "现有游戏 metadata 必须是 JSON 对象";
inline constexpr std::string_view kCloudNeedsDiscoveryText = "只有未选本地适配包的扫描结果才能自动安装云端适配包";
inline constexpr std::string_view kCloudNotUniqueText = "游戏目录的磁盘标记未能唯一确认此云端适配包，未自动安装或绑定";
inline constexpr std::string_view kAlreadyRegisteredText = "该目录已登记，请使用现有游戏记录";
inline constexpr std::string_view kCloudOtherBindingText = "该目录已在游戏库中，不会更改其适配包";
inline constexpr std::string_view kAdapterNotEnabledPrefix = "未启用的适配包: ";
inline constexpr std::string_view kAutomaticNameKey = "automaticName";
inline constexpr std::string_view kGameRootChangedText = "游戏目录已变更，请重新扫描";
inline constexpr std::string_view kNewRootRefusedText = "不能登记文件系统根或与管理器数据重叠的游戏目录";
inline constexpr std::string_view kNewGameNameInvalidText = "游戏名称不能为空或包含控制字符";

// The caller's wish for the adapter.
struct AdapterSelection {
  enum class Kind { Automatic, Explicit, Discovery, Cloud };
  Kind kind = Kind::Automatic;
  std::optional<std::string> slug;
  // Cloud only: the display name when the package declares no game name.
  std::string fallback_name;
};

// A record ready to store; `unchanged` when the row already holds exactly this binding.
struct PreparedGame {
  GameRecord record;
  bool unchanged = false;
};

// Decides the binding and builds the record of `directory` from a fresh identification; writes
// nothing. The caller holds the database lock.
Result<PreparedGame> register_scanned_game(db::Connection& conn, std::string_view directory,
                                           std::span<const records::GameAdapter> adapters,
                                           const GameCandidate& identification, const AdapterSelection& selection,
                                           const std::optional<std::string>& caller_id);

// The one INSERT of a whole row (with `upsert`, ON CONFLICT(root_path) refreshes it); returns the
// row as read back. The caller holds the database lock.
Result<GameRecord> insert_game_record(db::Connection& conn, const GameRecord& game, bool upsert);

// Writes "registration" and "lastIdentification" (and "automaticName" when given) into the
// metadata document, which must be an object.
Status stamp_registration_metadata(nlohmann::json& metadata, const nlohmann::json& identification, std::string_view at,
                                   const std::optional<std::string>& automatic_name);

// The whole local registration of a canonical folder: root check, adapter list (under the lock),
// identification (without it, reading the disk), then one transaction. `launcher_sources` are the
// launcher records that list the folder; they are kept with the identification beside the user's
// own choice of the folder.
Result<GameRecord> register_game_root(const db::ManagerDb& db, std::string_view directory, const AdapterSelection& selection,
                                      std::span<const records::DiscoverySource> launcher_sources = {});

// The canonical folder of a user-given path that overlaps no manager data: Invalid for a relative
// path, Io when it cannot be resolved, Denied when it and the data root contain one another.
Result<std::string> canonical_game_dir_outside_data(const storage_location::ManagedRoots& roots, std::string_view directory);

// A user-given folder and display name about to be previewed for registration.
struct NewGameRoot {
  std::string directory;
  std::string name;
};

// The checks before a registration preview: the folder as validate_game_root takes it; Denied
// kNewRootRefusedText for a filesystem root or a folder that contains or lies in the manager's
// data; the name (else the folder's last component) trimmed of white space, Invalid
// kNewGameNameInvalidText when that is empty or holds a control character. Reads the disk.
Result<NewGameRoot> check_new_game_root(const storage_location::ManagedRoots& roots, std::string_view directory,
                                        std::optional<std::string_view> name);

// The registration of a catalog game folder right after its package was deployed, on the caller's
// connection (inside its database transaction): the folder must still be itself (canonical,
// outside the manager's data, not a file-system root; else Conflict "游戏目录已变更，请重新扫描")
// and its markers must confirm exactly `slug`. Reads the disk.
Result<GameRecord> revalidate_game_directory(const records::CatalogGameRegistration& registration, db::Connection& conn,
                                             const storage_location::ManagedRoots& roots, std::string_view slug);

struct RegisterGameRequest {
  std::string directory;
  std::optional<std::string> adapter_slug;
  bool from_discovery = false;
  // The launcher records that list the folder (with the app name the launcher starts it by).
  std::vector<records::DiscoverySource> launcher_sources;
};

// The local road of register_game: holds the file-transaction lock from the canonicalisation to
// the end, so a registration never interleaves with applying or undoing a file transaction.
Result<GameRecord> register_game_locally(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                         const RegisterGameRequest& request);

}  // namespace vlm::games
