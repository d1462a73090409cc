/*
 * Creates adapter package drafts and reads their rows back. The two texts of a new draft go first
 * into a scratch folder under staging, then a file plan is made that copies them into the draft
 * folder, and a plugin_drafts row ties the draft to that plan by the plan's id. No status is
 * stored in the row: both queries join file_transactions on that id, so the state of a draft
 * follows its transaction. Where several locks are needed they are taken in the order workflow,
 * file transaction, database.
 */
#include "games/adapter_packages/drafts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "files/transaction/plan.hpp"
#include "games/adapter_packages/draft_validation.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapters/package.hpp"
#include "games/adapters/validate.hpp"
#include "records/deployment.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "games/adapter_packages/workflow_lock.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;
using Clock = util::Clock;

constexpr std::string_view kBadDraftId = "草稿 ID 格式无效";
constexpr std::string_view kDraftExists = "草稿目标已存在";
constexpr std::string_view kNoScratchParent = "scratch 没有父目录";
constexpr std::string_view kRowPathMismatch = "草稿记录路径与 ID 不一致";
constexpr std::string_view kWriteSummary = "写入声明式插件草稿 ";

// The finish time is taken from a committed transaction alone, so a draft whose write is still
// open reads back with no updated_at. The left join keeps a draft that has no matching transaction
// row. The order of the columns must match the indexes in read_plugin_draft_row, and the trailing
// space lets each caller append its own WHERE.
constexpr std::string_view kDraftColumns =
    "SELECT d.id,d.slug,d.path,d.write_transaction_id,d.created_at,"
    "CASE WHEN f.status='committed' THEN f.finished_at END "
    "FROM plugin_drafts d LEFT JOIN file_transactions f ON f.id=d.write_transaction_id ";

// Reads the six columns of kDraftColumns by position: 0 to 4 must be strings, while 5 may be null.
// The first column that cannot be read ends the mapping with its error.
Result<DraftInfo> read_plugin_draft_row(const db::Row& row) {
  DraftInfo info;
  // The pairs hold pointers into `info`, so each value is moved straight into its field.
  for (auto [index, out] : {std::pair{0, &info.id}, std::pair{1, &info.slug}, std::pair{2, &info.path},
                            std::pair{3, &info.write_transaction_id}, std::pair{4, &info.created_at}}) {
    auto value = row.get<std::string>(index);
    if (!value) return fail(std::move(value.error()));
    *out = std::move(*value);
  }
  auto finished = row.get<std::optional<std::string>>(5);
  if (!finished) return fail(std::move(finished.error()));
  info.updated_at = std::move(*finished);
  return info;
}

// The later of `so_far` and the modification time of each named regular file; a file that cannot
// be resolved or read does not count.
std::optional<Clock::time_point> latest_file_modification_time(const storage_location::ManagedRoots& roots,
                                                               const fs::path& dir,
                                                               std::initializer_list<std::string_view> names,
                                                               std::optional<Clock::time_point> so_far) {
  for (std::string_view name : names) {
    const fs::path path = dir / name;
    // lstat leaves just the last component unfollowed, so resolving first is what keeps a linked
    // folder higher up from being looked through.
    if (!resolve_package_path(roots, path)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const Clock::time_point modified{std::chrono::duration_cast<Clock::duration>(since_epoch)};
    // With `so_far` at 10:00 and files changed at 09:58 and 10:03, the first file leaves the value
    // alone and the second raises it to 10:03. An empty `so_far` takes the first readable file.
    if (!so_far || modified > *so_far) so_far = modified;
  }
  return so_far;
}

// O_EXCL makes the call fail on an existing entry, a link included, instead of writing over it.
// The data is flushed before the close, and the close is checked too because some file systems
// report a write error there.
Status write_new_file(const fs::path& path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(AppError::io_from_errno(errno, "create " + paths::display_path(path)));
  if (auto ok = platform::write_all(fd.get(), text); !ok) return ok;
  if (::fsync(fd.get()) != 0) return fail(AppError::io_from_errno(errno, "flush " + paths::display_path(path)));
  return platform::close_checked(fd, path);
}

// The scratch folder and its two files, made while no file transaction can run.
Status write_scratch_files(const storage_location::ManagedRoots& roots, const fs::path& scratch,
                           std::string_view adapter_json, std::string_view skill_markdown) {
  // Held until the function returns, so it covers the path checks as well as both writes.
  auto lock = storage_location::lock_global_state();
  const fs::path parent = scratch.parent_path();
  if (auto ok = resolve_package_path(roots, parent); !ok) return fail(std::move(ok.error()));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(AppError::io_from_errno(ec.value(), "create " + paths::display_path(parent)));
  // The first check stops at the first missing component, so it says nothing about folders that
  // did not exist yet. Now that the whole parent exists, each component can be examined before
  // anything is put below it.
  if (auto ok = resolve_package_path(roots, parent); !ok) return fail(std::move(ok.error()));
  // Unlike create_directories, mkdir fails when the folder is already there, so the two files go
  // into a folder that this call made.
  if (::mkdir(scratch.c_str(), 0755) != 0) {
    return fail(AppError::io_from_errno(errno, "create " + paths::display_path(scratch)));
  }
  for (auto [name, text] :
       {std::pair{adapters::kAdapterFileName, adapter_json}, std::pair{adapters::kSkillFileName, skill_markdown}}) {
    const fs::path file = scratch / name;
    if (auto ok = resolve_package_path(roots, file); !ok) return fail(std::move(ok.error()));
    if (auto ok = write_new_file(file, text); !ok) return ok;
  }
  return {};
}

}  // namespace

Status validate_draft_id(std::string_view id) {
  // The prefix takes 6 of the 38 bytes, which leaves 32 digits. The length test has to come first,
  // since substr throws when the id is shorter than the prefix.
  const bool well_formed = id.size() == kDraftIdBytes && id.starts_with(kDraftIdPrefix) &&
                           std::ranges::all_of(id.substr(kDraftIdPrefix.size()),
                                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!well_formed) return fail(AppError::invalid(std::string(kBadDraftId)));
  return {};
}

// The id is validated before it becomes a folder name: its fixed alphabet has no room for a
// separator or for "..".
Result<fs::path> draft_dir_for(const storage_location::ManagedRoots& roots, std::string_view id, std::string_view slug) {
  if (auto ok = validate_draft_id(id); !ok) return fail(std::move(ok.error()));
  if (auto ok = adapters::validate_adapter_slug(slug); !ok) return fail(std::move(ok.error()));
  return resolve_package_path(roots, roots.staging_dir() / "plugin-drafts" / std::string(id) / std::string(slug));
}

// The form of `name` is left to the caller. create_plugin_draft passes the new draft id, so a
// scratch folder carries the id of its draft.
Result<fs::path> draft_scratch_dir_for(const storage_location::ManagedRoots& roots, std::string_view name) {
  return resolve_package_path(roots, roots.staging_dir() / "plugin-scratch" / std::string(name));
}

Result<DraftInfo> load_plugin_draft(const transaction::TransactionContext& ctx, std::string_view id) {
  auto locked = ctx.db.lock();
  auto row = locked->query_optional(std::string(kDraftColumns) + "WHERE d.id=?1", {id}, read_plugin_draft_row);
  // The outer result reports a failed query and the inner optional an absent row, which is why the
  // value is unwrapped twice.
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::not_found("插件草稿: " + std::string(id)));
  return std::move(**row);
}

// Seeding the search with the transaction's finish time means older file times cannot move the
// value back. When there is neither a finish time nor a readable file, updated_at ends up null.
void refresh_draft_updated_at(const transaction::TransactionContext& ctx, DraftInfo& draft) {
  std::optional<Clock::time_point> start;
  if (draft.updated_at) start = util::parse_timestamp(*draft.updated_at);
  const auto latest = latest_file_modification_time(ctx.paths, fs::path(draft.path),
                                                    {adapters::kAdapterFileName, adapters::kSkillFileName}, start);
  draft.updated_at = latest ? std::optional<std::string>(util::format_timestamp(*latest)) : std::nullopt;
}

Result<DraftWriteResult> create_plugin_draft(const transaction::TransactionContext& ctx, std::string_view slug,
                                             std::string_view adapter_json, std::string_view skill_markdown) {
  auto workflow = plugin_workflow_lock();
  if (auto ok = check_slug_ownership(ctx.db, slug); !ok) return fail(std::move(ok.error()));
  // The generated id has to meet the form in validate_draft_id, because draft_dir_for applies that
  // check to it.
  const std::string id = util::new_compact_prefixed_id("draft");
  auto draft_dir = draft_dir_for(ctx.paths, id, slug);
  if (!draft_dir) return fail(std::move(draft_dir.error()));
  struct stat st {};
  // lstat also succeeds on a dangling link, so a link at the target counts as existing.
  if (::lstat(draft_dir->c_str(), &st) == 0) return fail(AppError::conflict(std::string(kDraftExists)));
  auto scratch = draft_scratch_dir_for(ctx.paths, id);
  if (!scratch) return fail(std::move(scratch.error()));
  if (!scratch->has_parent_path()) return fail(AppError::invalid(std::string(kNoScratchParent)));
  // The scratch files are written before the planning because the plan's copies name them as
  // sources.
  if (auto ok = write_scratch_files(ctx.paths, *scratch, adapter_json, skill_markdown); !ok) return fail(ok.error());

  std::vector<records::FileOp> operations;
  for (std::string_view name : {adapters::kAdapterFileName, adapters::kSkillFileName}) {
    // The adapter file, for one, goes from plugin-scratch/<id>/ to plugin-drafts/<id>/<slug>/,
    // both below staging, under the same file name.
    operations.emplace_back(records::CopyOp{(*scratch / name).string(), (*draft_dir / name).string()});
  }
  auto planned = transaction::create_generic_file_plan(ctx, std::move(operations),
                                                       std::string(kWriteSummary) + std::string(slug));
  if (!planned) return fail(std::move(planned.error()));
  auto plan = transaction::set_plan_review_requirement(ctx, planned->id);
  if (!plan) return fail(std::move(plan.error()));

  // The expected content is built from the caller's texts and not read back from the scratch
  // folder, so the plan is checked against what was asked for.
  const records::Content content = records::package_content(std::string(adapter_json), std::string(skill_markdown));
  if (auto ok = check_plan_source_snapshot(*plan, plan->id, *scratch, *draft_dir, content, true); !ok) {
    return fail(std::move(ok.error()));
  }
  // The plan's id becomes write_transaction_id, the key that kDraftColumns joins on. updated_at
  // stays null because the plan has not been applied. The insert follows all the checks, so a
  // refused plan leaves no draft row.
  DraftInfo info{id, std::string(slug), draft_dir->string(), plan->id, util::now_timestamp(), std::nullopt};
  {
    auto locked = ctx.db.lock();
    auto inserted = locked->execute(
        "INSERT INTO plugin_drafts(id,slug,path,write_transaction_id,created_at) VALUES (?1,?2,?3,?4,?5)",
        {info.id, info.slug, info.path, info.write_transaction_id, info.created_at});
    if (!inserted) return fail(std::move(inserted.error()));
  }
  return DraftWriteResult{std::move(info), transaction::strip_plan_verbatim_prefixes(std::move(*plan))};
}

Status mark_agent_plugin_draft(const transaction::TransactionContext& ctx, std::string_view id) {
  auto locked = ctx.db.lock();
  auto inserted = locked->execute("INSERT INTO agent_plugin_drafts(draft_id) VALUES (?1)", {id});
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

Result<std::vector<DraftInfo>> list_committed_plugin_drafts(const transaction::TransactionContext& ctx) {
  auto workflow = plugin_workflow_lock();
  auto files = storage_location::lock_global_state();
  // The lambda limits the database lock to the query, so the loop below resolves paths and reads
  // file times without holding it.
  Result<std::vector<DraftInfo>> rows = [&] {
    auto locked = ctx.db.lock();
    // Drafts with the same created_at are ordered by rowid, higher first, which keeps the order
    // stable.
    return locked->query_all(
        std::string(kDraftColumns) +
            "WHERE f.status='committed' AND d.id NOT IN (SELECT draft_id FROM unavailable_plugin_drafts) "
            "ORDER BY d.created_at DESC, d.rowid DESC",
        {}, read_plugin_draft_row);
  }();
  if (!rows) return fail(std::move(rows.error()));
  for (DraftInfo& draft : *rows) {
    auto expected = draft_dir_for(ctx.paths, draft.id, draft.slug);
    // A single mismatch, or an id or slug that yields no path, fails the whole listing; the row is
    // not just left out. The test precedes the refresh because the refresh looks at files under
    // the stored path.
    if (!expected || !paths::path_components_equal(*expected, fs::path(draft.path))) {
      return fail(AppError::denied(std::string(kRowPathMismatch)));
    }
    refresh_draft_updated_at(ctx, draft);
  }
  return rows;
}

}  // namespace vlm::adapter_packages
