// Who may own a standalone skill name, and the proof that a stored deployment is what the user
// reviewed: its record against its plan, an uninstall against exactly one intact trash entry,
// and the committed install that owns an installed text. Reads manager.db (the database lock per
// statement) and the disk; writes nothing. Callers hold the skills lock, and for planning and
// reconciliation the file-transaction lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "games/adapters/skill_markdown.hpp"
#include "records/file_plan.hpp"
#include "skills/records/deployment_record.hpp"
#include "skills/records/skill_record.hpp"

namespace vlm::skills {

// One skills_deployments row with the status of its transaction ("missing" when it is gone).
struct SkillDeploymentRow {
  std::string transaction_id;
  std::string name;
  std::string install_path;
  bool desired_enabled = true;
  std::string status;
};

// The text of the names' one statement: a plug-in or a live deployment of one holds the slug.
inline constexpr std::string_view kPluginSlugInUseSql =
    "SELECT EXISTS(SELECT 1 FROM plugins WHERE slug=?1) OR EXISTS(SELECT 1 FROM active_plugin_deployments p JOIN "
    "file_transactions f ON f.id=p.transaction_id WHERE p.slug=?1 AND f.status NOT IN ('rolled_back','failed'))";

// The stored record of a name free for a standalone skill, or none. Refusals (Conflict): a system
// skill's name "不能接管系统 Skill 名称"; a package's or a live package deployment's
// "名称属于游戏插件或其待处理部署"; a row of another source or location
// "Skill 来源/位置不属于独立 Skill，拒绝接管".
Result<std::optional<SkillRecord>> check_skill_name_free(const transaction::TransactionContext& ctx, std::string_view name);

// The recorded digest must be the text's (Invalid "Skill 记录大小或 SHA-256 无效"); the text's
// front matter under `name`.
Result<adapters::SkillFrontMatter> check_skill_record_hash(const Content& content, std::string_view name);

// Every deployment row, newest first.
Result<std::vector<SkillDeploymentRow>> list_skill_deployments(const db::ManagerDb& db);

struct BoundTrash {
  TrashBinding binding;
  std::filesystem::path payload;
};

// The one standard trash entry of transaction `transaction_id` for a file of `size` bytes taken
// from `original_path`, with its manifest equal to its row.
Result<BoundTrash> bind_skill_trash(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                    const std::filesystem::path& original_path, std::uint64_t size);

// The payload path of an uninstall whose trash entry is still the one recorded.
Result<std::filesystem::path> verify_skill_trash_binding(const transaction::TransactionContext& ctx,
                                                         const SkillDeploymentRow& row, const DeploymentRecord& record);

// The record against its reviewed single-entry plan, its place, its trash entry and the earlier
// install it names.
Status verify_skill_deployment(const transaction::TransactionContext& ctx, const SkillDeploymentRow& row,
                               const DeploymentRecord& record, const records::FilePlan& plan);

// The row's stored record, once verified against its transaction's plan.
Result<DeploymentRecord> load_deployment_record(const transaction::TransactionContext& ctx, const SkillDeploymentRow& row);

// The transaction of the newest committed, verified install of `name` whose text has `sha256`,
// or none. Rows that fail to load are passed over.
Result<std::optional<std::string>> skill_transaction_committed(const transaction::TransactionContext& ctx,
                                                               std::string_view name, std::string_view sha256);

}  // namespace vlm::skills
