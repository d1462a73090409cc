/*
 * Proves where publication files come from by two routes. For a draft, lock_committed_draft_source
 * checks the draft and its write transaction, and hands the file-transaction lock to the caller.
 * For an installed package, load_plugin_deployment_package finds the deployment record holding the
 * same texts and hashes, then follows stored plans backwards: install folder, draft folder,
 * scratch folder. Both plans go through verify_reviewed_copy_plan with the same files, so the
 * content has to match at each step. Database locks are held briefly and released between queries,
 * while the file-transaction lock spans the whole check.
 */
#include "games/plugin_publish/provenance.hpp"

#include <variant>

#include "core/paths/paths.hpp"
#include "files/transaction/plan.hpp"
#include "games/adapter_packages/draft_validation.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "games/adapters/package.hpp"
#include "records/deployment.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::plugin_publish {
namespace {

namespace fs = std::filesystem;

// The statement's text is fixed as it stands, line break and indentation included.
constexpr std::string_view kCommittedDraftSql =
    "SELECT EXISTS(SELECT 1 FROM plugin_drafts d JOIN file_transactions f\n"
    "         ON f.id=d.write_transaction_id WHERE d.id=?1 AND f.id=?2 AND f.status='committed')";
// Newest first by rowid, so the search below meets the latest matching deployment before older
// ones. The path is compared as text, so it must be spelled as it was stored.
constexpr std::string_view kCommittedDeploymentsSql =
    "SELECT p.transaction_id FROM plugin_deployments p JOIN file_transactions f ON f.id=p.transaction_id "
    "WHERE p.slug=?1 AND p.install_path=?2 AND f.status='committed' ORDER BY p.rowid DESC";
constexpr std::string_view kDeploymentRecordSql = "SELECT package_json FROM plugin_deployments WHERE transaction_id=?1";

constexpr std::string_view kNotCommitted = "插件草稿写入事务不再处于已提交状态";
constexpr std::string_view kNoMatchingDeployment = "Installed external package has no matching committed deployment";
constexpr std::string_view kNoDraftSource = "Deployment has no draft source";
constexpr std::string_view kProvenanceMissing = "Deployment draft provenance is missing";
constexpr std::string_view kBadProvenanceId = "Publication/provenance ID is invalid";
constexpr std::string_view kDraftPathDiffers = "Deployment draft source path differs";
constexpr std::string_view kNotReviewedPlan = "Installed publication provenance is not a reviewed two-file plan";
constexpr std::string_view kPlanPathsDiffer = "Installed publication plan paths differ";
constexpr std::string_view kPlanHashesDiffer = "Installed publication plan hashes differ";
// One copy for adapter.json and one for SKILL.md.
constexpr std::size_t kPackagePlanEntries = 2;

// Texts and recorded hashes must both agree; a record with the right text but another hash doesn't
// count as a match, nor does one of another schema version.
bool record_holds_files(const records::DeploymentRecord& record, const records::PublicationFiles& files) {
  return record.schema_version == records::kDeploymentRecordVersion && record.content.adapter_json == files[0].text &&
         record.content.skill_markdown == files[1].text && record.content.hashes.adapter_sha256 == files[0].sha256 &&
         record.content.hashes.skill_sha256 == files[1].sha256;
}

// Finds the entry by its paths first and compares content second, so a missing copy is Invalid
// while a copy of other content is a Conflict.
Status verify_copy_of(const records::FilePlan& plan, const fs::path& source_dir, const fs::path& target_dir,
                      const records::PublicationFile& file) {
  const fs::path src = source_dir / file.name;
  const fs::path dst = target_dir / file.name;
  for (const auto& entry : plan.entries) {
    // Entries that aren't copies are passed over, as are copies between other paths.
    const auto* copy = std::get_if<records::CopyOp>(&entry.operation);
    if (!copy || !paths::path_components_equal(fs::path(copy->src), src) ||
        !paths::path_components_equal(fs::path(copy->dst), dst)) {
      continue;
    }
    const auto& recorded = entry.source;
    // The first entry with the right paths decides. An entry without a recorded source fails too,
    // since there is nothing to compare the file with.
    if (!recorded || recorded->kind != "file" || recorded->size != file.size || recorded->sha256 != file.sha256) {
      return fail(AppError::conflict(std::string(kPlanHashesDiffer)));
    }
    return {};
  }
  return fail(AppError::invalid(std::string(kPlanPathsDiffer)));
}

// The database lock ends with this function, so the caller can lock again for each id it gets
// back.
Result<std::vector<std::string>> committed_deployments(const transaction::TransactionContext& ctx, std::string_view slug,
                                                       const fs::path& install_path) {
  auto locked = ctx.db.lock();
  return locked->query_all(kCommittedDeploymentsSql, {slug, install_path.string()},
                           [](const db::Row& row) { return row.get<std::string>(0); });
}

// Steps 4 to 12 for the deployment whose record matched.
Result<std::string> prove_deployment(const transaction::TransactionContext& ctx, std::string_view deployment_id,
                                     std::string_view slug, const fs::path& install_path,
                                     const records::PublicationFiles& files) {
  // The draft folder isn't known yet, so it is derived from the plan's first copy and then
  // confirmed against the draft row and the expected location.
  auto plan = transaction::load_plan_json(ctx, deployment_id);
  if (!plan) return fail(std::move(plan.error()));
  // The pointer stays null for an empty plan as well as for a first entry that isn't a copy.
  const records::CopyOp* first = plan->entries.empty() ? nullptr : std::get_if<records::CopyOp>(&plan->entries[0].operation);
  // A bare file name such as "adapter.json" has no parent and so names no draft folder.
  if (!first || !fs::path(first->src).has_parent_path()) return fail(AppError::invalid(std::string(kNoDraftSource)));
  const fs::path candidate = fs::path(first->src).parent_path();

  // The lambda limits the database lock to this one query.
  Result<DraftRow> draft = [&] {
    auto locked = ctx.db.lock();
    return query_draft_row(locked.conn(), slug, candidate.string());
  }();
  if (!draft) {
    // Only a missing row means missing provenance; other database errors pass through unchanged,
    // so a failed query isn't mistaken for an unknown draft.
    if (draft.error().kind() == ErrorKind::Db && draft.error().text() == db::kNoRowsText) {
      return fail(AppError::invalid(std::string(kProvenanceMissing)));
    }
    return fail(std::move(draft.error()));
  }
  // Must come before the id is used as a folder name in the paths below.
  if (!adapter_packages::validate_draft_id(draft->id)) return fail(AppError::invalid(std::string(kBadProvenanceId)));
  // For draft id D and slug "demo" this is plugin-drafts/D/demo under the staging folder. The
  // registered path alone isn't enough: it must also be the place that belongs to this draft id.
  const fs::path draft_dir = ctx.paths.staging_dir() / "plugin-drafts" / draft->id / std::string(slug);
  if (!paths::path_components_equal(candidate, draft_dir)) return fail(AppError::invalid(std::string(kDraftPathDiffers)));
  // First link: the deployment copied these files from the draft folder to the install folder.
  if (auto ok = verify_reviewed_copy_plan(*plan, deployment_id, draft_dir, install_path, files); !ok) {
    return fail(std::move(ok.error()));
  }

  // Second link: the transaction that wrote the draft copied the same files from its scratch
  // folder into the draft folder. Unlike the draft folder, the scratch folder has no slug level.
  auto write_plan = transaction::load_plan_json(ctx, draft->write_transaction_id);
  if (!write_plan) return fail(std::move(write_plan.error()));
  const fs::path scratch = ctx.paths.staging_dir() / "plugin-scratch" / draft->id;
  if (auto ok = verify_reviewed_copy_plan(*write_plan, draft->write_transaction_id, scratch, draft_dir, files); !ok) {
    return fail(std::move(ok.error()));
  }
  return std::string(deployment_id);
}

}  // namespace

Result<std::optional<std::unique_lock<std::mutex>>> lock_committed_draft_source(const transaction::TransactionContext& ctx,
                                                                                const records::PublicationSource& source) {
  const auto* draft = std::get_if<records::DraftSource>(&source);
  // An empty optional is a success here: an installed source needs no lock from this function.
  if (!draft) return std::optional<std::unique_lock<std::mutex>>{};
  // Taken before the database lock. Keep this order; taking the two the other way round elsewhere
  // could deadlock.
  auto files_lock = storage_location::lock_global_state();
  {
    auto locked = ctx.db.lock();
    if (auto ok = adapter_packages::ensure_draft_available(locked.conn(), draft->draft_id); !ok) {
      return fail(std::move(ok.error()));
    }
    // SELECT EXISTS yields a row even when nothing matches, so an error here is a failed query and
    // false means the transaction isn't committed.
    auto committed = query_flag_row(locked.conn(), kCommittedDraftSql, {draft->draft_id, draft->write_transaction_id});
    if (!committed) return fail(std::move(committed.error()));
    if (!*committed) return fail(AppError::conflict(std::string(kNotCommitted)));
  }
  return std::optional<std::unique_lock<std::mutex>>(std::move(files_lock));
}

Result<std::string> load_plugin_deployment_package(const transaction::TransactionContext& ctx, std::string_view slug,
                                                   const fs::path& install_path, const records::PublicationFiles& files) {
  auto ids = committed_deployments(ctx, slug, install_path);
  if (!ids) return fail(std::move(ids.error()));
  // A record that can't be read ends the search with its error; only a readable record with other
  // content moves on to the next older deployment.
  for (const auto& id : *ids) {
    // The lock is released when the lambda returns, before prove_deployment takes it again for its
    // own query.
    auto text = [&] {
      auto locked = ctx.db.lock();
      return query_text_row(locked.conn(), kDeploymentRecordSql, {id});
    }();
    if (!text) return fail(std::move(text.error()));
    auto record = records::read_deployment_record(*text);
    if (!record) return fail(std::move(record.error()));
    if (!record_holds_files(*record, files)) continue;
    // The newest match is final: if its proof fails, that error is returned and older deployments
    // with the same files aren't tried.
    return prove_deployment(ctx, id, slug, install_path, files);
  }
  return fail(AppError::denied(std::string(kNoMatchingDeployment)));
}

Status verify_reviewed_copy_plan(const records::FilePlan& plan, std::string_view transaction_id, const fs::path& source_dir,
                                 const fs::path& target_dir, const records::PublicationFiles& files) {
  // The entry count is exact, so once both differently named files have found their copies, no
  // room is left for a further operation in the plan.
  if (plan.id != transaction_id || !plan.requires_review || plan.entries.size() != kPackagePlanEntries) {
    return fail(AppError::invalid(std::string(kNotReviewedPlan)));
  }
  // The loop runs over the files rather than the entries, which is why entry order doesn't matter.
  for (const auto& file : files) {
    if (auto ok = verify_copy_of(plan, source_dir, target_dir, file); !ok) return ok;
  }
  return {};
}

AppError missing_provenance_hashes_error() { return AppError::invalid("Draft provenance has no hashes"); }

AppError publication_error_from_text(std::string_view text) { return AppError::conflict(std::string(text)); }

Result<std::string> query_text_row(db::Connection& conn, std::string_view sql, const db::Params& params) {
  return conn.query_one(sql, params, [](const db::Row& row) { return row.get<std::string>(0); });
}

// Looks up by slug and path together, with the path compared as stored text. A column that can't
// be read as text fails the whole row rather than leaving a field empty.
Result<DraftRow> query_draft_row(db::Connection& conn, std::string_view slug, std::string_view path) {
  return conn.query_one("SELECT id,write_transaction_id FROM plugin_drafts WHERE slug=?1 AND path=?2", {slug, path},
                        [](const db::Row& row) -> Result<DraftRow> {
                          auto id = row.get<std::string>(0);
                          if (!id) return fail(std::move(id.error()));
                          auto write = row.get<std::string>(1);
                          if (!write) return fail(std::move(write.error()));
                          return DraftRow{std::move(*id), std::move(*write)};
                        });
}

// Columns are read by position, so the SELECT list and the indexes 0 to 4 have to change together.
Result<PluginRow> query_plugin_row(db::Connection& conn, std::string_view slug) {
  return conn.query_one("SELECT source,validated,install_path,adapter_json,version FROM plugins WHERE slug=?1", {slug},
                        [](const db::Row& row) -> Result<PluginRow> {
                          PluginRow out;
                          auto source = row.get<std::string>(0);
                          if (!source) return fail(std::move(source.error()));
                          auto validated = row.get<bool>(1);
                          if (!validated) return fail(std::move(validated.error()));
                          auto install_path = row.get<std::string>(2);
                          if (!install_path) return fail(std::move(install_path.error()));
                          auto adapter_json = row.get<std::string>(3);
                          if (!adapter_json) return fail(std::move(adapter_json.error()));
                          auto version = row.get<std::string>(4);
                          if (!version) return fail(std::move(version.error()));
                          return PluginRow{std::move(*source), *validated, std::move(*install_path),
                                           std::move(*adapter_json), std::move(*version)};
                        });
}

// Reads the first column as a bool. Use it with statements that yield a row either way, such as
// SELECT EXISTS; otherwise "no" would arrive as the no-rows error.
Result<bool> query_flag_row(db::Connection& conn, std::string_view sql, const db::Params& params) {
  return conn.query_one(sql, params, [](const db::Row& row) { return row.get<bool>(0); });
}

}  // namespace vlm::plugin_publish
