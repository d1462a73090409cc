// The two ways a standalone skill changes: an install plans a copy of a scratch file, written
// here, into skills/<name>/SKILL.md; an uninstall plans a move of that document into the trash.
// Neither touches the skill folder: each stores one reviewed, planned file transaction and a
// deployment row that binds it to the exact text, and answers the plan for the review dialog.
// Both take the skills lock for their whole run and the file-transaction lock around their checks
// (and the scratch file), never across the plan's own creation.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"
#include "skills/records/deployment_record.hpp"

namespace vlm::skills {

inline constexpr std::string_view kSkillReviewWarning =
    "只校验声明结构与文件完整性，不证明指令可信或兼容；需人工审查，绝不自动执行正文。";

struct SkillPlan {
  std::string name;
  std::string description;
  std::string location;
  DeploymentAction action = DeploymentAction::Install;
  std::string sha256;
  records::FilePlan plan;
  std::vector<std::string> warnings;
};

// A copy of `markdown` (a SKILL.md of `name`) into the skill's place, over the document only when
// a committed install owns it (else Conflict "不接管未通过此工作流登记的既有文件").
Result<SkillPlan> plan_install_skill(const transaction::TransactionContext& ctx, std::string_view name,
                                     std::string_view markdown);

// A move of the owned document of `name` into the trash (NotFound with the name when no row
// exists; Conflict "不能卸载未验证归属的 Skill" when no committed install owns its text).
Result<SkillPlan> plan_uninstall_skill(const transaction::TransactionContext& ctx, std::string_view name);

// The shared second half: the transaction, its review requirement, its verification and the
// deployment row with `desired` as its switch.
Result<SkillPlan> build_skill_plan(const transaction::TransactionContext& ctx, std::string_view name,
                                   DeploymentRecord record, bool desired);

}  // namespace vlm::skills

template <>
struct vlm::json::Record<vlm::skills::SkillPlan> {
  using T = vlm::skills::SkillPlan;
  static constexpr std::string_view name = "SkillPlan";
  static constexpr auto fields = std::tuple{field("name", &T::name),         field("description", &T::description),
                                            field("location", &T::location), field("action", &T::action),
                                            field("sha256", &T::sha256),     field("plan", &T::plan),
                                            field("warnings", &T::warnings)};
};
