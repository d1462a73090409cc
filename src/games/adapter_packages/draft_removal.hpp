// Moving a draft to the trash through an internal file transaction applied at once, recorded in
// plugin_draft_deletions so the identifier stays reserved while the draft lies in the trash; and
// the automatic clean-up of the agent's used-up drafts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "records/file_plan.hpp"

namespace vlm::adapter_packages {

// The caller holds the workflow lock and the file-transaction lock. The automatic form first
// validates the draft and keeps one that no longer matches its review (Conflict
// "草稿内容与已审查的原文不符，已保留"). Answers the applied plan.
Result<records::FilePlan> trash_plugin_draft(const transaction::TransactionContext& ctx, std::string_view draft_id,
                                             bool automatic);

// The user's deletion: the identifier's form first (Invalid "草稿 ID 格式无效", before any lock),
// then trash_plugin_draft under both locks.
Status delete_plugin_draft_locked(const transaction::TransactionContext& ctx, std::string_view draft_id);

// Trashes every used-up agent draft (or only `draft_id`): installed and registered or published,
// with nothing of it still under way. Reports only to the log; never fails its caller. Once the
// program's end is asked for it takes up no further draft and logs nothing of one cut short. Takes the
// workflow lock, then the file-transaction lock; the caller holds neither.
void reclaim_agent_plugin_drafts(const transaction::TransactionContext& ctx, const std::optional<std::string>& draft_id);

// After an applied plan: reconciles the registry under both locks, then, when the plan's first
// entry copied from a draft folder, reclaims that draft once both locks are released. Answers the
// reconciliation's report.
Result<PluginReconciliation> reconcile_after_plugin_plan(const transaction::TransactionContext& ctx,
                                                         const records::FilePlan& plan);
// reconcile_after_plugin_plan; answers the slugs its reconciliation registered.
Result<std::vector<std::string>> reclaim_plugin_drafts_after_apply(const transaction::TransactionContext& ctx,
                                                                   const records::FilePlan& plan);

}  // namespace vlm::adapter_packages
