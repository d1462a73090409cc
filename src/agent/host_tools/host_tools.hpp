// The host tools that reach the machine beyond reading: the game folder scan, file plans and
// their apply, the trash, snapshots and the skills' texts. One tool class selects declaration,
// preview and execution by name. The plan tools judge how far a plan reaches (effect class) in
// their preview; their execution approves and applies exactly the previewed plan under the
// file-transaction lock, then runs the reconciliations that follow every apply.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/agent_tool.hpp"
#include "db/manager_db.hpp"
#include "error/app_error.hpp"
#include "transaction/context.hpp"

namespace vlm::agent {

inline constexpr std::string_view kSkillUnavailableText = "Skill 未启用或未通过完整性校验";
inline constexpr std::string_view kMissingFileOpsText = "缺少文件操作列表";

struct HostToolServices {
  transaction::TransactionContext transactions;
};

// The host tools of this module: scan_games, plan_file_ops, apply_file_ops, trash_paths,
// restore_trash, snapshot_create and read_skill.
std::vector<std::shared_ptr<const AgentTool>> make_host_tools(const HostToolServices& services);

// The declaration of one host tool by name; "ask_user"'s for any other name.
ToolDefinition host_tool_definition(std::string_view name);

struct LoadedSkill {
  std::string name;
  std::string text;
  bool enabled = false;
  bool valid = false;
};

// A skill's text by name: the name must be a valid slug; a built-in skill carries its switch from
// the stored preferences. NotFound with the name for a skill nobody installed.
Result<LoadedSkill> load_skill(const db::ManagerDb& db, std::string_view name);

}  // namespace vlm::agent
