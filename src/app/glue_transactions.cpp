// Glue of the file-transaction commands: plans, approval with apply, and rollback.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "app/usage_events.hpp"
#include "core/json/record.hpp"
#include "files/transaction/commands.hpp"

namespace vlm::app::glue {

// Takes both arguments before any work starts; a call without a usable summary is refused even
// when its operations were converted.
void plan_file_ops(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  // The operations are structured records, so the call is given a converter from JSON; a list that
  // does not convert refuses the call.
  auto operations = call.record_arg<std::vector<records::FileOp>>(
      "operations", [](const nlohmann::json& value) { return json::from_value<std::vector<records::FileOp>>(value); });
  if (!operations) return call.refuse(operations.error());
  auto summary = call.arg<std::string>("summary");
  if (!summary) return call.refuse(summary.error());
  run_blocking(call, [=]() mutable {
    return transaction::plan_file_ops(transaction_context(*state), std::move(*operations), *summary);
  });
}

// The key "planId" is part of the contract with the page, which must send exactly this spelling.
void get_file_plan(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto plan_id = call.arg<std::string>("planId");
  if (!plan_id) return call.refuse(plan_id.error());
  run_blocking(call, [=]() mutable { return transaction::get_file_plan(transaction_context(*state), *plan_id); });
}

void apply_plan(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto plan_id = call.arg<std::string>("planId");
  if (!plan_id) return call.refuse(plan_id.error());
  // The usage event is decided only while analytics runs (its queue is managed).
  const bool usage_events = call.app().try_state<UsageEventQueue>() != nullptr;
  // The flag travels into the job as a plain bool, so the job needs no access to the application.
  // An event it decides on comes back inside the result and is queued by the completion step.
  run_blocking(
      call, [=]() mutable { return transaction::apply_plan(transaction_context(*state), *plan_id, usage_events); },
      [](CommandCall& owned, Result<transaction::AppliedPlan> applied) {
        // The job yields an AppliedPlan but the page gets text, so the error is moved into a
        // Result of the answer's type.
        if (!applied) return owned.answer(Result<std::string>(std::unexpected(std::move(applied.error()))));
        // Queued only after a successful apply that carries an event; the answer does not depend
        // on there being one.
        if (applied->usage_event) queue_usage_event(owned.app(), *applied->usage_event);
        owned.answer(Result<std::string>(std::move(applied->plan_json)));
      });
}

// Has no completion step, unlike apply_plan: the job's result is the answer and no usage event is
// queued here.
void rollback_transaction(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto transaction_id = call.arg<std::string>("transactionId");
  if (!transaction_id) return call.refuse(transaction_id.error());
  run_blocking(call,
               [=]() mutable { return transaction::rollback_transaction(transaction_context(*state), *transaction_id); });
}

}  // namespace vlm::app::glue
