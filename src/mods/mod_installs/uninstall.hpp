// Uninstalling an install by moving exactly its own unchanged files into the program's trash, in
// one planned internal file transaction linked to the install; the checks before such a
// transaction is applied; and the checks before files come back out of the trash (a restore, or
// the rollback of an uninstall). Planning holds the file-transaction lock; the checks read
// manager.db (one query at a time) and file metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "mods/installs/file_ownership.hpp"
#include "records/file_plan.hpp"
#include "records/install.hpp"

namespace vlm::mod_installs {

inline constexpr std::string_view kUninstallSummaryPrefix = "卸载 ";

// The paths an uninstall moves, in manifest order: the install enabled, its manifest of files it
// created within its registered root, and no other live install owning one of them.
Result<std::vector<std::string>> build_uninstall_plan(const transaction::TransactionContext& ctx,
                                                      const records::InstallSummary& install);

// Plans and records the uninstall of `install_id`; the stored plan, paths in display form.
Result<records::FilePlan> plan_uninstall_body(const transaction::TransactionContext& ctx, std::string_view install_id);

// Before an uninstall transaction is applied: the install still qualifies, its trash rows are the
// install's game's files in their own item folders, and the planned moves take exactly the
// manifest's unchanged files to those rows.
Status verify_uninstall_trash_records(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                      const std::vector<records::PlannedEntry>& entries, std::string_view install_id);

// Before files return from the trash: no live install owns a returning path, and each listed
// install's files are owned by no other live install nor by another install of the same restore.
Status check_restore_plan_installs(const transaction::TransactionContext& ctx, const installs::PathKeySet& returning,
                                   const std::vector<std::string>& install_ids);

// The restore check for the rollback of an uninstall transaction (a transaction without an
// uninstall link passes when no planned path returns from the trash).
Status inspect_uninstall_transaction(const transaction::TransactionContext& ctx, std::string_view transaction_id);

}  // namespace vlm::mod_installs
