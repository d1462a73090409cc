// Turning a validated draft into a reviewed install plan: the draft checked once more against
// its files, the target folder and the MCP ids it declares checked, a two-copy plan made for
// review and its deployment recorded. Nothing is copied here; the registry follows once the plan
// is applied and the reconciliation finds it committed.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "files/transaction/context.hpp"
#include "records/deployment.hpp"
#include "records/file_plan.hpp"

namespace vlm::adapter_packages {

struct DeploymentPreview {
  std::string draft_id;
  std::string slug;
  std::string version;
  std::string install_path;
  records::PackageHashes hashes;
  records::FilePlan plan;
};

// Holds the workflow lock for the whole run and the file-transaction lock around its opening
// reconciliation. Writes the plan and its plugin_deployments row (and carries a catalog origin of
// the draft over when the texts are unchanged).
Result<DeploymentPreview> plan_plugin_install(const transaction::TransactionContext& ctx, std::string_view draft_id);

}  // namespace vlm::adapter_packages

template <>
struct vlm::json::Record<vlm::adapter_packages::DeploymentPreview> {
  using T = vlm::adapter_packages::DeploymentPreview;
  static constexpr std::string_view name = "DeploymentPreview";
  static constexpr auto fields = std::tuple{field("draftId", &T::draft_id), field("slug", &T::slug),
                                            field("version", &T::version),  field("installPath", &T::install_path),
                                            field("hashes", &T::hashes),    field("plan", &T::plan)};
};
