/*
 * Decides whether a recorded deployment and the registered rows of a slug still belong together.
 * Verification starts from the stored package record, checks its hashes, derives the install
 * folder anew, loads the file plan and then follows one of two routes, because a package is copied
 * either from a draft folder or from a catalog staging folder. Both routes end by comparing the
 * plan's overwritten files with the previous package. The registration check and the small queries
 * take an open connection, so they can take part in a caller's transaction; the functions that
 * take the context lock the database themselves.
 */
#include "games/adapter_packages/deployments.hpp"

#include <algorithm>

#include "core/paths/paths.hpp"
#include "core/util/utf8.hpp"
#include "files/transaction/plan.hpp"
#include "games/adapter_packages/draft_validation.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/package_record.hpp"
#include "games/adapters/package.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotThisDeployment = "已有插件或 Skill 路径/来源不属于此部署，拒绝接管";
constexpr std::string_view kOverwriteMismatch = "旧包快照与事务覆盖前哈希不一致";
constexpr std::string_view kUnsupportedVersion = "部署记录版本不受支持";
constexpr std::string_view kForeignInstallPath = "部署路径不属于声明包目标";
constexpr std::string_view kNotACopy = "部署不是复制事务";
constexpr std::string_view kBadCatalogSource = "云插件部署源或历史基线无效";
constexpr std::string_view kBadDraftPath = "部署草稿路径无效";
constexpr std::string_view kNoDraftId = "部署草稿 ID 缺失";
constexpr std::string_view kNotDraftFolder = "部署源不是登记草稿目录";
constexpr std::string_view kDraftRecordMismatch = "部署源不匹配持久草稿记录";
constexpr std::string_view kReleasePrefix = "release-";
// The 8 bytes of the prefix plus the 16 random characters that catalog_release.cpp appends.
constexpr std::size_t kReleaseNameBytes = 24;

struct PluginRow {
  std::string source;
  std::string install_path;
  bool enabled = false;
  bool validated = false;
  std::string adapter_json;
};

struct SkillRow {
  std::string source;
  std::string location;
  bool enabled = false;
};

// True when the entry writes to `dst` and the file it found there had this hash and the length of
// this text.
bool has_before_file(const records::PlannedEntry& entry, const fs::path& dst, std::string_view text,
                     std::string_view sha256) {
  const fs::path entry_dst = std::visit(
      [](const auto& op) -> fs::path {
        // The operation is a variant, and a kind without a `dst` member gives an empty path, which
        // cannot equal a file path inside the install folder.
        if constexpr (requires { op.dst; }) {
          return fs::path(op.dst);
        } else {
          return {};
        }
      },
      entry.operation);
  // An entry that found nothing at its target has no `before` and does not match, so a newly
  // created file is not taken for an overwritten one.
  return paths::path_components_equal(entry_dst, dst) && entry.before && entry.before->kind == "file" &&
         entry.before->sha256 == sha256 && entry.before->size == text.size();
}

Result<std::string> read_package_json(const transaction::TransactionContext& ctx, std::string_view transaction_id) {
  auto locked = ctx.db.lock();
  return locked->query_scalar<std::string>("SELECT package_json FROM plugin_deployments WHERE transaction_id=?1",
                                           {transaction_id});
}

// Expects the source to end in the draft id and the slug: from "x/d1/demo" it takes slug "demo"
// and id "d1". The path gives only the claim; the steps below confirm it against the expected
// location and the stored draft.
Status check_draft_source(const transaction::TransactionContext& ctx, const ActiveDeploymentRow& row,
                          const records::FilePlan& plan, const fs::path& source_dir, const fs::path& install_dir,
                          const records::DeploymentRecord& record) {
  const std::string slug_part = source_dir.filename().string();
  // The name is empty for a path that ends in a slash. Both parts are tested before they are used
  // for a lookup.
  if (slug_part.empty() || !util::is_valid_utf8(slug_part)) return fail(AppError::invalid(std::string(kBadDraftPath)));
  const std::string id_part = source_dir.parent_path().filename().string();
  if (id_part.empty() || !util::is_valid_utf8(id_part)) return fail(AppError::invalid(std::string(kNoDraftId)));
  if (slug_part != row.slug) return fail(AppError::invalid(std::string(kNotDraftFolder)));
  auto expected = draft_dir_for(ctx.paths, id_part, row.slug);
  if (!expected) return fail(std::move(expected.error()));
  // Building the path again from id and slug rejects a folder that has the right two names but
  // lies somewhere else.
  if (!paths::path_components_equal(*expected, source_dir)) return fail(AppError::invalid(std::string(kNotDraftFolder)));
  auto draft = load_plugin_draft(ctx, id_part);
  if (!draft) return fail(std::move(draft.error()));
  // The stored draft has to agree as well, since a matching path does not show that this id was
  // registered for this slug.
  if (draft->slug != row.slug || !paths::path_components_equal(fs::path(draft->path), source_dir)) {
    return fail(AppError::invalid(std::string(kDraftRecordMismatch)));
  }
  if (auto ok = check_plan_source_snapshot(plan, row.transaction_id, source_dir, install_dir, record.content, false); !ok) {
    return ok;
  }
  return check_overwrite_snapshot(plan, install_dir, record.previous);
}

Status check_catalog_source(const transaction::TransactionContext& ctx, const ActiveDeploymentRow& row,
                            const records::FilePlan& plan, const fs::path& source_dir, const fs::path& install_dir,
                            const records::DeploymentRecord& record) {
  const bool update = row.kind == transaction::kKindCatalogPluginUpdate;
  // Kind and record must tell the same story: an update has a previous package, an install has
  // none. Without this test an update lacking its baseline would slip through, because
  // check_overwrite_snapshot accepts a missing `previous`.
  if (update != record.previous.has_value() || !is_catalog_release_staging_dir(ctx.paths, source_dir)) {
    return fail(AppError::invalid(std::string(kBadCatalogSource)));
  }
  if (auto ok = check_plan_source_snapshot(plan, row.transaction_id, source_dir, install_dir, record.content, !update);
      !ok) {
    return ok;
  }
  return check_overwrite_snapshot(plan, install_dir, record.previous);
}

}  // namespace

// Reads the plug-in and the skill row of the slug and refuses when either belongs to another
// source or place. A missing row is no conflict, so a slug with neither row succeeds with an empty
// state.
Result<RegistrationState> check_deployment_target(db::Connection& conn, std::string_view slug,
                                                  const fs::path& install_path) {
  auto plugin = conn.query_optional("SELECT source,install_path,enabled,validated,adapter_json FROM plugins WHERE slug=?1",
                                    {slug}, [](const db::Row& r) -> Result<PluginRow> {
                                      auto source = r.get<std::string>(0);
                                      auto path = r.get<std::string>(1);
                                      auto enabled = r.get<bool>(2);
                                      auto validated = r.get<bool>(3);
                                      auto adapter = r.get<std::string>(4);
                                      if (!source) return fail(source.error());
                                      if (!path) return fail(path.error());
                                      if (!enabled) return fail(enabled.error());
                                      if (!validated) return fail(validated.error());
                                      if (!adapter) return fail(adapter.error());
                                      return PluginRow{*source, *path, *enabled, *validated, *adapter};
                                    });
  if (!plugin) return fail(std::move(plugin.error()));
  auto skill = conn.query_optional("SELECT source,location,enabled FROM skills WHERE name=?1", {slug},
                                   [](const db::Row& r) -> Result<SkillRow> {
                                     auto source = r.get<std::string>(0);
                                     auto location = r.get<std::string>(1);
                                     auto enabled = r.get<bool>(2);
                                     if (!source) return fail(source.error());
                                     if (!location) return fail(location.error());
                                     if (!enabled) return fail(enabled.error());
                                     return SkillRow{*source, *location, *enabled};
                                   });
  if (!skill) return fail(std::move(skill.error()));
  // Both conditions are needed: an external plug-in installed elsewhere is as foreign as one from
  // another source at this path.
  if (*plugin &&
      ((*plugin)->source != "external" || !paths::path_components_equal(fs::path((*plugin)->install_path), install_path))) {
    return fail(AppError::conflict(std::string(kNotThisDeployment)));
  }
  // A skill row stores the path of the file, a plug-in row that of the folder, hence the file name
  // added here.
  if (*skill && ((*skill)->source != "external" ||
                 !paths::path_components_equal(fs::path((*skill)->location), install_path / adapters::kSkillFileName))) {
    return fail(AppError::conflict(std::string(kNotThisDeployment)));
  }
  // adapter_json is filled only from a plugins row. Callers use that as the sign of a
  // registration: the catalog registration installs the release when it is absent, and the
  // automatic update gives up.
  RegistrationState state;
  if (*plugin) {
    state.adapter_json = (*plugin)->adapter_json;
    state.plugin_enabled = (*plugin)->enabled;
    state.plugin_validated = (*plugin)->validated;
  }
  if (*skill) state.skill_enabled = (*skill)->enabled;
  return state;
}

// For callers that do not hold the database lock; one that already has a connection uses
// check_deployment_target directly.
Result<RegistrationState> check_deployment_target_locked(const transaction::TransactionContext& ctx, std::string_view slug,
                                                         const fs::path& install_path) {
  auto locked = ctx.db.lock();
  return check_deployment_target(locked.conn(), slug, install_path);
}

// Works on the caller's connection, so the approval is committed or rolled back with the rows
// written beside it. An id that matches no row changes nothing and is not an SQL error.
Result<std::int64_t> approve_file_transaction(db::Connection& conn, std::string_view transaction_id) {
  return conn.execute("UPDATE file_transactions SET status='approved' WHERE id=?1", {transaction_id});
}

// The root is compared as text, so "/games/a" does not find a game stored as "/games/a/".
Result<std::string> find_game_id_by_root(db::Connection& conn, std::string_view root) {
  return conn.query_scalar<std::string>("SELECT id FROM games WHERE root_path=?1", {root});
}

Result<std::string> deployment_record_to_json(const records::DeploymentRecord& record) {
  // A POSIX path may hold arbitrary bytes while JSON text must be valid Unicode, so such a root is
  // refused here and does not end up altered in the record.
  if (record.registration && !util::is_valid_utf8(record.registration->root)) {
    return fail(AppError::json("path contains invalid UTF-8 characters"));
  }
  return records::write_deployment_record(record);
}

Result<std::vector<ActiveDeploymentRow>> list_active_plugin_deployments(const transaction::TransactionContext& ctx) {
  auto locked = ctx.db.lock();
  // The left join keeps a deployment whose file transaction is gone: its status reads "missing"
  // and its kind is empty. An empty kind equals neither catalog kind, so load_verified_deployment
  // would check such a row as a draft. The highest generation comes first.
  return locked->query_all(
      "SELECT p.transaction_id,p.slug,p.install_path,coalesce(f.status,'missing'),coalesce(f.kind,''),f.finished_at "
      "FROM active_plugin_deployments p LEFT JOIN file_transactions f ON f.id=p.transaction_id "
      "ORDER BY p.generation DESC",
      {}, [](const db::Row& r) -> Result<ActiveDeploymentRow> {
        ActiveDeploymentRow row;
        // Pairs each column index with its field, so a change to the select list has to be
        // repeated here.
        for (auto [index, out] : {std::pair{0, &row.transaction_id}, std::pair{1, &row.slug},
                                  std::pair{2, &row.install_path}, std::pair{3, &row.status}, std::pair{4, &row.kind}}) {
          auto value = r.get<std::string>(index);
          if (!value) return fail(std::move(value.error()));
          *out = std::move(*value);
        }
        // Read apart from the others because this column may be NULL; coalesce covers only status
        // and kind.
        auto finished = r.get<std::optional<std::string>>(5);
        if (!finished) return fail(std::move(finished.error()));
        row.finished_at = std::move(*finished);
        return row;
      });
}

Status check_overwrite_snapshot(const records::FilePlan& plan, const fs::path& install_dir,
                                const std::optional<records::PreviousPackage>& previous) {
  // Without a previous package there is no baseline to compare, which is the case for a fresh
  // install.
  if (!previous) return {};
  const auto& content = previous->content;
  const auto matches = [&](std::string_view name, std::string_view text, std::string_view sha256) {
    // Searches all entries, so the order of the two files in the plan does not matter.
    return std::ranges::any_of(plan.entries, [&](const records::PlannedEntry& entry) {
      return has_before_file(entry, install_dir / name, text, sha256);
    });
  };
  // Both files must match. If only the skill text was changed before the plan was made, the whole
  // snapshot is refused.
  if (matches(adapters::kAdapterFileName, content.adapter_json, content.hashes.adapter_sha256) &&
      matches(adapters::kSkillFileName, content.skill_markdown, content.hashes.skill_sha256)) {
    return {};
  }
  return fail(AppError::conflict(std::string(kOverwriteMismatch)));
}

// Judges the path by its parent and name. It must not depend on the folder still existing, because
// StagedRelease removes it when the install run ends.
bool is_catalog_release_staging_dir(const storage_location::ManagedRoots& roots, const fs::path& path) {
  if (!paths::path_components_equal(path.parent_path(), roots.staging_dir() / "plugin-catalog")) return false;
  const std::string name = path.filename().string();
  // "release-Ab3dE6gH9jK2mN5p" passes: 24 bytes, the prefix, then 16 letters and digits. With an
  // underscore as its last character it fails. The length and prefix tests come first, so the
  // substring always starts inside the name.
  return name.size() == kReleaseNameBytes && name.starts_with(kReleasePrefix) &&
         std::ranges::all_of(name.substr(kReleasePrefix.size()), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Returns the record only after the content, install path and plan have all been confirmed. An
// error at one step ends the run, so a caller never gets a partly verified record.
Result<records::DeploymentRecord> load_verified_deployment(const transaction::TransactionContext& ctx,
                                                           const ActiveDeploymentRow& row) {
  auto text = read_package_json(ctx, row.transaction_id);
  if (!text) return fail(std::move(text.error()));
  auto record = records::read_deployment_record(*text);
  if (!record) return fail(std::move(record.error()));
  // Tested before the contents are used, since the checks below assume the layout of this version.
  if (record->schema_version != records::kDeploymentRecordVersion) {
    return fail(AppError::invalid(std::string(kUnsupportedVersion)));
  }
  if (auto ok = verify_package_record_sha256(record->content, row.slug); !ok) return fail(std::move(ok.error()));
  // The previous package's hashes are the yardstick for the overwrite check further down, so they
  // are verified against their own texts first.
  if (record->previous) {
    if (auto ok = verify_package_record_sha256(record->previous->content, row.slug); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  // The folder is derived from the slug and the stored path is only compared with it; the later
  // checks use the derived one.
  auto install_dir = check_adapter_slug_for_install(ctx.paths, row.slug);
  if (!install_dir) return fail(std::move(install_dir.error()));
  if (!paths::path_components_equal(*install_dir, fs::path(row.install_path))) {
    return fail(AppError::denied(std::string(kForeignInstallPath)));
  }
  auto plan = transaction::load_plan_json(ctx, row.transaction_id);
  if (!plan) return fail(std::move(plan.error()));
  // An empty plan and a first entry that is not a copy both give a null pointer and share the
  // error below. Calling front() on an empty list would be undefined.
  const records::CopyOp* first = plan->entries.empty() ? nullptr
                                                       : std::get_if<records::CopyOp>(&plan->entries.front().operation);
  // A bare file name has no parent, so no source folder could be derived from it.
  if (!first || !fs::path(first->src).has_parent_path()) return fail(AppError::invalid(std::string(kNotACopy)));
  const fs::path source_dir = fs::path(first->src).parent_path();

  // The kind of the file transaction chooses the route; anything but the two catalog kinds has to
  // prove a registered draft as its source.
  const bool catalog = row.kind == transaction::kKindCatalogPluginUpdate ||
                       row.kind == transaction::kKindCatalogPluginInstall;
  Status checked = catalog ? check_catalog_source(ctx, row, *plan, source_dir, *install_dir, *record)
                           : check_draft_source(ctx, row, *plan, source_dir, *install_dir, *record);
  if (!checked) return fail(std::move(checked.error()));
  return record;
}

}  // namespace vlm::adapter_packages
