// One install held against the disk, the other active installs, its replacement links and its
// file transactions: the state of every recorded file and one recommended next step with its
// reason (uninstall, roll back, forget or review). Read-only: reads manager.db (one statement at
// a time) and the recorded files' content; takes no lock of its own.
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

struct InstallFileState {
  std::string path;
  records::Fingerprint expected_fingerprint;
  std::optional<records::Fingerprint> current_fingerprint;
  std::string state;  // "owned", "modified", "missing" or "unreadable"
  bool replaced = false;
  std::vector<std::string> other_install_ids;
  std::vector<std::string> reasons;
};

struct InstallReconciliation {
  std::string recommended_action = "review_file_state";
  std::vector<std::string> blocking_install_ids;
  std::optional<std::string> rollback_transaction_id;
  std::optional<std::string> successor_install_id;
  std::vector<std::string> reasons;
};

struct InstallInspection {
  std::string install_id;
  std::string game_id;
  std::string status;
  bool can_uninstall = false;
  std::vector<InstallFileState> files;
  InstallReconciliation reconciliation;
};

// NotFound with the id when there is no such install.
Result<InstallInspection> inspect_install(const transaction::TransactionContext& ctx, std::string_view install_id);

// Whether an install whose files are all gone may be dropped from the managed list: made by one
// committed transaction of new files only, exactly its own, and nothing pending could bring one
// back.
Status check_forget_missing_install(const transaction::TransactionContext& ctx, const records::InstallSummary& install);

// The report with the keys in declared order, absent values as null.
std::string write_install_inspection(const InstallInspection& inspection);

}  // namespace vlm::mod_installs
