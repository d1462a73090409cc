/*
 * Carries out plan, read, apply and rollback requests by chaining the engine's operations with the
 * registered follow-up steps. Reading, applying and rolling back work on a copy of the context
 * with desktop set, while planning keeps the caller's flag. An apply runs approval, the locked
 * apply, the follow-up steps and then the optional usage event, and a failure in any of the first
 * three ends it.
 */
#include "files/transaction/commands.hpp"

#include <algorithm>

#include "files/transaction/apply.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/undo.hpp"
#include "files/transaction/usage_event.hpp"

namespace vlm::transaction {

Status run_after_apply_steps(const TransactionContext& ctx) {
  auto registered = run_after_apply_steps(ctx, nullptr);
  if (!registered) return fail(std::move(registered.error()));
  return {};
}

Result<std::vector<std::string>> run_after_apply_steps(const TransactionContext& ctx, const records::FilePlan* applied) {
  std::vector<std::string> registered;
  // A context without a registry has no steps to run, which counts as success with no slugs.
  if (!ctx.hooks) return registered;
  for (const auto& step : ctx.hooks->after_apply_steps()) {
    auto slugs = step(ctx, applied);
    if (!slugs) return fail(std::move(slugs.error()));
    registered.insert(registered.end(), slugs->begin(), slugs->end());
  }
  return registered;
}

Result<std::string> plan_file_ops(const TransactionContext& ctx, std::vector<records::FileOp> operations,
                                  std::string summary) {
  auto plan = create_generic_file_plan(ctx, std::move(operations), std::move(summary));
  if (!plan) return fail(std::move(plan.error()));
  return records::write_file_plan(strip_plan_verbatim_prefixes(std::move(*plan)));
}

Result<std::string> get_file_plan(const TransactionContext& ctx, std::string_view plan_id) {
  auto plan = load_plan_json(ctx.with_desktop(true), plan_id);
  if (!plan) return fail(std::move(plan.error()));
  return records::write_file_plan(strip_plan_verbatim_prefixes(std::move(*plan)));
}

Result<AppliedPlan> apply_plan(const TransactionContext& ctx, std::string_view plan_id, bool usage_events) {
  const auto local_user = ctx.with_desktop(true);
  if (auto ok = approve_file_plan(local_user, plan_id); !ok) return fail(std::move(ok.error()));
  auto plan = apply_transaction_locked(local_user, plan_id);
  if (!plan) return fail(std::move(plan.error()));
  // The files are already changed at this point: an error from a step reaches the caller, but the
  // applied plan is not rolled back here.
  auto registered = run_after_apply_steps(local_user, &*plan);
  if (!registered) return fail(std::move(registered.error()));
  std::optional<std::string> event;
  if (usage_events) event = apply_plan_usage_event(local_user.db, plan_id, *registered);
  // The plan is moved away only here, after the steps that borrowed it by pointer have finished.
  return AppliedPlan{records::write_file_plan(strip_plan_verbatim_prefixes(std::move(*plan))), std::move(event)};
}

Status rollback_transaction(const TransactionContext& ctx, std::string_view transaction_id) {
  const auto local_user = ctx.with_desktop(true);
  if (auto ok = rollback_transaction_locked(local_user, transaction_id); !ok) return ok;
  return run_after_apply_steps(local_user);
}

}  // namespace vlm::transaction
