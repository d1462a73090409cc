// Applying a stored, approved file plan: admission (nothing unresolved, approved, the right kind
// class and origin), the pre-check of every entry against the state the plan was previewed on,
// the whole journal written as "applying" before any file is touched, the entries one by one,
// then commit, or undo with the error recorded. The program's end, watched at every entry of the
// pre-check and of the apply and within their reads and copies, ends it with Cancelled where it
// stands: nothing is undone or recorded, and a transaction already "applying" is left, as a kill
// there leaves it, to the next start's recovery. The caller of apply_approved_transaction holds
// the file-transaction lock; the database lock is taken per statement only.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"

namespace vlm::transaction {

// `catalog` must be true exactly for the adapter-package kinds.
Result<records::FilePlan> apply_approved_transaction(const TransactionContext& ctx, std::string_view transaction_id,
                                                     bool catalog);
// Takes the file-transaction lock for the whole apply; adapter-package kinds are refused.
Result<records::FilePlan> apply_transaction_locked(const TransactionContext& ctx, std::string_view transaction_id);

}  // namespace vlm::transaction
