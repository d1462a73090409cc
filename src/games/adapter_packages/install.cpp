/*
 * Prepares the installation of a draft as a file plan plus a deployment record. The registry is
 * reconciled first, then the draft is validated and read again, and the hashes of the two readings
 * must agree. Next the target folder is examined to decide whether a package already there can be
 * recorded as the one being replaced. The plan is made from the draft's two files and checked
 * against both the draft and that earlier package before a plugin_deployments row is written under
 * the plan's id.
 */
#include "games/adapter_packages/install.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/paths/paths.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/util/time.hpp"
#include "files/transaction/plan.hpp"
#include "games/adapter_packages/deployments.hpp"
#include "games/adapter_packages/draft_validation.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/package_record.hpp"
#include "games/adapter_packages/plugin_mcp_rows.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "games/adapters/package.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChangedSinceValidation = "验证之后草稿已改变";
constexpr std::string_view kServerIdTaken = "工具标识已被其他连接占用：";
constexpr std::string_view kUnknownFiles = "目标包含未登记的包，不覆盖未知文件";
constexpr std::string_view kInstallSummary = "安装声明式适配包 ";

// Whether the install folder holds anything; a folder that cannot be looked at counts as absent.
Result<bool> install_dir_has_entries(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The identity from lstat goes along with the path, so that the folder opened can be matched
  // with the one just looked at.
  auto listing = safe_fs::open_verified_dir_listing(dir.string(), platform::FileIdentity::from_stat(st));
  if (!listing) return fail(std::move(listing.error()));
  auto entry = safe_fs::read_dir_batch(listing->reader);
  if (!entry) return fail(std::move(entry.error()));
  // One read settles the question: any entry makes the folder occupied, and an empty result means
  // the listing has ended.
  return entry->has_value();
}

// The package in place that the new deployment replaces, when the registry vouches for it.
Result<std::optional<records::PreviousPackage>> find_baseline(const transaction::TransactionContext& ctx,
                                                              std::string_view slug, const fs::path& install_dir,
                                                              const RegistrationState& state) {
  auto occupied = install_dir_has_entries(install_dir);
  if (!occupied) return fail(std::move(occupied.error()));
  // An empty or absent folder is an ordinary first install, reported as no previous package.
  if (!*occupied) return std::optional<records::PreviousPackage>{};
  // Entries in the folder without a registered adapter are a conflict, so files of unknown origin
  // stop the install before a plan exists.
  if (!state.adapter_json) return fail(AppError::conflict(std::string(kUnknownFiles)));
  auto installed = read_package_contents(ctx.paths, install_dir, std::nullopt, std::nullopt);
  if (!installed) return fail(std::move(installed.error()));
  auto package = verify_package_record_sha256(*installed, slug);
  if (!package) return fail(std::move(package.error()));
  // From here on a doubt about the package is no error; it just yields no previous package. That
  // holds for a registration that is not validated and for a folder whose adapter differs from the
  // registered JSON. The steps above are stricter: a folder that cannot be read as a two-file
  // package fails the install.
  if (!state.plugin_validated) return std::optional<records::PreviousPackage>{};
  auto same = adapters::parse_adapter_json(state.adapter_json, package->adapter);
  if (!same) return fail(std::move(same.error()));
  if (!*same) return std::optional<records::PreviousPackage>{};

  auto rows = list_active_plugin_deployments(ctx);
  if (!rows) return fail(std::move(rows.error()));
  std::optional<std::string> deployment_id;
  // Finds the committed deployment of this slug whose recorded hashes equal those of the files in
  // place; the first match in list order is taken. A record that cannot be loaded or verified is
  // passed over. Without a match the package is still returned, with an empty deployment id.
  for (const auto& row : *rows) {
    if (row.slug != slug || row.status != transaction::kCommitted) continue;
    auto record = load_verified_deployment(ctx, row);
    if (record && record->content.hashes == installed->hashes) {
      deployment_id = row.transaction_id;
      break;
    }
  }
  return std::optional<records::PreviousPackage>{
      records::PreviousPackage{*installed, deployment_id, state.plugin_enabled, state.skill_enabled}};
}

// Refuses the package if one of its MCP servers would take an id that belongs to another
// connection.
Status check_server_ids(const transaction::TransactionContext& ctx, std::string_view slug,
                        const records::GameAdapter& adapter) {
  auto configs = plugin_server_configs(slug, adapter.mcp_servers);
  if (!configs) return fail(std::move(configs.error()));
  for (const auto& config : *configs) {
    auto locked = ctx.db.lock();
    // IS NOT treats null as a value, so a row with a null plugin_slug also counts as taken, where
    // != would have left it out. A row that carries this same slug does not count, which lets a
    // package be installed again over itself.
    auto taken = locked->query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1 AND plugin_slug IS NOT ?2)",
                                            {config.id, slug});
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) return fail(AppError::conflict(std::string(kServerIdTaken) + config.id));
  }
  return {};
}

Status record_deployment(const transaction::TransactionContext& ctx, const records::FilePlan& plan, std::string_view slug,
                         const std::string& record_json, const fs::path& install_dir, std::string_view write_transaction_id,
                         const records::PackageHashes& hashes) {
  // Both inserts share one database transaction, so the deployment and its carried origin are
  // stored together.
  return ctx.db.transaction([&](db::Connection& conn) -> Status {
    auto inserted = conn.execute(
        "INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
        "VALUES (?1,?2,?3,?4,?5)",
        {plan.id, slug, record_json, install_dir.string(), util::now_timestamp()});
    if (!inserted) return fail(std::move(inserted.error()));
    // A draft imported from the catalog keeps its origin while its texts stay those of the release.
    auto carried = conn.execute(
        "INSERT INTO catalog_plugin_origins(transaction_id,plugin_id,adapter_sha256,skill_sha256) "
        "SELECT ?1,plugin_id,adapter_sha256,skill_sha256 FROM catalog_plugin_origins "
        "WHERE transaction_id=?2 AND adapter_sha256=?3 AND skill_sha256=?4",
        {plan.id, write_transaction_id, hashes.adapter_sha256, hashes.skill_sha256});
    // A select that finds nothing inserts nothing and is no error, so a draft without a catalog
    // origin, or with either text changed since, is recorded without one.
    if (!carried) return fail(std::move(carried.error()));
    return {};
  });
}

// Messages "a" and "b" become "a; b", and a report without issues gives an empty text.
std::string joined_issue_messages(const PluginValidation& report) {
  std::string text;
  for (const auto& issue : report.issues) {
    if (!text.empty()) text += "; ";
    text += issue.message;
  }
  return text;
}

}  // namespace

Result<DeploymentPreview> plan_plugin_install(const transaction::TransactionContext& ctx, std::string_view draft_id) {
  auto workflow = plugin_workflow_lock();
  {
    auto files = storage_location::lock_global_state();
    // Reconciling comes first so that the registration state read further down reflects plans that
    // were committed earlier. The block then gives up the file-transaction lock, while the
    // workflow lock stays until the return.
    if (auto reconciled = reconcile_plugin_deployments(ctx); !reconciled) return fail(std::move(reconciled.error()));
  }
  auto report = validate_draft(ctx, draft_id);
  if (!report) return fail(std::move(report.error()));
  if (!report->valid) return fail(AppError::invalid(joined_issue_messages(*report)));
  // This refers into `report`, which therefore has to stay alive and unmoved to the end of the
  // function.
  const std::string& slug = report->draft.slug;
  const fs::path draft_dir(report->draft.path);

  auto content = read_package_contents(ctx.paths, draft_dir, std::nullopt, std::nullopt);
  if (!content) return fail(std::move(content.error()));
  // Validation and this reading are separate, so the files may have been edited in between. A
  // report without hashes is treated the same way as a difference. From here on `content` is the
  // reference for the later checks.
  if (!report->hashes || *report->hashes != content->hashes) {
    return fail(AppError::conflict(std::string(kChangedSinceValidation)));
  }
  auto package = verify_package_record_sha256(*content, slug);
  if (!package) return fail(std::move(package.error()));
  // The id, slug and folder checks all precede the planning, so a refusal from them leaves no plan
  // behind.
  if (auto ok = check_server_ids(ctx, slug, package->adapter); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_slug_ownership(ctx.db, slug); !ok) return fail(std::move(ok.error()));
  auto install_dir = check_adapter_slug_for_install(ctx.paths, slug);
  if (!install_dir) return fail(std::move(install_dir.error()));
  auto state = check_deployment_target_locked(ctx, slug, *install_dir);
  if (!state) return fail(std::move(state.error()));
  auto previous = find_baseline(ctx, slug, *install_dir, *state);
  if (!previous) return fail(std::move(previous.error()));

  records::DeploymentRecord record;
  record.content = *content;
  record.previous = *previous;
  // A first install starts with both switches on, while a registered package keeps its own: with
  // the plugin off and the skill on, the record holds false and true.
  record.plugin_enabled = state->adapter_json ? state->plugin_enabled : true;
  record.skill_enabled = state->adapter_json ? state->skill_enabled : true;
  // Serialising before the plan is made means that a failure here leaves no plan without its
  // record.
  auto record_json = deployment_record_to_json(record);
  if (!record_json) return fail(std::move(record_json.error()));

  std::vector<records::FileOp> operations;
  for (std::string_view name : {adapters::kAdapterFileName, adapters::kSkillFileName}) {
    operations.emplace_back(records::CopyOp{(draft_dir / name).string(), (*install_dir / name).string()});
  }
  const std::string summary = std::string(kInstallSummary) + slug + " " + package->adapter.version;
  auto planned = transaction::create_generic_file_plan(ctx, std::move(operations), summary);
  if (!planned) return fail(std::move(planned.error()));
  auto plan = transaction::set_plan_review_requirement(ctx, planned->id);
  if (!plan) return fail(std::move(plan.error()));
  // The planner works from the files on disk, so its plan is checked against the content read
  // above before it is recorded.
  if (auto ok = check_plan_source_snapshot(*plan, plan->id, draft_dir, *install_dir, *content, false); !ok) {
    return fail(std::move(ok.error()));
  }
  // `previous` can be null even though the folder holds a package, because find_baseline also
  // returns null for an unvalidated or altered one.
  if (auto ok = check_overwrite_snapshot(*plan, *install_dir, *previous); !ok) return fail(std::move(ok.error()));
  // Two transaction ids are in play: the new plan's id keys the deployment, while the draft's own
  // write transaction is where a catalog origin is looked up.
  if (auto ok = record_deployment(ctx, *plan, slug, *record_json, *install_dir, report->draft.write_transaction_id,
                                  content->hashes);
      !ok) {
    return fail(std::move(ok.error()));
  }
  // The prefixes are stripped from the returned plan alone, after the checks have run on its paths
  // as planned. Moving the plan is fine at this point because nothing reads it afterwards.
  return DeploymentPreview{std::string(draft_id),    slug,
                           package->adapter.version, install_dir->string(),
                           content->hashes,          transaction::strip_plan_verbatim_prefixes(std::move(*plan))};
}

}  // namespace vlm::adapter_packages
