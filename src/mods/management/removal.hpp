// Taking an item off a game's managed list without touching any file: a plan that never ran, an
// install record whose install is finished, or a library archive whose installs are all finished.
// Removed items are remembered in `removed_mod_items`; the stored-status refresh brings them back
// when an install of them is active again. Takes the file-transaction lock, then the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "files/transaction/context.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::mod_management {

enum class TargetKind { Plan, Record, Archive };

// The "target" argument of remove_managed_mod. Both keys are required; others are skipped.
struct Target {
  TargetKind kind = TargetKind::Record;
  std::string id;
};

// Hides the target from the game's list in one immediate transaction; every refusal rolls back.
// `expected_status` is the status an approval recorded, which the record must still have; "enabled"
// is the agent's road for installs whose files all went missing: the inspection must recommend
// forgetting it, the missing removal is recorded, then the install (and its archive, when no other
// install keeps it) leaves the list.
Status remove_managed_item(const transaction::TransactionContext& ctx, std::string_view game_id, const Target& target,
                           const std::optional<std::string>& expected_status = std::nullopt);

}  // namespace vlm::mod_management

template <>
struct vlm::json::Enum<vlm::mod_management::TargetKind> {
  static constexpr std::string_view names[] = {"plan", "record", "archive"};
};

template <>
struct vlm::json::Record<vlm::mod_management::Target> {
  using T = vlm::mod_management::Target;
  static constexpr std::string_view name = "Target";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("id", &T::id)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
