// The bodies of the front end's file-transaction commands. Each runs on the blocking pool and
// answers the plan as the compact JSON text of its record, paths in display form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"

namespace vlm::transaction {

// Validates and stores a generic plan under the context as it is (desktop clear).
Result<std::string> plan_file_ops(const TransactionContext& ctx, std::vector<records::FileOp> operations,
                                  std::string summary);
// Reads a stored plan for the local user.
Result<std::string> get_file_plan(const TransactionContext& ctx, std::string_view plan_id);

struct AppliedPlan {
  std::string plan_json;
  // The usage event the applied transaction calls for, if any.
  std::optional<std::string> usage_event;
};
// Approves and applies a plan for the local user, then the reconciliations that follow an apply.
// With `usage_events` (analytics on) the committed transaction's usage event is decided too.
Result<AppliedPlan> apply_plan(const TransactionContext& ctx, std::string_view plan_id, bool usage_events = false);
// The reconciliations that follow every apply or rollback (install statuses, drafts, skills), in
// the order the subsystems registered them; the first failure ends the run with its error.
Status run_after_apply_steps(const TransactionContext& ctx);
// The same, the steps that take a plan handed the one just applied (none after a rollback);
// answers the adapter-package slugs those steps registered.
Result<std::vector<std::string>> run_after_apply_steps(const TransactionContext& ctx, const records::FilePlan* applied);
// Rolls a transaction back for the local user, then the reconciliations that follow.
Status rollback_transaction(const TransactionContext& ctx, std::string_view transaction_id);

}  // namespace vlm::transaction
