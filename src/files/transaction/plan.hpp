// File plans: validating operations into a `FilePlan` (paths resolved and guarded, sources and
// targets fingerprinted, conflicts between entries refused), storing it as planned, the review
// flag, approval and reading a stored plan back. Validation reads the disk and takes the
// database lock per query only; `create_generic_file_plan` and `set_plan_review_requirement`
// hold the file-transaction lock for their whole run.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "files/transaction/path_rules.hpp"
#include "records/file_plan.hpp"
#include "storage/db/connection.hpp"

namespace vlm::transaction {

inline constexpr std::string_view kTransactionIdPrefix = "txn";

// `system_plan`: one of the program's own features composed the operations (only resolution
// applies to paths; write_text, compress and extract are refused). `verified_copies`: the
// library copies a library install may copy from. Writes nothing.
Result<records::FilePlan> validate_file_plan(const TransactionContext& ctx, std::vector<records::FileOp> operations,
                                             std::string summary, bool system_plan,
                                             const std::optional<PathList>& verified_copies);

// A generic plan of the front end or the agent, stored as "files" or "local_agent_files".
Result<records::FilePlan> create_generic_file_plan(const TransactionContext& ctx, std::vector<records::FileOp> operations,
                                                   std::string summary);

// A library install: validated without the desktop reach, copies only from `verified_copies`.
Result<records::FilePlan> validate_library_plan(const TransactionContext& ctx, std::vector<records::FileOp> operations,
                                                std::string summary, const PathList& verified_copies);

// Stores the plan as a new row with status "planned"; the caller holds the database lock.
Status insert_planned_transaction(db::Connection& conn, const records::FilePlan& plan, std::string_view kind);

Result<records::FilePlan> set_plan_review_requirement(const TransactionContext& ctx, std::string_view plan_id);
Status approve_file_plan(const TransactionContext& ctx, std::string_view plan_id);
// NotFound with the plan id when missing or hidden from this context.
Result<records::FilePlan> load_plan_json(const TransactionContext& ctx, std::string_view plan_id);

// The plan with every path in display form, as handed to the front end.
records::FilePlan strip_plan_verbatim_prefixes(records::FilePlan plan);

// Denied "归档操作不能访问受保护的路径" for a path with a credential, retained or "private" name.
Status check_archive_op_paths(std::string_view path);
// check_archive_op_paths, then the Conflict "归档操作的目标必须不存在: {}" when anything is there.
Status check_archive_target_absent(std::string_view target);

bool plan_requires_review(const std::vector<records::PlannedEntry>& entries, const storage_location::ManagedRoots& paths);
Result<bool> plan_leaves_managed_roots(const TransactionContext& ctx, const std::vector<records::PlannedEntry>& entries);

// Paths compared component by component, exactly: a path conflicts with the set when the set
// holds it, one of its ancestors or a path below it.
class PathSet {
 public:
  bool conflicts(const std::filesystem::path& path) const;
  void insert(const std::filesystem::path& path);

 private:
  std::set<std::vector<std::string>> members_;
};

}  // namespace vlm::transaction
