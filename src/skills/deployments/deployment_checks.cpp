/*
 * Decides who may hold a skill name and proves stored deployments by checking several sources
 * against each other. load_deployment_record fetches the record and the plan and hands both to
 * verify_skill_deployment, which splits on the action: an uninstall is proved through its trash
 * entry, an install through its scratch path, and an earlier install they name goes to
 * verify_previous. skill_transaction_committed runs that whole chain over candidate rows until one
 * owns the text asked for. Each query takes the database lock in a scope of its own, so it is free
 * again before a helper that locks for itself is called.
 */
#include "skills/deployments/deployment_checks.hpp"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/paths/paths.hpp"
#include "core/util/digest.hpp"
#include "files/transaction/plan.hpp"
#include "files/trash/move.hpp"
#include "games/adapters/validate.hpp"
#include "model/system_skills/system_skills.hpp"
#include "records/trash_item.hpp"
#include "skills/deployments/skill_paths.hpp"

namespace vlm::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExternalSource = "external";
constexpr std::string_view kSystemName = "不能接管系统 Skill 名称";
constexpr std::string_view kPluginName = "名称属于游戏插件或其待处理部署";
constexpr std::string_view kForeignRow = "Skill 来源/位置不属于独立 Skill，拒绝接管";
constexpr std::string_view kBadRecordHash = "Skill 记录大小或 SHA-256 无效";
constexpr std::string_view kNotOneTrashItem = "Skill 卸载必须绑定单个标准回收站项目";
constexpr std::string_view kBadTrashId = "Skill 回收站 ID 无效";
constexpr std::string_view kTrashMismatch = "Skill 回收站项目不匹配原文件/目标/大小";
constexpr std::string_view kManifestMismatch = "Skill 标准回收站 manifest 与持久记录不一致";
constexpr std::string_view kNoTrashBinding = "Skill 卸载缺少标准回收站凭据";
constexpr std::string_view kTrashBindingChanged = "Skill 回收站凭据或 manifest SHA-256 已改变";
constexpr std::string_view kNotReviewedSingleFile = "Skill 部署必须是要求审查的单文件事务";
constexpr std::string_view kWrongPlace = "Skill 部署记录位置不匹配";
constexpr std::string_view kSourceMismatch = "Skill 原文不匹配批准计划的源指纹";
constexpr std::string_view kBadUninstall = "Skill 卸载不是到标准回收站的无覆盖移动";
constexpr std::string_view kInstallWithTrash = "Skill 安装不能携带卸载回收站凭据";
constexpr std::string_view kBadInstall = "Skill 安装不是指定 scratch 到固定位置的复制";
constexpr std::string_view kBeforeMismatch = "Skill 覆盖前快照不匹配";
constexpr std::string_view kUnownedOverwrite = "禁止覆盖无归属 Skill 文件";
constexpr std::string_view kPreviousMismatch = "Skill 旧版本来源记录不匹配";
constexpr std::size_t kTrashIdDigits = 32;

// The length is tested first, so exactly 32 characters follow the prefix. They become part of a
// folder name under the trash folder, and since only 0-9 and a-f pass, they can bring in neither a
// separator nor "..".
bool is_trash_id(std::string_view id) {
  if (id.size() != trash::kItemIdPrefix.size() + kTrashIdDigits || !id.starts_with(trash::kItemIdPrefix)) return false;
  return std::ranges::all_of(id.substr(trash::kItemIdPrefix.size()),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool same_path(std::string_view a, const fs::path& b) { return paths::path_components_equal(fs::path(a), b); }

// A content equals a fingerprint of the file that holds exactly its text.
bool content_matches(const Content& content, const std::optional<records::Fingerprint>& fingerprint) {
  // An absent fingerprint matches nothing, so this also refuses a plan entry that lacks the
  // snapshot. Only the recorded digest is compared here, not one computed from the text; callers
  // therefore run check_skill_record_hash on the content first.
  return fingerprint && fingerprint->kind == "file" && fingerprint->size == content.markdown.size() &&
         fingerprint->sha256 == content.sha256;
}

// Reads by column number, so the order here and in the SELECT of bind_skill_trash must change
// together: four texts at 0 to 3, then size, is_dir, game_id, label, reason and created_at at 4 to
// 9.
Result<records::TrashItem> read_trash_row(const db::Row& row) {
  records::TrashItem item;
  std::string* texts[] = {&item.id, &item.original_path, &item.trash_path, &item.transaction_id};
  for (int i = 0; i < 4; ++i) {
    auto text = row.get<std::string>(i);
    if (!text) return fail(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  auto size = row.get<std::int64_t>(4);
  auto is_dir = row.get<bool>(5);
  auto game_id = row.get<std::optional<std::string>>(6);
  auto label = row.get<std::string>(7);
  auto reason = row.get<std::string>(8);
  auto created_at = row.get<std::string>(9);
  if (!size) return fail(std::move(size.error()));
  if (!is_dir) return fail(std::move(is_dir.error()));
  if (!game_id) return fail(std::move(game_id.error()));
  if (!label) return fail(std::move(label.error()));
  if (!reason) return fail(std::move(reason.error()));
  if (!created_at) return fail(std::move(created_at.error()));
  // Has to come before the cast: a stored -1 would otherwise turn into 18446744073709551615 bytes.
  if (*size < 0) return fail(AppError::db("trash_items.size is negative"));
  item.size = static_cast<std::uint64_t>(*size);
  item.is_dir = *is_dir;
  item.game_id = std::move(*game_id);
  item.label = std::move(*label);
  item.reason = std::move(*reason);
  item.created_at = std::move(*created_at);
  return item;
}

// The earlier install that `previous` names must hold the same text.
Status verify_previous(const transaction::TransactionContext& ctx, const SkillDeploymentRow& row,
                       const DeploymentRecord& record) {
  // Relies on `previous` being set; verify_skill_deployment tests that on both of its ways here.
  const Previous& previous = *record.previous;
  if (auto ok = check_skill_record_hash(previous.content, row.name); !ok) return fail(std::move(ok.error()));
  // The name is part of the lookup, so a record cannot cite the deployment of another skill as its
  // earlier version.
  auto text = [&] {
    auto guard = ctx.db.lock();
    return guard->query_scalar<std::string>("SELECT record_json FROM skills_deployments WHERE transaction_id=?1 AND name=?2",
                                            {previous.deployment_id, row.name});
  }();
  if (!text) return fail(std::move(text.error()));
  auto earlier = read_skill_deployment_record(*text);
  if (!earlier) return fail(std::move(earlier.error()));
  // The action is tested as well as the digest, because the record of an uninstall carries content
  // too and would match by digest alone.
  const bool same_install = earlier->action == DeploymentAction::Install &&
                            earlier->content.sha256 == previous.content.sha256;
  // An uninstall takes away what the earlier install wrote, so its own text must be that same
  // text. An install may differ: replacing text A by text B has B as its content and A as
  // `previous`.
  const bool uninstall_matches = record.action != DeploymentAction::Uninstall ||
                                 record.content.sha256 == previous.content.sha256;
  if (!same_install || !uninstall_matches) return fail(AppError::invalid(std::string(kPreviousMismatch)));
  return {};
}

}  // namespace

Result<std::optional<SkillRecord>> check_skill_name_free(const transaction::TransactionContext& ctx, std::string_view name) {
  if (auto ok = adapters::validate_adapter_slug(name); !ok) return fail(std::move(ok.error()));
  if (agent::match_system_skill_name(name) != nullptr) return fail(AppError::conflict(std::string(kSystemName)));
  // The first statement finds an installed package, the second a deployment of one that is still
  // under way or in force. A deployment whose transaction is 'rolled_back' or 'failed' no longer
  // holds the name; any other status does.
  for (const auto* sql : {"SELECT EXISTS(SELECT 1 FROM plugins WHERE slug=?1)",
                          "SELECT EXISTS(SELECT 1 FROM active_plugin_deployments p JOIN file_transactions f ON "
                          "f.id=p.transaction_id WHERE p.slug=?1 AND f.status NOT IN ('rolled_back','failed'))"}) {
    auto taken = [&] {
      auto guard = ctx.db.lock();
      return guard->query_scalar<bool>(sql, {std::string(name)});
    }();
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) return fail(AppError::conflict(std::string(kPluginName)));
  }
  auto record = get_skill_record(ctx.db, name);
  if (!record) return fail(std::move(record.error()));
  // The location is compared as exact text, not by path components. A change in how skill_md_place
  // spells the path would make existing rows count as foreign and be refused.
  if (*record && ((*record)->source != kExternalSource || (*record)->location != skill_md_place(ctx.paths, name).string())) {
    return fail(AppError::conflict(std::string(kForeignRow)));
  }
  return record;
}

// The digest is computed anew from the text, and only a text that matches is parsed. Front matter
// that does not parse under `name` is an error as well, so callers that drop the result still get
// both checks.
Result<adapters::SkillFrontMatter> check_skill_record_hash(const Content& content, std::string_view name) {
  if (util::hex_encode(util::sha256(content.markdown)) != content.sha256) {
    return fail(AppError::invalid(std::string(kBadRecordHash)));
  }
  return adapters::parse_skill_markdown(content.markdown, name);
}

Result<std::vector<SkillDeploymentRow>> list_skill_deployments(const db::ManagerDb& db) {
  auto guard = db.lock();
  // The LEFT JOIN keeps a deployment whose transaction row is gone, and coalesce gives it a status
  // that can be read as text. skill_transaction_committed depends on the descending order to meet
  // the latest deployment first.
  return guard->query_all(
      "SELECT d.transaction_id,d.name,d.install_path,d.desired_enabled,coalesce(f.status,'missing') FROM "
      "skills_deployments d LEFT JOIN file_transactions f ON f.id=d.transaction_id ORDER BY d.rowid DESC",
      {}, [](const db::Row& row) -> Result<SkillDeploymentRow> {
        SkillDeploymentRow out;
        std::string* texts[] = {&out.transaction_id, &out.name, &out.install_path};
        for (int i = 0; i < 3; ++i) {
          auto text = row.get<std::string>(i);
          if (!text) return fail(std::move(text.error()));
          *texts[i] = std::move(*text);
        }
        auto desired = row.get<bool>(3);
        if (!desired) return fail(std::move(desired.error()));
        auto status = row.get<std::string>(4);
        if (!status) return fail(std::move(status.error()));
        out.desired_enabled = *desired;
        out.status = std::move(*status);
        return out;
      });
}

Result<BoundTrash> bind_skill_trash(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                    const fs::path& original_path, std::uint64_t size) {
  auto rows = [&] {
    auto guard = ctx.db.lock();
    // Two rows are enough to tell one entry from several; none and two are both refused below.
    return guard->query_all(
        "SELECT id,original_path,trash_path,transaction_id,size,is_dir,game_id,label,reason,created_at FROM "
        "trash_items WHERE transaction_id=?1 LIMIT 2",
        {std::string(transaction_id)}, read_trash_row);
  }();
  if (!rows) return fail(std::move(rows.error()));
  if (rows->size() != 1) return fail(AppError::invalid(std::string(kNotOneTrashItem)));
  const records::TrashItem& row = rows->front();
  // The id comes from the database and is about to become a path component, so its form is settled
  // before the folder is built from it.
  if (!is_trash_id(row.id)) return fail(AppError::invalid(std::string(kBadTrashId)));
  const fs::path folder = ctx.paths.trash_dir() / row.id;
  const fs::path payload = folder / std::string(trash::kPayloadName);
  if (auto ok = check_skill_path(ctx.paths, payload); !ok) return fail(std::move(ok.error()));
  // The paths are worked out from the id and the caller's arguments, and the row has to agree with
  // them. A null game_id and an empty one count alike: the entry belongs to no game.
  if (!same_path(row.original_path, original_path) || !same_path(row.trash_path, payload) || row.size != size ||
      row.is_dir || row.game_id.value_or("") != "") {
    return fail(AppError::conflict(std::string(kTrashMismatch)));
  }
  // The manifest is read once, and this same text is both parsed for the comparison and hashed for
  // the binding. Reading it a second time for the digest could bind bytes that were never
  // compared.
  auto manifest = check_import_file_plain(ctx.paths, folder / std::string(trash::kManifestName), true);
  if (!manifest) return fail(std::move(manifest.error()));
  auto item = records::read_trash_item(*manifest);
  if (!item) return fail(std::move(item.error()));
  // Both sides pass through the same conversion, so the manifest's spacing or key order does not
  // matter here; the digest in the binding is what holds its exact bytes.
  if (json::to_value(*item) != json::to_value(row)) return fail(AppError::conflict(std::string(kManifestMismatch)));
  return BoundTrash{TrashBinding{row.id, util::hex_encode(util::sha256(*manifest))}, payload};
}

// Builds the binding again from the present row and manifest and compares it with the recorded
// one. A manifest rewritten with equal values but other bytes still agrees with its row, yet its
// digest differs and the binding is refused.
Result<fs::path> verify_skill_trash_binding(const transaction::TransactionContext& ctx, const SkillDeploymentRow& row,
                                            const DeploymentRecord& record) {
  if (!record.trash) return fail(AppError::invalid(std::string(kNoTrashBinding)));
  auto bound = bind_skill_trash(ctx, row.transaction_id, fs::path(row.install_path), record.content.markdown.size());
  if (!bound) return fail(std::move(bound.error()));
  if (bound->binding != *record.trash) return fail(AppError::conflict(std::string(kTrashBindingChanged)));
  return std::move(bound->payload);
}

Status verify_skill_deployment(const transaction::TransactionContext& ctx, const SkillDeploymentRow& row,
                               const DeploymentRecord& record, const records::FilePlan& plan) {
  // The plan must be the one of this very transaction. The count of one also makes the later
  // access to the front entry valid.
  if (record.schema_version != kSkillDeploymentVersion || plan.id != row.transaction_id || !plan.requires_review ||
      plan.entries.size() != 1) {
    return fail(AppError::invalid(std::string(kNotReviewedSingleFile)));
  }
  if (auto ok = check_skill_record_hash(record.content, row.name); !ok) return fail(std::move(ok.error()));
  // The place is derived from the name again, and the stored install_path is only compared with
  // it. After this check the uninstall branch can pass install_path on as the original path.
  auto document = skill_md_path(ctx.paths, row.name);
  if (!document) return fail(std::move(document.error()));
  if (!same_path(row.install_path, *document)) return fail(AppError::denied(std::string(kWrongPlace)));
  const records::PlannedEntry& entry = plan.entries.front();
  // Holds for both actions: the source is the scratch copy of an install or the installed document
  // of an uninstall, and either must be the recorded text.
  if (!content_matches(record.content, entry.source)) return fail(AppError::conflict(std::string(kSourceMismatch)));

  if (record.action == DeploymentAction::Uninstall) {
    auto payload = verify_skill_trash_binding(ctx, row, record);
    if (!payload) return fail(std::move(payload.error()));
    const auto* move = std::get_if<records::MoveOp>(&entry.operation);
    // The null test stands first because the later terms dereference the pointer. A `before`
    // snapshot would mean that something is overwritten at the trash payload, and without
    // `previous` nothing shows which install is being removed.
    if (move == nullptr || !same_path(move->src, *document) || !same_path(move->dst, *payload) || entry.before ||
        !record.previous) {
      return fail(AppError::invalid(std::string(kBadUninstall)));
    }
    return verify_previous(ctx, row, record);
  }

  if (record.trash) return fail(AppError::invalid(std::string(kInstallWithTrash)));
  // Built from the recorded operation id and the name, so a malformed id fails here before the
  // plan's copy source is compared with the path.
  auto scratch = skill_scratch_path(ctx.paths, record.operation_id, row.name);
  if (!scratch) return fail(std::move(scratch.error()));
  const auto* copy = std::get_if<records::CopyOp>(&entry.operation);
  if (copy == nullptr || !same_path(copy->src, *scratch) || !same_path(copy->dst, *document)) {
    return fail(AppError::invalid(std::string(kBadInstall)));
  }
  // No `previous` and no `before` is a first install and passes. No `previous` but a `before`
  // means that a file nobody recorded would be overwritten, which is refused. With a `previous`,
  // the overwritten file must be exactly that version's text.
  if (!record.previous) {
    if (entry.before) return fail(AppError::invalid(std::string(kUnownedOverwrite)));
    return {};
  }
  // Must precede content_matches, which trusts the recorded digest; verify_previous checks it
  // again, but only after that comparison.
  if (auto ok = check_skill_record_hash(record.previous->content, row.name); !ok) return fail(std::move(ok.error()));
  if (!content_matches(record.previous->content, entry.before)) {
    return fail(AppError::conflict(std::string(kBeforeMismatch)));
  }
  return verify_previous(ctx, row, record);
}

// A record is handed out only when its text parses, its plan loads and the two agree; every other
// outcome is an error. The name and install path come from the caller's row and are checked
// against both.
Result<DeploymentRecord> load_deployment_record(const transaction::TransactionContext& ctx, const SkillDeploymentRow& row) {
  auto text = [&] {
    auto guard = ctx.db.lock();
    return guard->query_scalar<std::string>("SELECT record_json FROM skills_deployments WHERE transaction_id=?1",
                                            {row.transaction_id});
  }();
  if (!text) return fail(std::move(text.error()));
  auto record = read_skill_deployment_record(*text);
  if (!record) return fail(std::move(record.error()));
  // Every kind of transaction is looked at: the record says what it must be.
  auto plan = transaction::load_plan_json(ctx.with_desktop(true), row.transaction_id);
  if (!plan) return fail(std::move(plan.error()));
  if (auto ok = verify_skill_deployment(ctx, row, *record, *plan); !ok) return fail(std::move(ok.error()));
  return record;
}

Result<std::optional<std::string>> skill_transaction_committed(const transaction::TransactionContext& ctx,
                                                               std::string_view name, std::string_view sha256) {
  auto rows = list_skill_deployments(ctx.db);
  if (!rows) return fail(std::move(rows.error()));
  for (const auto& row : *rows) {
    // The cheap tests come first, because loading a record reads its plan and looks at the disk.
    if (row.name != name || row.status != transaction::kCommitted) continue;
    auto record = load_deployment_record(ctx, row);
    if (!record) continue;  // an unverifiable row owns nothing
    // An uninstall or another text does not end the search. After installs of A and then B, asking
    // for A still gives the first transaction, so the result says which install wrote the text,
    // not that the text is in place now.
    if (record->action == DeploymentAction::Install && record->content.sha256 == sha256) return row.transaction_id;
  }
  // An empty optional inside a successful result: finding no owner is an answer, not an error.
  return std::optional<std::string>{};
}

}  // namespace vlm::skills
