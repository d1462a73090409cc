// The registry through which installs, the mod library, plug-ins, archives and analytics take
// part in file transactions without the engine knowing them: checks that run before an apply or
// a rollback, hooks that run inside the database transaction of a status change, and listeners
// called after the change was committed. Filled at start-up; read under its own small lock, and
// each hook is called without that lock held.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/file_plan.hpp"
#include "storage/db/connection.hpp"

namespace vlm::safe_fs {
struct HeldDirectory;
}

namespace vlm::transaction {

struct TransactionContext;
struct InstallTransactionRow;

// A status change as the commit hooks see it.
struct StatusChange {
  std::string transaction_id;
  std::string kind;
  std::string status;
  std::optional<std::string> finished_at;
};

// What a commit hook reports: a mod install was recorded (the organiser is woken and
// "mod_installed" queued), and/or a text for the plug-in change listener.
struct CommitOutcome {
  bool install_recorded = false;
  std::optional<std::string> plugin_change;
};

// Runs inside the database transaction of a status change; an error aborts the change.
using CommitHook = std::function<Result<CommitOutcome>(db::Connection& conn, const StatusChange& change)>;
// Runs before an approved transaction touches anything; an error refuses the apply.
using PreApplyCheck = std::function<Status(const TransactionContext& ctx, std::string_view transaction_id,
                                           std::string_view kind, const records::FilePlan& plan)>;
// Runs before a committed transaction is rolled back; answers whether the transaction carries
// install records (their copied files must then still hold the planned content).
using RollbackCheck =
    std::function<Result<bool>(const TransactionContext& ctx, std::string_view transaction_id, std::string_view kind)>;
// Runs before an apply of a transaction that records an install action (install, uninstall or
// the replacement of an install); an error refuses the apply.
using InstallApplyCheck =
    std::function<Status(const TransactionContext& ctx, const InstallTransactionRow& row, const records::FilePlan& plan)>;
// Runs while the trash plans to move `paths` (resolved): refuses paths that hold files of a live
// install.
using TrashPathsCheck = std::function<Status(const TransactionContext& ctx, const std::vector<std::string>& paths)>;
// Runs while the trash plans a restore: refuses moves that would put files over a live install,
// or bring back an uninstalled install's files that clash; `uninstalled` pairs the install id of
// an item trashed by an uninstall with the item's destination.
using TrashRestoreCheck = std::function<Status(const TransactionContext& ctx, const std::vector<records::FileOp>& moves,
                                               const std::vector<std::pair<std::string, std::string>>& uninstalled)>;
// Runs after an apply or a rollback command finished its transaction (reconciliations).
using AfterCommand = std::function<Status(const TransactionContext& ctx)>;
// The same, handed the plan an apply just carried out (none after a rollback); answers the
// adapter-package slugs it registered on the way.
using AfterApplyStep =
    std::function<Result<std::vector<std::string>>(const TransactionContext& ctx, const records::FilePlan* applied)>;

// What an archive entry staged: the path of its output inside the staging folder (the archive
// file of a compress, the unpacked folder of an extract) and that output's fingerprint.
struct StagedArchiveOutput {
  std::string path;
  records::Fingerprint fingerprint;
};

// The archive work of compress and extract entries, supplied by the archive subsystem. Without
// it such entries are refused at planning.
struct ArchiveOps {
  // The source's current fingerprint (a folder tree for compress, the archive file for extract),
  // after the operation's own checks of source and target; `planning` selects kind detection.
  std::function<Result<records::Fingerprint>(const TransactionContext& ctx, const records::FileOp& op,
                                             std::string_view source, std::string_view target, bool planning)>
      stage;
  // Writes the operation's output into the open, empty staging folder, from the source the user
  // reviewed (`planned_source`; without it nothing runs).
  std::function<Result<StagedArchiveOutput>(const TransactionContext& ctx, const records::FileOp& op,
                                            const std::optional<records::Fingerprint>& planned_source,
                                            const safe_fs::HeldDirectory& staging)>
      apply;
  // The fingerprint of an output where it now stands (an archive file, or an extracted folder).
  std::function<Result<records::Fingerprint>(const TransactionContext& ctx, const records::FileOp& op,
                                             std::string_view path)>
      summarize_output;
  // Refuses a plan whose archive sources or targets are changed by its other entries.
  std::function<Status(const std::vector<records::PlannedEntry>& entries)> check_conflicts;
};

class TransactionHooks {
 public:
  void add_commit_hook(CommitHook hook);
  void add_pre_apply_check(PreApplyCheck check);
  void add_rollback_check(RollbackCheck check);
  // The steps after an apply or a rollback, of either form, run in the order they were added.
  // Each is added under a name that says which reconciliation it is.
  void add_after_command(std::string name, AfterCommand step);
  void add_after_apply(std::string name, AfterApplyStep step);
  void add_install_check(InstallApplyCheck check);
  void add_trash_paths_check(TrashPathsCheck check);
  void add_trash_restore_check(TrashRestoreCheck check);
  // Stored once; a second handler is ignored.
  void set_plugin_change_listener(std::function<void(const std::string&)> listener);
  void set_organizer_wake(std::function<void()> wake);
  void set_usage_event_sink(std::function<void(std::string_view)> sink);
  void set_archive_ops(ArchiveOps ops);
  std::optional<ArchiveOps> archive_ops() const;

  std::vector<CommitHook> commit_hooks() const;
  std::vector<PreApplyCheck> pre_apply_checks() const;
  std::vector<RollbackCheck> rollback_checks() const;
  std::vector<AfterApplyStep> after_apply_steps() const;
#ifdef VLM_TEST_BUILD
  // The names of the steps after an apply, in the order they run: how a test tells the order in
  // which start-up added the program's own.
  std::vector<std::string> after_apply_step_names() const;
#endif
  std::vector<InstallApplyCheck> install_checks() const;
  std::vector<TrashPathsCheck> trash_paths_checks() const;
  std::vector<TrashRestoreCheck> trash_restore_checks() const;

  void notify_plugin_change(const std::string& text) const;
  void wake_organizer() const;
  void queue_usage_event(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<CommitHook> commit_hooks_;
  std::vector<PreApplyCheck> pre_apply_checks_;
  std::vector<RollbackCheck> rollback_checks_;
  struct NamedAfterApplyStep {
    std::string name;
    AfterApplyStep run;
  };
  std::vector<NamedAfterApplyStep> after_apply_;
  std::vector<InstallApplyCheck> install_checks_;
  std::vector<TrashPathsCheck> trash_paths_checks_;
  std::vector<TrashRestoreCheck> trash_restore_checks_;
  std::function<void(const std::string&)> plugin_change_;
  std::function<void()> organizer_wake_;
  std::function<void(std::string_view)> usage_events_;
  std::optional<ArchiveOps> archive_ops_;
};

}  // namespace vlm::transaction
