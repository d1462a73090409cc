// The user's switch of one skill: a built-in skill's stored preference, or the enabled flag of a
// stored plug-in or standalone skill (and a standalone skill's deployment), refused for skills of
// unknown source, unverified documents and skills of plug-ins that are not enabled and verified.
// Takes the skills lock for the whole switch; a stored skill also takes the plug-in locks and
// the file-transaction lock through its reconciliation, then the database lock.
#pragma once

#include <string_view>

#include "agent/skills/skill_list.hpp"
#include "core/error/app_error.hpp"

namespace vlm::agent {

inline constexpr std::string_view kUnknownOrUnverifiedSkillText = "不能切换来源未知的 Skill 或启用未验证文档";
inline constexpr std::string_view kPluginNotReadyText = "插件未启用或未验证，不能启用关联 Skill";
inline constexpr std::string_view kNameTakenByPluginText = "Skill 名称被插件部署占用";
inline constexpr std::string_view kNoDeploymentOwnershipText = "独立 Skill 缺少部署所有权";
inline constexpr std::string_view kSkillSourceChangedText = "Skill 来源在切换时已改变";

// Switches the skill `name` on or off and answers its entry with the new state. Nothing changes
// on a refusal.
Result<SkillEntry> set_skill_enabled(const SkillServices& services, std::string_view name, bool enabled);

}  // namespace vlm::agent
