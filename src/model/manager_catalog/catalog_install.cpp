/*
 * Takes a verified preview into local state by one of two routes. The direct route settles pending
 * plug-in deployments under two locks and then hands over the packed release. The draft route
 * writes the two texts as a plug-in draft, then stores the catalog plug-in id and both hashes
 * against that draft's write transaction, so the draft has to exist before its origin can be
 * recorded.
 */
#include "model/manager_catalog/catalog_install.hpp"

#include "files/transaction/plan.hpp"
#include "games/adapter_packages/catalog_release.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "model/manager_catalog/catalog_release.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::manager_catalog {

Status install_catalog_preview(const transaction::TransactionContext& ctx, const records::CatalogPreview& preview) {
  // Both locks are held by locals until the function returns, so they cover the reconciliation as
  // well as the install. Keep this order: workflow lock first, global state second.
  auto workflow = adapter_packages::plugin_workflow_lock();
  auto files = storage_location::lock_global_state();
  if (auto reconciled = adapter_packages::reconcile_plugin_deployments(ctx); !reconciled) {
    return fail(std::move(reconciled.error()));
  }
  return adapter_packages::install_catalog_release(ctx, release_package_of(preview), std::nullopt);
}

Result<adapter_packages::DraftInfo> record_catalog_plugin_origin(const transaction::TransactionContext& ctx,
                                                                 std::string_view draft_id, std::string_view plugin_id,
                                                                 const records::PackageHashes& hashes) {
  auto draft = adapter_packages::load_plugin_draft(ctx, draft_id);
  if (!draft) return fail(std::move(draft.error()));
  auto locked = ctx.db.lock();
  // The draft is loaded first because the row is keyed by its write transaction, not by the draft
  // id the caller passes.
  auto inserted = locked->execute(
      "INSERT INTO catalog_plugin_origins(transaction_id,plugin_id,adapter_sha256,skill_sha256) VALUES (?1,?2,?3,?4)",
      {draft->write_transaction_id, plugin_id, hashes.adapter_sha256, hashes.skill_sha256});
  if (!inserted) return fail(std::move(inserted.error()));
  return draft;
}

Result<CatalogImportDraft> import_catalog_preview(const transaction::TransactionContext& ctx,
                                                  const records::CatalogPreview& preview) {
  auto written = adapter_packages::create_plugin_draft(ctx, preview.plugin.slug, preview.adapter_json,
                                                       preview.skill_markdown);
  if (!written) return fail(std::move(written.error()));
  auto origin = record_catalog_plugin_origin(ctx, written->draft.id, preview.plugin.id.text, preview.hashes);
  if (!origin) return fail(std::move(origin.error()));
  // The plan has its verbatim path prefixes stripped before it goes to the caller.
  return CatalogImportDraft{preview, written->draft.id, transaction::strip_plan_verbatim_prefixes(std::move(written->plan))};
}

}  // namespace vlm::manager_catalog
