// Whether a draft is still exactly the package the user reviewed: its row, its committed write
// transaction, the stored two-file plan and the two files on disk. Reads the disk and manager.db;
// changes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "files/transaction/context.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "records/adapter.hpp"
#include "records/deployment.hpp"
#include "records/file_plan.hpp"

namespace vlm::adapter_packages {

inline constexpr std::string_view kValidationWarning =
    "仅验证声明结构与事务完整性，不证明游戏路径资料、兼容性或 Skill 指令可信；必须人工审查。";

struct VerifiedPackage {
  records::GameAdapter adapter;
  records::SkillIdentity skill;
  std::string skill_markdown;

  bool operator==(const VerifiedPackage&) const = default;
};

struct ValidationIssue {
  std::string code;
  std::string message;

  bool operator==(const ValidationIssue&) const = default;
};

struct PluginValidation {
  DraftInfo draft;
  std::string transaction_status;
  bool valid = false;
  std::optional<VerifiedPackage> package;
  std::optional<records::PackageHashes> hashes;
  std::vector<ValidationIssue> issues;
  std::vector<std::string> warnings;
};

// The copy entries of adapter.json and SKILL.md of a stored two-file plan, in that order.
struct PackagePlanEntries {
  const records::PlannedEntry* adapter = nullptr;
  const records::PlannedEntry* skill = nullptr;
};

// Conflict "插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿" for a deleted draft. The caller
// holds the database lock.
Status ensure_draft_available(db::Connection& conn, std::string_view draft_id);
// The status of a file transaction; NotFound "文件事务: {id}". Takes the database lock.
Result<std::string> load_transaction_status(const transaction::TransactionContext& ctx, std::string_view id);

// The plan must be the stored plan of `transaction_id`, require review and hold exactly two
// copies from `source_dir` to `target_dir` (a new draft may overwrite nothing).
Result<PackagePlanEntries> find_package_plan_entries(const records::FilePlan& plan, std::string_view transaction_id,
                                                     const std::filesystem::path& source_dir,
                                                     const std::filesystem::path& target_dir, bool new_draft);
// find_package_plan_entries, then each source snapshot must be the file of the content's text;
// else Conflict "包哈希与批准计划的源快照不一致".
Status check_plan_source_snapshot(const records::FilePlan& plan, std::string_view transaction_id,
                                  const std::filesystem::path& source_dir, const std::filesystem::path& target_dir,
                                  const records::Content& content, bool new_draft);

// The report of a draft; only a missing or deleted draft or a missing write transaction fail it.
// The caller holds the workflow lock.
Result<PluginValidation> validate_draft(const transaction::TransactionContext& ctx, std::string_view draft_id);
// validate_draft under the workflow lock and the file-transaction lock.
Result<PluginValidation> validate_draft_locked(const transaction::TransactionContext& ctx, std::string_view draft_id);

}  // namespace vlm::adapter_packages

template <>
struct vlm::json::Record<vlm::adapter_packages::VerifiedPackage> {
  using T = vlm::adapter_packages::VerifiedPackage;
  static constexpr std::string_view name = "VerifiedPackage";
  static constexpr auto fields = std::tuple{field("adapter", &T::adapter), field("skill", &T::skill),
                                            field("skillMarkdown", &T::skill_markdown)};
};

template <>
struct vlm::json::Record<vlm::adapter_packages::ValidationIssue> {
  using T = vlm::adapter_packages::ValidationIssue;
  static constexpr std::string_view name = "ValidationIssue";
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
};

template <>
struct vlm::json::Record<vlm::adapter_packages::PluginValidation> {
  using T = vlm::adapter_packages::PluginValidation;
  static constexpr std::string_view name = "PluginValidation";
  static constexpr auto fields = std::tuple{
      field("draft", &T::draft),      field("transactionStatus", &T::transaction_status),
      field("valid", &T::valid),      field("package", &T::package),
      field("hashes", &T::hashes),    field("issues", &T::issues),
      field("warnings", &T::warnings)};
};
