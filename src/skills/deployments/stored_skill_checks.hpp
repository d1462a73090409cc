// The checks of a stored skill that the skill list, the skill read and the skill switch run on
// every call: an adapter package's skill against its installed, registered package, and a
// standalone skill against the committed deployment that owns its text. Each answers the checked
// SKILL.md, or the error that becomes the skill's issue. Reads the disk and manager.db; the
// caller holds the skills lock and the file-transaction lock.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"

namespace vlm::skills {

struct VerifiedSkill {
  std::string description;
  std::string text;
};

// The package folder of slug `name` (exactly adapter.json and SKILL.md, no link), both plain
// texts loaded as the package of that slug, and its adapter equal to the registered
// `adapter_json` (Conflict "插件 Skill 对应适配包与登记内容不一致").
Result<VerifiedSkill> verify_plugin_skill_package(const transaction::TransactionContext& ctx, std::string_view name,
                                                  std::string_view registered_adapter_json);

// The installed standalone skill `name`: owned by a committed, verified install (Conflict
// "独立 Skill 缺少匹配的已提交部署"), no transaction of it in the middle of a change (Conflict
// "Skill 文件事务待恢复"), and its front matter.
Result<VerifiedSkill> verify_standalone_skill(const transaction::TransactionContext& ctx, std::string_view name);

}  // namespace vlm::skills
