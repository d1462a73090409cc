// The host tools that reach the machine beyond reading: the game folder scan, the FOMOD preview,
// file plans and their apply, the trash, snapshots and the skills' texts. One tool class selects declaration,
// preview and execution by name. The plan tools judge how far a plan reaches (effect class) in
// their preview; their execution approves and applies exactly the previewed plan under the
// file-transaction lock, then runs the reconciliations that follow every apply.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/skills/skill_list.hpp"
#include "agent/tools/agent_tool.hpp"
#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

inline constexpr std::string_view kSkillUnavailableText = "Skill 未启用或未通过完整性校验";
inline constexpr std::string_view kMissingFileOpsText = "缺少文件操作列表";
inline constexpr std::string_view kSkillOutsideWorkspaceText = "该游戏 Skill 不在当前工作区选择中";

struct HostToolServices {
  transaction::TransactionContext transactions;
  // The plug-in subsystem's checks of stored skills; none leaves every stored skill unreadable.
  std::shared_ptr<const StoredSkillChecks> skill_checks = std::make_shared<StoredSkillChecks>();
};

// The host tools of this module: scan_games, preview_fomod, plan_file_ops, apply_file_ops,
// trash_paths, restore_trash, snapshot_create and read_skill.
std::vector<std::shared_ptr<const AgentTool>> make_host_tools(const HostToolServices& services);

// The declaration of one host tool by name; "ask_user"'s for any other name.
ToolDefinition host_tool_definition(std::string_view name);

struct LoadedSkill {
  std::string name;
  std::string text;
  bool enabled = false;
  bool valid = false;
  SkillKind kind = SkillKind::Unknown;
};

// A skill's text by name: the name must be a valid slug; a built-in skill carries its switch from
// the stored preferences. Any other name is a stored skill: under the skills lock the plug-in
// deployments and the skill rows are reconciled (the file-transaction lock taken for the second),
// then the row is read and checked like the skill list checks it; a skill that fails a check is
// not valid and has no text. NotFound with the name for a skill nobody installed.
Result<LoadedSkill> load_skill(const SkillServices& services, std::string_view name);

}  // namespace vlm::agent
