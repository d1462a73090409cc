// Adapter package drafts: their identifiers, folders and rows, and the writing of a new draft
// through a reviewed file transaction. A draft becomes visible only once that transaction has
// committed.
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
#include "records/file_plan.hpp"

namespace vlm::adapter_packages {

inline constexpr std::string_view kDraftIdPrefix = "draft_";
inline constexpr std::size_t kDraftIdBytes = 38;

struct DraftInfo {
  std::string id;
  std::string slug;
  std::string path;
  std::string write_transaction_id;
  std::string created_at;
  std::optional<std::string> updated_at;

  bool operator==(const DraftInfo&) const = default;
};

struct DraftWriteResult {
  DraftInfo draft;
  records::FilePlan plan;
};

// "draft_" and 32 lower-case hexadecimal digits, else Invalid "草稿 ID 格式无效". Pure.
Status validate_draft_id(std::string_view id);
// staging/plugin-drafts/<id>/<slug>, resolved as a package path.
Result<std::filesystem::path> draft_dir_for(const storage_location::ManagedRoots& roots, std::string_view id,
                                            std::string_view slug);
// staging/plugin-scratch/<name>, resolved as a package path.
Result<std::filesystem::path> draft_scratch_dir_for(const storage_location::ManagedRoots& roots, std::string_view name);

// The draft's row with the write transaction's finish time when it committed; NotFound
// "插件草稿: {id}". The form of `id` is not checked. Takes the database lock.
Result<DraftInfo> load_plugin_draft(const transaction::TransactionContext& ctx, std::string_view id);
// `updated_at` becomes the latest of itself and the modification times of the draft's two files.
void refresh_draft_updated_at(const transaction::TransactionContext& ctx, DraftInfo& draft);

// Writes the texts into a new scratch folder and plans their reviewed copy into a new draft
// folder (summary "写入声明式插件草稿 {slug}"); the plan is left unapplied. Takes the workflow
// lock, and the file-transaction lock while the scratch files are made.
Result<DraftWriteResult> create_plugin_draft(const transaction::TransactionContext& ctx, std::string_view slug,
                                             std::string_view adapter_json, std::string_view skill_markdown);
// Marks a draft as the agent's, so the clean-up may reclaim it once it is used up.
Status mark_agent_plugin_draft(const transaction::TransactionContext& ctx, std::string_view id);

// The committed drafts that are not deleted, newest first; Denied "草稿记录路径与 ID 不一致" for a
// row whose path is not its own. Takes the workflow lock, then the file-transaction lock.
Result<std::vector<DraftInfo>> list_committed_plugin_drafts(const transaction::TransactionContext& ctx);

}  // namespace vlm::adapter_packages

template <>
struct vlm::json::Record<vlm::adapter_packages::DraftInfo> {
  using T = vlm::adapter_packages::DraftInfo;
  static constexpr std::string_view name = "DraftInfo";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("slug", &T::slug),
                                            field("path", &T::path),
                                            field("writeTransactionId", &T::write_transaction_id),
                                            field("createdAt", &T::created_at),
                                            field("updatedAt", &T::updated_at)};
};

template <>
struct vlm::json::Record<vlm::adapter_packages::DraftWriteResult> {
  using T = vlm::adapter_packages::DraftWriteResult;
  static constexpr std::string_view name = "DraftWriteResult";
  static constexpr auto fields = std::tuple{field("draft", &T::draft), field("plan", &T::plan)};
};
