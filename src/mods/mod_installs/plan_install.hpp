// Planning the install of one payload (a finished download, an imported archive or a single file
// in the data root's "downloads" or "staging"): the payload admitted and hashed, its provenance
// read from its download record, its files mapped into one install root of a registered game,
// the plan checked and recorded as a planned file transaction with a planned install. Nothing in
// the game folder changes here. Blocking: hashing, extraction into staging, the file-transaction
// lock from the mapping on, the database lock for reads and the one recording transaction.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "mods/organizer/tags.hpp"
#include "records/file_plan.hpp"
#include "records/install.hpp"
#include "records/install_request.hpp"

namespace vlm::mod_installs {

inline constexpr std::string_view kNotEnabledWarning = "安装文件不等于加载器已启用；代码、游戏版本和依赖仍需审查";
inline constexpr std::string_view kNoSourceShaWarning = "没有来源 SHA-256；计算出的本地 hash 不证明来源真实性";
inline constexpr std::string_view kReplacementWarning = "这是明确选择的版本替换，不判断版本先后、加载器兼容性或依赖是否满足";
inline constexpr std::string_view kPayloadChangedText = "生成预览时载荷已变化，请重新生成计划";

struct InstallPlan {
  std::string install_id;
  std::string game_id;
  std::string mod_type;
  std::filesystem::path install_root;
  std::string artifact_sha256;
  std::optional<records::DownloadOrigin> download_origin;
  records::FilePlan plan;
  std::vector<std::string> warnings;
  std::vector<std::string> ignored_files;
};

// The plan, recorded; see the header comment. `organization` is the requested display name and
// tags (none from the front end).
Result<InstallPlan> plan_mod_install(const transaction::TransactionContext& ctx, const records::InstallRequest& request,
                                     const std::optional<mod_organizer::OrganizationSuggestion>& organization,
                                     std::stop_token cancel);

// The preview as the plan_install command answers it: installId, gameId, modType, installRoot,
// artifactSha256, downloadOrigin (or null), plan, warnings, ignoredFiles, requiresReview (true).
std::string write_install_plan(const InstallPlan& plan);

// The body of plan_install: a token of its own that nothing cancels, no organisation request.
Result<std::string> plan_install_blocking(const transaction::TransactionContext& ctx,
                                          const records::InstallRequest& request);

}  // namespace vlm::mod_installs
