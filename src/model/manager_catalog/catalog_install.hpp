// A verified catalog release made local: installed at once as an external plug-in, or imported
// as a plug-in draft whose write waits for the user's review, with the catalog origin recorded
// either way. Blocking (disk and manager.db); run on the blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "files/transaction/context.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "records/catalog.hpp"
#include "records/file_plan.hpp"

namespace vlm::manager_catalog {

struct CatalogImportDraft {
  records::CatalogPreview preview;
  std::string draft_id;
  records::FilePlan plan;
};

// Under the plug-in workflow lock and the file-transaction lock, after the reconciliation of the
// plug-in store: installs the release through a committed "catalog_plugin_install" transaction.
// Conflict when the slug is installed already or its folder holds files.
Status install_catalog_preview(const transaction::TransactionContext& ctx, const records::CatalogPreview& preview);

// Records that the draft's write transaction brings catalog plug-in `plugin_id` with `hashes`.
// NotFound when there is no such draft; Db when the transaction has an origin already.
Result<adapter_packages::DraftInfo> record_catalog_plugin_origin(const transaction::TransactionContext& ctx,
                                                                 std::string_view draft_id, std::string_view plugin_id,
                                                                 const records::PackageHashes& hashes);

// A new draft of the release's two texts, exactly as received, with its planned write and origin.
Result<CatalogImportDraft> import_catalog_preview(const transaction::TransactionContext& ctx,
                                                  const records::CatalogPreview& preview);

}  // namespace vlm::manager_catalog

template <>
struct vlm::json::Record<vlm::manager_catalog::CatalogImportDraft> {
  using T = vlm::manager_catalog::CatalogImportDraft;
  static constexpr std::string_view name = "CatalogImportDraft";
  static constexpr auto fields = std::tuple{field("preview", &T::preview), field("draftId", &T::draft_id),
                                            field("plan", &T::plan)};
};
