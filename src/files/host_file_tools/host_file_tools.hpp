// The preparation of the agent's host tools that change files (`trash_paths`, `restore_trash`,
// `apply_file_ops`, `snapshot_create`): their arguments read, their plan prepared or loaded, and
// how far the plan reaches judged as an effect class. Approval and carrying the plan out belong
// to the tool framework. Runs on the blocking pool; the called operations take their own locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"

namespace vlm::host_file_tools {

// 1: inside registered game roots only, copying from nowhere else; 2: reaches the data root, its
// payload folders, or asks for review; 3: reaches outside the data root and every game root.
enum class EffectClass : unsigned { NotHandled = 0, GameRootsOnly = 1, ManagerData = 2, Outside = 3 };

struct PreparedHostFileTool {
  // Absent for a tool this step does not handle.
  std::optional<records::FilePlan> plan;
  // The plan's JSON text with every path in display form; for a tool not handled, the arguments
  // as they came.
  std::string json;
  EffectClass effect = EffectClass::NotHandled;
};

Result<PreparedHostFileTool> prepare_host_file_tool(std::string_view tool, const nlohmann::json& arguments,
                                                    const transaction::TransactionContext& ctx);

// A text argument of a host tool by key; Invalid "缺少字符串参数: <key>" when it is missing or not a string.
Result<std::string> text_argument(const nlohmann::json& arguments, std::string_view name);

// The class of a plan's reach; reads the registered roots under the database lock.
Result<EffectClass> judge_plan_effect(const transaction::TransactionContext& ctx, const records::FilePlan& plan);

}  // namespace vlm::host_file_tools
