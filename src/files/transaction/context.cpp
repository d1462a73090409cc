/*
 * Builds transaction contexts and keeps the callbacks that other subsystems register. Copies of a
 * context share one registry through a shared pointer, so a hook added through one copy is seen by
 * the others. Registration and lookup both take mutex_, and lookups hand out copies, so callbacks
 * run without the lock. Listed hooks pile up in registration order, while a single-slot hook keeps
 * either its first or its latest value.
 */
#include "files/transaction/context.hpp"

namespace vlm::transaction {

// The match is exact: "catalog_plugin_update" gives true, while "files" and "library_install" give
// false.
bool is_catalog_plugin_kind(std::string_view kind) {
  return kind == kKindPluginRemove || kind == kKindCatalogPluginInstall || kind == kKindCatalogPluginUpdate;
}

TransactionContext wrap_db_state(db::ManagerDb db, storage_location::ManagedRoots paths) {
  return TransactionContext{
      .db = std::move(db), .paths = std::move(paths), .hooks = std::make_shared<TransactionHooks>(), .desktop = false};
}

void TransactionHooks::add_commit_hook(CommitHook hook) {
  std::lock_guard lock(mutex_);
  commit_hooks_.push_back(std::move(hook));
}
void TransactionHooks::add_pre_apply_check(PreApplyCheck check) {
  std::lock_guard lock(mutex_);
  pre_apply_checks_.push_back(std::move(check));
}
void TransactionHooks::add_rollback_check(RollbackCheck check) {
  std::lock_guard lock(mutex_);
  rollback_checks_.push_back(std::move(check));
}
// Wraps a step that takes no plan as one that does, dropping the plan and answering an empty slug
// list on success. It takes no lock itself, because add_after_apply locks mutex_.
void TransactionHooks::add_after_command(std::string name, AfterCommand step) {
  add_after_apply(
      std::move(name),
      [step = std::move(step)](const TransactionContext& ctx, const records::FilePlan*) -> Result<std::vector<std::string>> {
        if (auto ok = step(ctx); !ok) return fail(std::move(ok.error()));
        return std::vector<std::string>{};
      });
}
void TransactionHooks::add_after_apply(std::string name, AfterApplyStep step) {
  std::lock_guard lock(mutex_);
  after_apply_.push_back({std::move(name), std::move(step)});
}
// Hands out the callables without their names, in registration order. A step registered while a
// run is under way joins the next run, since the current one walks its own copy.
std::vector<AfterApplyStep> TransactionHooks::after_apply_steps() const {
  std::lock_guard lock(mutex_);
  std::vector<AfterApplyStep> steps;
  steps.reserve(after_apply_.size());
  for (const auto& step : after_apply_) steps.push_back(step.run);
  return steps;
}
#ifdef VLM_TEST_BUILD
std::vector<std::string> TransactionHooks::after_apply_step_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(after_apply_.size());
  for (const auto& step : after_apply_) names.push_back(step.name);
  return names;
}
#endif
void TransactionHooks::add_install_check(InstallApplyCheck check) {
  std::lock_guard lock(mutex_);
  install_checks_.push_back(std::move(check));
}
std::vector<InstallApplyCheck> TransactionHooks::install_checks() const {
  std::lock_guard lock(mutex_);
  return install_checks_;
}

void TransactionHooks::add_trash_paths_check(TrashPathsCheck check) {
  std::lock_guard lock(mutex_);
  trash_paths_checks_.push_back(std::move(check));
}
std::vector<TrashPathsCheck> TransactionHooks::trash_paths_checks() const {
  std::lock_guard lock(mutex_);
  return trash_paths_checks_;
}

void TransactionHooks::add_trash_restore_check(TrashRestoreCheck check) {
  std::lock_guard lock(mutex_);
  trash_restore_checks_.push_back(std::move(check));
}
std::vector<TrashRestoreCheck> TransactionHooks::trash_restore_checks() const {
  std::lock_guard lock(mutex_);
  return trash_restore_checks_;
}
// The first listener set stays: a later call is ignored without an error, unlike the two setters
// below, which replace what they hold.
void TransactionHooks::set_plugin_change_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  if (!plugin_change_) plugin_change_ = std::move(listener);
}
void TransactionHooks::set_organizer_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  organizer_wake_ = std::move(wake);
}
void TransactionHooks::set_usage_event_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(mutex_);
  usage_events_ = std::move(sink);
}

void TransactionHooks::set_archive_ops(ArchiveOps ops) {
  std::lock_guard lock(mutex_);
  archive_ops_ = std::move(ops);
}
// Empty until set_archive_ops has been called; run_file_transaction then answers archive entries
// with an unsupported error.
std::optional<ArchiveOps> TransactionHooks::archive_ops() const {
  std::lock_guard lock(mutex_);
  return archive_ops_;
}

std::vector<CommitHook> TransactionHooks::commit_hooks() const {
  std::lock_guard lock(mutex_);
  return commit_hooks_;
}
std::vector<PreApplyCheck> TransactionHooks::pre_apply_checks() const {
  std::lock_guard lock(mutex_);
  return pre_apply_checks_;
}
std::vector<RollbackCheck> TransactionHooks::rollback_checks() const {
  std::lock_guard lock(mutex_);
  return rollback_checks_;
}

void TransactionHooks::notify_plugin_change(const std::string& text) const {
  std::function<void(const std::string&)> listener;
  {
    // Only the copy is made under the lock. The listener may be slow or call back into this
    // registry, which would lock mutex_ again if the call were made inside this block.
    std::lock_guard lock(mutex_);
    listener = plugin_change_;
  }
  if (listener) listener(text);
}
void TransactionHooks::wake_organizer() const {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wake = organizer_wake_;
  }
  if (wake) wake();
}
void TransactionHooks::queue_usage_event(std::string_view name) const {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(mutex_);
    sink = usage_events_;
  }
  // A missing sink drops the event silently, as a missing listener or wake does above.
  if (sink) sink(name);
}

}  // namespace vlm::transaction
