// Version replacement: an install may replace an earlier install of another exact version of the
// same project from the same source, in the same game, mod type and install root, when the old
// install owns its unchanged files alone. The first check qualifies the old install; the second
// proves that planned entries are exactly the swap (new copies, old leftovers to the trash). The
// planner runs both, the engine both again before an apply. Reads manager.db and file metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"
#include "records/install.hpp"

namespace vlm::mod_installs {

inline constexpr std::string_view kReplacementNotPlannedText = "替换计划不再待执行";

struct CheckedReplacement {
  records::InstallSummary old_install;
  records::DownloadOrigin new_origin;
};

// The old install with its derived status, when it qualifies to be replaced by a new version with
// `new_origin` into `install_root` as `mod_type`.
Result<CheckedReplacement> check_replacement_request(const transaction::TransactionContext& ctx,
                                                     std::string_view old_install_id, std::string_view game_id,
                                                     std::string_view install_root, std::string_view mod_type,
                                                     const std::optional<records::DownloadOrigin>& new_origin);

// The entries copy into the old install root and move every old file not copied again, unchanged,
// into the trash; no third live install owns a target or the project.
Status verify_version_replacement(const transaction::TransactionContext& ctx, const CheckedReplacement& checked,
                                  const std::vector<records::PlannedEntry>& entries, std::string_view new_install_id);

}  // namespace vlm::mod_installs
