#include "files/transaction/commands.hpp"

#include <algorithm>

#include "files/transaction/apply.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/undo.hpp"

namespace vlm::transaction {

Status run_after_apply_steps(const TransactionContext& ctx) {
  auto registered = run_after_apply_steps(ctx, nullptr);
  if (!registered) return fail(std::move(registered.error()));
  return {};
}

Result<std::vector<std::string>> run_after_apply_steps(const TransactionContext& ctx, const records::FilePlan* applied) {
  std::vector<std::string> registered;
  if (!ctx.hooks) return registered;
  for (const auto& step : ctx.hooks->after_command_steps()) {
    if (auto ok = step(ctx); !ok) return fail(std::move(ok.error()));
  }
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

Result<AppliedPlan> apply_plan(const TransactionContext& ctx, std::string_view plan_id) {
  const auto local_user = ctx.with_desktop(true);
  if (auto ok = approve_file_plan(local_user, plan_id); !ok) return fail(std::move(ok.error()));
  auto plan = apply_transaction_locked(local_user, plan_id);
  if (!plan) return fail(std::move(plan.error()));
  auto registered = run_after_apply_steps(local_user, &*plan);
  if (!registered) return fail(std::move(registered.error()));
  auto event = classify_apply_event(local_user, plan_id, *registered);
  if (!event) return fail(std::move(event.error()));
  return AppliedPlan{records::write_file_plan(strip_plan_verbatim_prefixes(std::move(*plan))), std::move(*event)};
}

Status rollback_transaction(const TransactionContext& ctx, std::string_view transaction_id) {
  const auto local_user = ctx.with_desktop(true);
  if (auto ok = rollback_transaction_locked(local_user, transaction_id); !ok) return ok;
  return run_after_apply_steps(local_user);
}

Result<std::optional<std::string>> classify_apply_event(const TransactionContext& ctx, std::string_view transaction_id,
                                                        const std::vector<std::string>& registered) {
  struct Row {
    bool archive_import = false;
    bool trash_restore = false;
    std::optional<std::string> deployed_slug;
  };
  auto guard = ctx.db.lock();
  auto row = guard->query_one(
      "SELECT EXISTS(SELECT 1 FROM desktop_archive_imports WHERE transaction_id=?1), EXISTS(SELECT 1 FROM "
      "trash_restore_links WHERE transaction_id=?1), (SELECT slug FROM active_plugin_deployments WHERE transaction_id=?1)",
      {transaction_id}, [](const db::Row& r) -> Result<Row> {
        auto archive = r.get<bool>(0);
        auto restore = r.get<bool>(1);
        auto slug = r.get<std::optional<std::string>>(2);
        if (!archive) return fail(std::move(archive.error()));
        if (!restore) return fail(std::move(restore.error()));
        if (!slug) return fail(std::move(slug.error()));
        return Row{*archive, *restore, std::move(*slug)};
      });
  if (!row) return fail(std::move(row.error()));
  if (row->archive_import) return std::optional<std::string>("mod_archive_import_committed");
  if (row->trash_restore) return std::optional<std::string>("trash_restored");
  // A deployment counts once the reconciliation after the apply registered its slug.
  if (row->deployed_slug && std::ranges::find(registered, *row->deployed_slug) != registered.end()) {
    return std::optional<std::string>("plugin_installed");
  }
  return std::optional<std::string>();
}

}  // namespace vlm::transaction
