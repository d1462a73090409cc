/*
 * Re-checks a stored skill against the disk and the database before its text is handed out,
 * stopping at the first error. The package check loads the installed folder and compares its
 * adapter with the registration passed in. The standalone check goes from the document's hash to
 * the deployment that owns it, then to the rows of that name. Both answer the very text they
 * checked, so the file is not read again after the check.
 */
#include "skills/deployments/stored_skill_checks.hpp"

#include "games/adapter_packages/package_paths.hpp"
#include "games/adapters/package.hpp"
#include "skills/deployments/deployment_checks.hpp"
#include "skills/deployments/skill_paths.hpp"

namespace vlm::skills {
namespace {

constexpr std::string_view kPackageMismatch = "插件 Skill 对应适配包与登记内容不一致";
constexpr std::string_view kNoCommittedDeployment = "独立 Skill 缺少匹配的已提交部署";
constexpr std::string_view kPendingTransaction = "Skill 文件事务待恢复";

// The states in which a transaction is under way or its recovery has failed, so the document may
// be neither the old text nor the new one.
bool mid_change(std::string_view status) {
  return status == transaction::kApplying || status == transaction::kRollingBack || status == transaction::kRecoveryFailed;
}

}  // namespace

Result<VerifiedSkill> verify_plugin_skill_package(const transaction::TransactionContext& ctx, std::string_view name,
                                                  std::string_view registered_adapter_json) {
  const auto folder = adapter_packages::installed_package_dir(ctx.paths, name);
  if (auto ok = adapter_packages::check_package_directory(ctx.paths, folder); !ok) return fail(std::move(ok.error()));
  auto skill = check_import_file_plain(ctx.paths, folder / std::string(adapters::kSkillFileName), false);
  if (!skill) return fail(std::move(skill.error()));
  auto manifest = check_import_file_plain(ctx.paths, folder / std::string(adapters::kAdapterFileName), false);
  if (!manifest) return fail(std::move(manifest.error()));
  auto package = adapters::load_adapter_package(name, *manifest, *skill);
  if (!package) return fail(std::move(package.error()));
  // An empty or unreadable registration describes no package at all.
  std::optional<std::string> registered;
  if (!registered_adapter_json.empty()) registered = std::string(registered_adapter_json);
  // A registration that fails to parse and one that differs give the same Conflict; the parser's
  // own error is dropped.
  auto same = adapters::parse_adapter_json(registered, package->adapter);
  if (!same || !*same) return fail(AppError::conflict(std::string(kPackageMismatch)));
  return VerifiedSkill{std::move(package->skill_description), std::move(*skill)};
}

Result<VerifiedSkill> verify_standalone_skill(const transaction::TransactionContext& ctx, std::string_view name) {
  auto content = read_installed_skill(ctx.paths, name);
  if (!content) return fail(std::move(content.error()));
  // Two layers: the Result holds a failed lookup, the value inside it whether an owner was found.
  // The hash comes from the document on disk, so an edited text finds no owner.
  auto owner = skill_transaction_committed(ctx, name, content->sha256);
  if (!owner) return fail(std::move(owner.error()));
  if (!*owner) return fail(AppError::conflict(std::string(kNoCommittedDeployment)));
  auto rows = list_skill_deployments(ctx.db);
  if (!rows) return fail(std::move(rows.error()));
  // An owner alone is not enough. With an older install committed and a newer uninstall still
  // applying, the text matches the install but is about to move, so every row of the name is
  // looked at.
  for (const auto& row : *rows) {
    if (row.name == name && mid_change(row.status)) return fail(AppError::conflict(std::string(kPendingTransaction)));
  }
  auto front = check_skill_record_hash(*content, name);
  if (!front) return fail(std::move(front.error()));
  return VerifiedSkill{std::move(front->description), std::move(content->markdown)};
}

}  // namespace vlm::skills
