/*
 * Finds what stands in the way of removing a game or changing its adapter. File transactions are
 * walked first and pending approvals second, and each row that matters becomes a GameConflict. A
 * row matters when the database ties it to the game or when the paths in its stored plan meet one
 * of the game's roots. A transaction whose plan cannot be read is reported as unverifiable instead
 * of being dropped. The same collected list serves the yes-or-no check, while the JSON writer
 * turns such a list into text; the statements here only read the database.
 */
#include "mods/game_changes/conflicts.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "games/registry/game_root.hpp"
#include "records/file_plan.hpp"

namespace vlm::game_changes {

namespace {

// Planned and approved rows come back when the game owns them directly, through a snapshot or
// through a trash item. Rows without a game are candidates too, except that a merely planned
// "files" or "local_agent_files" row is left out unless the change is a removal. Interrupted rows
// of any game are added when ?4 is true. IS is used instead of = so that a null game_id compares
// as false and not as null.
constexpr std::string_view kTransactionsSql =
    "SELECT t.id,t.status,t.kind,t.summary,"
    "(t.game_id IS ?1 OR t.id IN (SELECT st.transaction_id FROM snapshot_transactions st JOIN snapshots s "
    "ON s.id=st.snapshot_id WHERE s.game_id=?1) OR t.id IN (SELECT transaction_id FROM trash_items WHERE "
    "game_id=?1 AND transaction_id IS NOT NULL)) AS explicit,t.plan_json,t.error "
    "FROM file_transactions t WHERE (?2 IS NULL OR t.id=?2) AND ("
    "(t.status IN ('planned','approved') AND (explicit OR (t.game_id IS NULL AND "
    "(?3='remove' OR t.status='approved' OR t.kind NOT IN ('files','local_agent_files'))))) "
    "OR (?4 AND t.status IN ('applying','rolling_back','recovery_failed'))) "
    "ORDER BY t.created_at DESC,t.id";

// The carried plan of an approval sits at one of three places of its payload.
constexpr std::string_view kApprovalsSql =
    "WITH a AS (SELECT ap.id,ap.title,ap.detail,ap.conversation_id,ap.tool_call_id,ap.created_at,"
    "CASE WHEN json_valid(ap.payload_json) THEN COALESCE(json_extract(ap.payload_json,'$.originalPlan.id'),"
    "json_extract(ap.payload_json,'$.plan.id'),json_extract(ap.payload_json,'$.id')) END AS plan_id "
    "FROM approvals ap WHERE ap.status='pending' AND (?2 IS NULL OR ap.id=?2)) "
    "SELECT a.id,a.title,a.detail,a.conversation_id,a.tool_call_id,"
    "(c.game_id IS ?1 OR (tc.arguments_json IS NOT NULL AND json_valid(tc.arguments_json) AND "
    "(json_extract(tc.arguments_json,'$.game_id') IS ?1 OR json_extract(tc.arguments_json,'$.gameId') IS ?1 OR "
    "json_extract(tc.arguments_json,'$.request.gameId') IS ?1)) OR (t.id IS NOT NULL AND (t.game_id IS ?1 OR "
    "t.id IN (SELECT st.transaction_id FROM snapshot_transactions st JOIN snapshots s ON s.id=st.snapshot_id "
    "WHERE s.game_id=?1) OR t.id IN (SELECT transaction_id FROM trash_items WHERE game_id=?1 AND transaction_id "
    "IS NOT NULL)))) AS linked,"
    "COALESCE(tc.status='running',0),t.id,t.status,t.summary,t.plan_json "
    "FROM a LEFT JOIN conversations c ON c.id=a.conversation_id LEFT JOIN tool_calls tc ON tc.id=a.tool_call_id "
    "LEFT JOIN file_transactions t ON t.id=a.plan_id ORDER BY a.created_at DESC,a.id";

// Deliberately spans all games, without a game filter. The three statuses have to match
// is_interrupted and the last branch of the transactions query.
constexpr std::string_view kInterruptedSql =
    "SELECT EXISTS(SELECT 1 FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed'))";

// The part of a stored plan needed here: the distinct paths it touches and how many entries fall
// under each operation label.
struct ReadablePlan {
  std::set<std::string> paths;
  std::map<std::string, std::size_t> counts;  // label -> entries
};

// The last return catches whatever type is not named above it, so a new operation type needs its
// own line or it will be labelled as an extraction.
std::string_view op_label(const records::FileOp& op) {
  return std::visit(
      [](const auto& o) -> std::string_view {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, records::CopyOp>) return "复制 (copy)";
        if constexpr (std::is_same_v<T, records::MoveOp>) return "移动 (move)";
        if constexpr (std::is_same_v<T, records::MkdirOp>) return "新建目录 (mkdir)";
        if constexpr (std::is_same_v<T, records::WriteTextOp>) return "写入文本 (write_text)";
        if constexpr (std::is_same_v<T, records::CompressOp>) return "压缩文件夹 (compress)";
        return "解压归档 (extract)";
      },
      op);
}

// The requires test is resolved per operation type: types with a src member contribute both ends,
// so moving a file out of the game's folder counts as much as moving one in. Types without it
// contribute dst alone.
void add_touched(const records::FileOp& op, std::set<std::string>& paths) {
  std::visit(
      [&](const auto& o) {
        if constexpr (requires { o.src; }) paths.insert(o.src);
        paths.insert(o.dst);
      },
      op);
}

// Gives nothing for absent text, text that does not parse and a plan whose own id differs from the
// row's. Callers treat these alike as unreadable, which is not the same as a readable plan that
// touches no path.
std::optional<ReadablePlan> read_plan(const std::optional<std::string>& text, std::string_view id) {
  if (!text) return std::nullopt;
  auto plan = records::read_file_plan(*text);
  if (!plan || plan->id != id) return std::nullopt;
  ReadablePlan readable;
  for (const auto& entry : plan->entries) {
    add_touched(entry.operation, readable.paths);
    ++readable.counts[std::string(op_label(entry.operation))];
  }
  return readable;
}

// Without verbatim prefixes the component-wise prefix test is the whole containment rule here.
bool lies_inside(std::string_view path, std::string_view root) { return games::path_within(root, path); }

// Tests containment both ways. With the root "/games/a", the path "/games/a/mods/x" meets it from
// inside and "/games" meets it from above, since an operation on the parent folder affects the
// game too. Paths and roots that are not absolute are skipped, so an empty game root matches
// nothing.
bool meets_roots(const std::set<std::string>& paths, const std::vector<std::string>& roots) {
  for (const auto& path : paths) {
    if (!path.starts_with('/')) continue;
    for (const auto& root : roots) {
      if (!root.starts_with('/')) continue;
      if (lies_inside(path, root) || lies_inside(root, path)) return true;
    }
  }
  return false;
}

// Joins the stored text and the operation counts, and gives nothing when both are empty. The text
// "disk full" with two copies becomes "disk full；计划操作：复制 (copy) ×2".
std::optional<std::string> detail_text(const std::optional<std::string>& text, const std::optional<ReadablePlan>& plan) {
  std::string items;
  if (plan) {
    for (const auto& [label, count] : plan->counts) {  // std::map orders the labels by their bytes
      if (!items.empty()) items += "、";
      items += label + " ×" + std::to_string(count);
    }
  }
  const bool has_text = text && !text->empty();
  if (!items.empty()) return has_text ? *text + "；计划操作：" + items : "计划操作：" + items;
  if (has_text) return *text;
  return std::nullopt;
}

bool is_interrupted(std::string_view status) {
  return status == "applying" || status == "rolling_back" || status == "recovery_failed";
}

}  // namespace

Result<bool> interrupted_transactions_exist(db::Connection& conn) { return conn.query_scalar<bool>(kInterruptedSql); }

// Returns transactions before approvals, each newest first. A given conflict_id narrows both
// queries, matching a transaction id in the first and an approval id in the second; without one
// the filter is off. A single unreadable row fails the whole call, so a caller never mistakes a
// partial list for a complete one.
Result<std::vector<GameConflict>> collect_game_conflicts(db::Connection& conn, std::string_view game_id,
                                                         std::string_view game_root, GameChange change,
                                                         bool include_interrupted,
                                                         const std::optional<std::string>& conflict_id) {
  // The game's root comes first, then the folders registered as its user roots, so a plan that
  // touches only such a folder still counts.
  std::vector<std::string> roots{std::string(game_root)};
  auto user_roots = conn.query_all("SELECT path FROM game_user_roots WHERE game_id=?1", {game_id},
                                   [](const db::Row& row) { return row.get<std::string>(0); });
  if (!user_roots) return fail(std::move(user_roots.error()));
  roots.insert(roots.end(), user_roots->begin(), user_roots->end());
  // Bound as ?3, where the query compares it with 'remove'; the spelling has to agree with the SQL
  // text.
  const std::string change_text = change == GameChange::Remove ? "remove" : "select_adapter";

  std::vector<GameConflict> conflicts;
  auto rows = conn.prepare(kTransactionsSql);
  if (!rows) return fail(std::move(rows.error()));
  auto walked = rows->for_each({game_id, conflict_id, change_text, include_interrupted}, [&](const db::Row& row) -> Status {
    auto id = row.get<std::string>(0);
    auto status = row.get<std::string>(1);
    auto kind = row.get<std::string>(2);
    auto summary = row.get<std::string>(3);
    auto explicit_row = row.get<bool>(4);
    auto plan_json = row.get<std::optional<std::string>>(5);
    auto error = row.get<std::optional<std::string>>(6);
    // Each value is a result, and nullable columns hold an optional inside it. Only a failed read
    // ends the walk here; a null plan_json or error passes and is handled below.
    if (!id || !status || !kind || !summary || !explicit_row || !plan_json || !error) {
      return fail(AppError::db("file_transactions row unreadable"));
    }
    const bool interrupted = is_interrupted(*status);
    const auto plan = read_plan(*plan_json, *id);
    const std::set<std::string> touched = plan ? plan->paths : std::set<std::string>{};
    // Ownership recorded in the database is enough by itself, even if the plan is unreadable.
    // Otherwise the paths decide, and without a plan the set is empty and meets no root.
    const bool relevant = *explicit_row || meets_roots(touched, roots);
    // Drops a row only when its plan was read and shown to touch none of the roots. Without a
    // readable plan the row stays and ends up as OwnershipUnverifiable.
    if (!*explicit_row && !interrupted && !relevant && plan) return {};
    GameConflict conflict;
    conflict.id = *id;
    conflict.status = *status;
    conflict.kind = interrupted ? "recovery" : "file_plan";
    conflict.title = interrupted ? "待恢复的文件事务" : "文件计划";
    // Tested before relevance, so a transaction awaiting recovery can never be marked as
    // resolvable, not even by the game that owns it.
    if (interrupted) {
      conflict.blocker = ConflictBlocker::AwaitingRecovery;
      conflict.resolution_hint = "请先恢复事务；游戏库不能解除待恢复的事务。";
    } else if (relevant) {
      conflict.can_resolve = true;
      if (*status == "approved") conflict.resolution_hint = "此计划已批准，须明确确认后才能解除。";
    } else {
      conflict.blocker = ConflictBlocker::OwnershipUnverifiable;
      conflict.resolution_hint = "无法读取计划并核对游戏归属，不能安全解除。";
    }
    // An interrupted transaction that is not known to concern this game gets a general sentence,
    // and its own summary, paths and detail stay out of the entry.
    if (interrupted && !relevant) {
      conflict.summary = change == GameChange::Remove ? "其他文件事务的恢复尚未完成，暂时不能移除游戏。"
                                                      : "其他文件事务的恢复尚未完成，暂时不能更改适配包绑定。";
    } else {
      conflict.summary = *summary;
      if (relevant) conflict.paths.assign(touched.begin(), touched.end());
      conflict.detail = detail_text(*error, plan);
      if (!conflict.detail) conflict.detail = "计划类型：" + *kind;
    }
    conflict.plan_id = *id;
    conflicts.push_back(std::move(conflict));
    return {};
  });
  if (!walked) return fail(walked.error());

  auto approvals = conn.prepare(kApprovalsSql);
  if (!approvals) return fail(std::move(approvals.error()));
  walked = approvals->for_each({game_id, conflict_id}, [&](const db::Row& row) -> Status {
    auto id = row.get<std::string>(0);
    auto title = row.get<std::string>(1);
    auto detail = row.get<std::optional<std::string>>(2);
    auto conversation = row.get<std::optional<std::string>>(3);
    auto tool_call = row.get<std::optional<std::string>>(4);
    auto linked = row.get<std::optional<bool>>(5);
    auto running = row.get<bool>(6);
    auto plan_id = row.get<std::optional<std::string>>(7);
    auto plan_status = row.get<std::optional<std::string>>(8);
    auto plan_summary = row.get<std::optional<std::string>>(9);
    auto plan_json = row.get<std::optional<std::string>>(10);
    if (!id || !title || !detail || !conversation || !tool_call || !linked || !running || !plan_id || !plan_status ||
        !plan_summary || !plan_json) {
      return fail(AppError::db("approvals row unreadable"));
    }
    // The id comes from the joined transaction, so an approval that names a plan with no matching
    // row has neither an id nor a plan here.
    const auto plan = *plan_id ? read_plan(*plan_json, **plan_id) : std::nullopt;
    const std::set<std::string> touched = plan ? plan->paths : std::set<std::string>{};
    const bool relevant = linked->value_or(false) || meets_roots(touched, roots);
    // An approval not tied to the game is dropped if it has no transaction or if its plan was
    // readable and lies elsewhere. It stays only when a transaction exists whose plan cannot be
    // checked.
    if (!relevant && (!*plan_id || plan)) return {};
    GameConflict conflict;
    conflict.id = *id;
    conflict.kind = "approval";
    conflict.status = "pending";
    conflict.title = *title;
    // include_interrupted does not reach the approvals query, so an approval whose transaction
    // awaits recovery can appear even when the caller asked to leave interrupted transactions out.
    if (*plan_status && is_interrupted(**plan_status)) {
      conflict.blocker = ConflictBlocker::AwaitingRecovery;
      conflict.resolution_hint = "关联的文件事务尚待恢复，不能在此解除。";
    } else if (relevant) {
      conflict.conversation_id = *conversation;
      conflict.tool_call_id = *tool_call;
      conflict.tool_call_running = *running;
      // Resolving needs the conversation the approval belongs to; without one the entry is listed
      // but cannot be resolved.
      conflict.can_resolve = conversation->has_value();
      conflict.resolution_hint = "解除会拒绝审批，不会执行计划或回滚文件。";
    } else {
      conflict.blocker = ConflictBlocker::OwnershipUnverifiable;
      conflict.resolution_hint = "无法核对关联计划的游戏归属，不能安全解除。";
    }
    // A missing or empty transaction summary falls back to the approval's title, so the entry has
    // something to show.
    conflict.summary = *plan_summary && !(*plan_summary)->empty() ? **plan_summary : *title;
    // No relevance test is needed, because an irrelevant approval gets this far only without a
    // readable plan, and then the set is empty.
    conflict.paths.assign(touched.begin(), touched.end());
    conflict.detail = detail_text(*detail, plan);
    conflict.plan_id = *plan_id;
    conflicts.push_back(std::move(conflict));
    return {};
  });
  if (!walked) return fail(walked.error());
  return conflicts;
}

// Gives false for no conflict and true when at least one is more than unverifiable. If all of them
// are unverifiable it fails with a conflict error, so the caller cannot take the doubt for either
// answer. Interrupted transactions are not collected here; interrupted_transactions_exist asks
// about those.
Result<bool> has_pending_game_conflicts(db::Connection& conn, std::string_view game_id, std::string_view game_root,
                                        GameChange change) {
  auto conflicts = collect_game_conflicts(conn, game_id, game_root, change, false, std::nullopt);
  if (!conflicts) return fail(std::move(conflicts.error()));
  // Has to precede the all_of test, which is true for an empty list and would turn "no conflicts"
  // into an error.
  if (conflicts->empty()) return false;
  const bool all_unverifiable = std::ranges::all_of(
      *conflicts, [](const GameConflict& c) { return c.blocker == ConflictBlocker::OwnershipUnverifiable; });
  if (all_unverifiable) return fail(AppError::conflict(std::string(kUnverifiableOnlyText)));
  return true;
}

// An empty list gives "[]". Keys keep the order written below, and absent texts become null
// instead of vanishing. The blocker, the conversation and tool call ids and the running flag are
// not written, so a reader sees only canResolve and the hint.
std::string game_conflicts_json(const std::vector<GameConflict>& conflicts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  for (const auto& c : conflicts) {
    out.push_back({{"id", c.id},
                   {"kind", c.kind},
                   {"status", c.status},
                   {"title", c.title},
                   {"summary", c.summary},
                   {"paths", c.paths},
                   {"detail", optional(c.detail)},
                   {"planId", optional(c.plan_id)},
                   {"canResolve", c.can_resolve},
                   {"resolutionHint", optional(c.resolution_hint)}});
  }
  return out.dump();
}

}  // namespace vlm::game_changes
