/*
 * Turns a catalog release held in memory into an installed package. Its texts are checked and
 * written to a new staging folder, a copy plan leads from there to the install folder, and the
 * plan is committed as an approved transaction together with its origin and deployment rows before
 * it is handed on by id. Fresh installs and game registrations run their own checks on the slug,
 * the registered rows and the folder first, then meet in the same core. Registration takes the
 * workflow lock and then the global state lock; the other two entry points rely on their caller
 * for both.
 */
#include "games/adapter_packages/catalog_release.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <random>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/util/time.hpp"
#include "files/transaction/plan.hpp"
#include "games/adapter_packages/deployments.hpp"
#include "games/adapter_packages/draft_validation.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/package_record.hpp"
#include "games/adapter_packages/plugin_transactions.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/switching.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "games/adapters/package.hpp"
#include "games/registry/registration.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersionMismatch = "适配包版本与所选云端发布不一致";
constexpr std::string_view kInstallLabel = "安装云插件";
constexpr std::string_view kUpdateLabel = "自动更新云插件";
constexpr std::string_view kAlreadyInstalled = "，不会覆盖现有版本；如需安装其他版本，请先移除适配包";
constexpr std::string_view kFolderOccupied = "安装位置已有未登记文件，不会覆盖";
constexpr std::string_view kInstalledDiffers = "已安装的适配包已停用、无效或与云端版本不同，不会覆盖";
constexpr std::string_view kCatalogStaging = "plugin-catalog";
constexpr std::string_view kReleasePrefix = "release-";
// With the 8 bytes of the prefix this makes a 24-byte name. is_catalog_release_staging_dir tests
// for that length, prefix and alphabet when a deployment is verified later, so a change here has
// to be made there too.
constexpr std::size_t kReleaseRandomChars = 16;
constexpr std::string_view kReleaseAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string release_folder_name() {
  std::random_device source;
  // Both bounds are inclusive: 62 characters give the indexes 0 to 61, and without the -1 a pick
  // could read past the end.
  std::uniform_int_distribution<std::size_t> pick(0, kReleaseAlphabet.size() - 1);
  std::string name(kReleasePrefix);
  for (std::size_t i = 0; i < kReleaseRandomChars; ++i) name += kReleaseAlphabet[pick(source)];
  return name;
}

// The staged release folder, removed with its contents when the run ends, whatever the outcome.
class StagedRelease {
 public:
  // A new object owns no folder; its destructor does nothing until create has succeeded.
  StagedRelease() = default;
  // Two copies would own the same folder, and the first one destroyed would take it away from the
  // other.
  StagedRelease(const StagedRelease&) = delete;
  StagedRelease& operator=(const StagedRelease&) = delete;
  ~StagedRelease() {
    if (!identity_) return;
    // A failed clean-up leaves only a scratch folder that no record points at.
    (void)safe_fs::remove_dir_tree_if_same(path_.string(), *identity_);
  }

  // The parent folder is shared by all runs and may already exist, while the release folder must
  // be new, so that its contents come from this run alone.
  Status create(const storage_location::ManagedRoots& roots) {
    auto parent = resolve_package_path(roots, roots.staging_dir() / kCatalogStaging);
    if (!parent) return fail(std::move(parent.error()));
    if (auto ok = safe_fs::ensure_dir_path(parent->string()); !ok) return ok;
    // The random name is not part of the path resolved above, so the full path is resolved again
    // before anything is created.
    auto folder = resolve_package_path(roots, *parent / release_folder_name());
    if (!folder) return fail(std::move(folder.error()));
    if (auto ok = safe_fs::create_dir_new(folder->string()); !ok) return ok;
    auto identity = safe_fs::stat_path(folder->string());
    if (!identity) return fail(std::move(identity.error()));
    // Both fields are set last and together: after a failed step path() is still empty and the
    // destructor has nothing to remove.
    path_ = *folder;
    identity_ = *identity;
    return {};
  }

  // Needs a successful create first, since the file name is joined to path_.
  Status write(const storage_location::ManagedRoots& roots, std::string_view name, std::string_view text) const {
    auto file = resolve_package_path(roots, path_ / name);
    if (!file) return fail(std::move(file.error()));
    auto fd = safe_fs::create_file_new(file->string());
    if (!fd) return fail(std::move(fd.error()));
    if (auto ok = platform::write_all(fd->get(), text); !ok) return ok;
    // A finished write may still sit in the kernel's cache. The flush comes before the transaction
    // that names these files as copy sources is recorded, so a crash cannot leave that record
    // pointing at texts that were never stored.
    if (::fsync(fd->get()) != 0) return fail(AppError::io_from_errno(errno, "flush " + paths::display_path(*file)));
    // Closing can be the first moment at which a file system reports a failed write, so its result
    // counts as part of the write.
    return platform::close_checked(*fd, *file);
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  // Identity taken right after creation. It also serves as the flag that there is a folder to
  // clean up.
  std::optional<platform::FileIdentity> identity_;
};

// Missing, or a real folder with nothing in it.
Status check_install_folder_free(const fs::path& dir) {
  // lstat looks at a symbolic link itself: a link to an empty folder is not a directory here and
  // ends in the conflict below.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // Only a missing path counts as free. Another error, such as a denied permission, says nothing
    // about what is there and is returned as a failure.
    if (errno == ENOENT) return {};
    return fail(AppError::io_from_errno(errno, "read metadata of " + paths::display_path(dir)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(AppError::conflict(std::string(kFolderOccupied)));
  // Passing on the identity from lstat ties the listing to the folder that was just examined, not
  // to whatever has the path by now.
  auto listing = safe_fs::open_verified_dir_listing(dir.string(), platform::FileIdentity::from_stat(st));
  if (!listing) return fail(std::move(listing.error()));
  // One read is enough, because a single entry already makes the folder occupied.
  auto entry = safe_fs::read_dir_batch(listing->reader);
  if (!entry) return fail(std::move(entry.error()));
  if (entry->has_value()) return fail(AppError::conflict(std::string(kFolderOccupied)));
  return {};
}

Status check_not_installed(const transaction::TransactionContext& ctx, std::string_view slug) {
  // The result has two layers: the outer one fails when the query fails, the inner one is empty
  // when the slug has no row. For slug "demo" at version 1.2.0 the conflict text starts with "demo
  // 已安装 1.2.0".
  auto locked = ctx.db.lock();
  auto version = locked->query_optional("SELECT version FROM plugins WHERE slug=?1", {slug},
                                        [](const db::Row& r) { return r.get<std::string>(0); });
  if (!version) return fail(std::move(version.error()));
  if (*version) return fail(AppError::conflict(std::string(slug) + " 已安装 " + **version + std::string(kAlreadyInstalled)));
  return {};
}

Status record_catalog_transaction(const transaction::TransactionContext& ctx, const records::FilePlan& plan,
                                  std::string_view kind, const records::CatalogReleasePackage& release,
                                  const std::string& record_json, const fs::path& install_dir) {
  // The inserts and the approval share one transaction, so an approved plan cannot be committed
  // without its origin and deployment rows. The plan's row goes in first because the others refer
  // to its id. Immediate mode asks for the write lock at the start instead of at the first insert.
  return ctx.db.transaction(
      [&](db::Connection& conn) -> Status {
        if (auto ok = transaction::insert_planned_transaction(conn, plan, kind); !ok) return ok;
        auto origin = conn.execute(
            "INSERT INTO catalog_plugin_origins(transaction_id,plugin_id,adapter_sha256,skill_sha256) "
            "VALUES (?1,?2,?3,?4)",
            {plan.id, release.plugin_id, release.content.hashes.adapter_sha256, release.content.hashes.skill_sha256});
        if (!origin) return fail(std::move(origin.error()));
        auto deployment = conn.execute(
            "INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
            "VALUES (?1,?2,?3,?4,?5)",
            {plan.id, release.slug, record_json, install_dir.string(), util::now_timestamp()});
        if (!deployment) return fail(std::move(deployment.error()));
        if (auto approved = approve_file_transaction(conn, plan.id); !approved) return fail(std::move(approved.error()));
        return {};
      },
      db::Transaction::Mode::Immediate);
}

}  // namespace

// The presence of `previous` decides between install and update throughout: the label, the kind,
// the snapshot checks and the two switches.
Status execute_catalog_release(const transaction::TransactionContext& ctx, const records::CatalogReleasePackage& release,
                               const fs::path& install_dir,
                               const std::optional<records::CatalogGameRegistration>& registration,
                               const std::optional<records::PreviousPackage>& previous) {
  const records::Content& content = release.content;
  auto package = verify_package_record_sha256(content, release.slug);
  if (!package) return fail(std::move(package.error()));
  // A release announced as 1.3.0 whose adapter text says 1.2.0 stops here, before anything is
  // staged.
  if (package->adapter.version != release.version) return fail(AppError::conflict(std::string(kVersionMismatch)));
  {
    // The inner scope gives the database lock back at once, so it is not held during the disk work
    // that follows.
    auto locked = ctx.db.lock();
    if (auto ok = check_mcp_server_id_free(locked.conn(), release.slug, package->adapter); !ok) return ok;
  }

  // Has to live until the function returns: the folder is the source of the planned copies, and a
  // narrower scope would delete it before they are made.
  StagedRelease staged;
  if (auto ok = staged.create(ctx.paths); !ok) return ok;
  if (auto ok = staged.write(ctx.paths, adapters::kAdapterFileName, content.adapter_json); !ok) return ok;
  if (auto ok = staged.write(ctx.paths, adapters::kSkillFileName, content.skill_markdown); !ok) return ok;

  std::vector<records::FileOp> operations;
  // Both copies keep their file name and start from the same folder. load_verified_deployment
  // later derives that folder from the first entry's source.
  for (std::string_view name : {adapters::kAdapterFileName, adapters::kSkillFileName}) {
    operations.emplace_back(records::CopyOp{(staged.path() / name).string(), (install_dir / name).string()});
  }
  const bool update = previous.has_value();
  const std::string summary = std::string(update ? kUpdateLabel : kInstallLabel) + " " + release.slug + " " +
                              package->adapter.version;
  auto plan = transaction::validate_file_plan(ctx, std::move(operations), summary, true, std::nullopt);
  if (!plan) return fail(std::move(plan.error()));
  // check_catalog_source repeats this check with the same kind of arguments when it verifies the
  // recorded deployment, so the two calls must stay in step.
  if (auto ok = check_plan_source_snapshot(*plan, plan->id, staged.path(), install_dir, content, !update); !ok) {
    return ok;
  }
  // Passes at once for a fresh install. For an update, the state the plan found at the targets
  // must still be the old package, which catches a file changed since it was read.
  if (auto ok = check_overwrite_snapshot(*plan, install_dir, previous); !ok) return ok;

  records::DeploymentRecord record;
  record.registration = registration;
  record.content = content;
  record.previous = previous;
  // An update carries over the switches, so a plug-in that was turned off is recorded as off; a
  // fresh install starts with both on.
  record.plugin_enabled = previous ? previous->plugin_enabled : true;
  record.skill_enabled = previous ? previous->skill_enabled : true;
  // Serialised before the database transaction, so a record that cannot be written as JSON fails
  // with nothing recorded.
  auto record_json = deployment_record_to_json(record);
  if (!record_json) return fail(std::move(record_json.error()));

  const std::string_view kind = update ? transaction::kKindCatalogPluginUpdate : transaction::kKindCatalogPluginInstall;
  // Must be committed before the next call, which receives only the context and the plan's id.
  if (auto ok = record_catalog_transaction(ctx, *plan, kind, release, *record_json, install_dir); !ok) return ok;
  return fail_approved_transaction(ctx, plan->id);
}

Status install_catalog_release(const transaction::TransactionContext& ctx, const records::CatalogReleasePackage& release,
                               const std::optional<records::CatalogGameRegistration>& registration) {
  if (auto ok = check_slug_ownership(ctx.db, release.slug); !ok) return ok;
  auto install_dir = check_adapter_slug_for_install(ctx.paths, release.slug);
  if (!install_dir) return fail(std::move(install_dir.error()));
  if (auto ok = check_not_installed(ctx, release.slug); !ok) return ok;
  // Only a failure matters here. Unlike the check above, this one also looks at the skills table,
  // where a skill of the same name may belong to another location.
  if (auto state = check_deployment_target_locked(ctx, release.slug, *install_dir); !state) {
    return fail(std::move(state.error()));
  }
  if (auto ok = check_install_folder_free(*install_dir); !ok) return ok;
  return execute_catalog_release(ctx, release, *install_dir, registration, std::nullopt);
}

Result<games::GameRecord> register_game_with_catalog_adapter(const transaction::TransactionContext& ctx,
                                                             const records::CatalogReleasePackage& release,
                                                             const records::CatalogGameRegistration& registration) {
  // auto_update_catalog_plugin takes the two locks in the same order; reversing it in one place
  // could make two runs wait for each other. Both are held until return, so the checks stay valid
  // through the install.
  auto workflow = plugin_workflow_lock();
  auto files = storage_location::lock_global_state();
  if (auto ok = check_slug_ownership(ctx.db, release.slug); !ok) return fail(std::move(ok.error()));
  if (auto reconciled = reconcile_plugin_deployments(ctx); !reconciled) return fail(std::move(reconciled.error()));
  auto install_dir = check_adapter_slug_for_install(ctx.paths, release.slug);
  if (!install_dir) return fail(std::move(install_dir.error()));
  auto state = check_deployment_target_locked(ctx, release.slug, *install_dir);
  if (!state) return fail(std::move(state.error()));

  // No adapter text means that the slug has no plugins row. The registration then travels inside
  // the deployment record, and the game's row is looked up by its root once the install has
  // succeeded.
  if (!state->adapter_json) {
    if (auto ok = install_catalog_release(ctx, release, registration); !ok) return fail(std::move(ok.error()));
    auto locked = ctx.db.lock();
    auto id = find_game_id_by_root(locked.conn(), registration.root);
    if (!id) return fail(std::move(id.error()));
    return games::load_registered_game(locked.conn(), *id);
  }

  auto row = find_plugin_by_slug(ctx.db, release.slug);
  if (!row) return fail(std::move(row.error()));
  // The versions are tested for equality, not order: a newer installed version is refused just
  // like an older one.
  if (!row->enabled || !row->validated || row->version != release.version) {
    return fail(AppError::conflict(std::string(kInstalledDiffers)));
  }
  auto verified = verify_and_enable_plugin(ctx, *row, *install_dir);
  if (!verified) return fail(std::move(verified.error()));
  // An equal version number does not prove equal content, so the hashes found by the verification
  // must match the release's too.
  if (verified->hashes != release.content.hashes) return fail(AppError::conflict(std::string(kInstalledDiffers)));
  // This path copies no package files; it only registers the game against the installed adapter.
  return ctx.db.transaction(
      [&](db::Connection& conn) { return games::revalidate_game_directory(registration, conn, ctx.paths, release.slug); },
      db::Transaction::Mode::Immediate);
}

}  // namespace vlm::adapter_packages
