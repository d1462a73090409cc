// The open items that block removing a game or changing its adapter: file plans, pending agent
// approvals and interrupted file transactions that concern the game. Each becomes a
// `GameConflict` for the user, with what the dismissal may do about it. Runs on the caller's
// connection, inside the caller's lock or transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/db/connection.hpp"

namespace vlm::game_changes {

inline constexpr std::string_view kUnverifiableOnlyText = "存在无法核对归属的未完成文件计划，请先处理该计划";

enum class GameChange : std::uint8_t { SelectAdapter, Remove };

enum class ConflictBlocker : std::uint8_t { Resolvable, AwaitingRecovery, OwnershipUnverifiable };

struct GameConflict {
  std::string id;
  std::string kind;  // "file_plan", "approval" or "recovery"
  std::string status;
  std::string title;
  std::string summary;
  std::vector<std::string> paths;
  std::optional<std::string> detail;
  std::optional<std::string> plan_id;
  bool can_resolve = false;
  std::optional<std::string> resolution_hint;

  // Kept for the dismissal and the guards; never sent.
  ConflictBlocker blocker = ConflictBlocker::Resolvable;
  std::optional<std::string> conversation_id;
  std::optional<std::string> tool_call_id;
  bool tool_call_running = false;
};

// The game's conflicts: transactions first (newest first), then approvals.
Result<std::vector<GameConflict>> collect_game_conflicts(db::Connection& conn, std::string_view game_id,
                                                         std::string_view game_root, GameChange change,
                                                         bool include_interrupted,
                                                         const std::optional<std::string>& conflict_id);

// Whether the game has open conflicts for the change (interrupted transactions left out); Conflict
// "存在无法核对归属的未完成文件计划，请先处理该计划" when every one is of unverifiable ownership.
Result<bool> has_pending_game_conflicts(db::Connection& conn, std::string_view game_id, std::string_view game_root,
                                        GameChange change);

// Whether any file transaction of any game waits for recovery.
Result<bool> interrupted_transactions_exist(db::Connection& conn);

// The conflicts as the JSON array the front end lists.
std::string game_conflicts_json(const std::vector<GameConflict>& conflicts);

}  // namespace vlm::game_changes

template <>
struct vlm::json::Enum<vlm::game_changes::GameChange> {
  static constexpr std::string_view names[] = {"select_adapter", "remove"};
};
