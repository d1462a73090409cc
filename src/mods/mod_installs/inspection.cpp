/*
 * Judges one install by turning its recorded files into per-file states, then picks a single next
 * step from an ordered chain where the first matching case wins. inspect_install gathers the
 * records, fills the file states, derives the flags and blocking ids from them, and only then
 * looks at replacement links and transactions. The database is borrowed for one query at a time
 * through with_conn. check_forget_missing_install serves as the last test before a record may be
 * forgotten and can also be called alone, so it proves its case from the stored plan rather than
 * from the file states. write_install_inspection turns the finished result into JSON.
 */
#include "mods/mod_installs/inspection.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/paths/paths.hpp"
#include "core/util/unicode_text.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"
#include "mods/installs/install_queries.hpp"
#include "mods/installs/install_records.hpp"
#include "mods/mod_installs/install_output.hpp"
#include "mods/mod_installs/uninstall.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;

// The two prefixes end in a colon and a space because an error text or a list of ids is appended
// straight after them; the other constants are whole messages.
constexpr std::string_view kUnreadablePrefix = "当前文件不可读取: ";
constexpr std::string_view kAliasText = "当前文件路径经过链接解析后发生变化，不能安全读取";
constexpr std::string_view kMissingText = "当前文件不存在";
constexpr std::string_view kDifferentText = "当前文件指纹与安装记录不一致";
constexpr std::string_view kOverwroteText = "安装时覆盖了既有文件，不能直接卸载；需要回滚安装事务";
constexpr std::string_view kSharedPrefix = "与其他安装共享路径: ";
constexpr std::string_view kNoSoleTransactionText = "无法核对此游戏唯一的已提交安装事务";
constexpr std::string_view kPendingText = "请先核对文件事务及回收站恢复记录";
constexpr std::string_view kForgetMismatchText = "原安装事务与独占新增文件清单不符";

// `record` points into the list read by inspect_install, so that list must stay alive and
// unchanged while these are in use. `keys` holds path_key forms, not the recorded spellings.
struct OtherInstall {
  const records::InstallSummary* record = nullptr;
  std::set<std::string> keys;
};

// A partially restored install still counts as holding its paths, so it can block an uninstall.
// Statuses outside these three never make a path shared.
bool is_active(std::string_view status) {
  return status == "enabled" || status == "installed" || status == "partially_restored";
}

// The first check that fails sets the state and returns, so a file ends with exactly one state.
// `current_fingerprint` is filled only for "modified" and "owned"; the early returns leave it
// empty.
void read_current_file_state(const transaction::TransactionContext& ctx, const transaction::PathList& registered,
                             InstallFileState& out) {
  const fs::path path(out.path);
  // A failure becomes the file's state instead of an error, so one bad path does not stop the
  // report on the rest.
  auto resolved = storage_location::check_registered_root_intact(ctx.paths, path, registered, false);
  if (!resolved) {
    out.state = "unreadable";
    out.reasons.push_back(std::string(kUnreadablePrefix) + resolved.error().display());
    return;
  }
  // If a link leads elsewhere, the content read would belong to another path. Such a file is
  // reported as unreadable even when that content would match the record.
  if (!paths::path_components_equal(*resolved, path)) {
    out.state = "unreadable";
    out.reasons.emplace_back(kAliasText);
    return;
  }
  // Two layers of result: an error means the path could not be scanned, an empty value means
  // nothing is there. Keep them apart, because only "missing" can lead to the advice to forget the
  // install.
  auto current = transaction::scan_source_tree(resolved->native(), false);
  if (!current) {
    out.state = "unreadable";
    out.reasons.push_back(std::string(kUnreadablePrefix) + current.error().display());
    return;
  }
  if (!*current) {
    out.state = "missing";
    out.reasons.emplace_back(kMissingText);
    return;
  }
  const auto& expected = out.expected_fingerprint;
  out.current_fingerprint = **current;
  // The expected kind is "file", so anything of another kind at the path counts as modified. A
  // recorded size of 120 against 121 on disk is enough by itself, whatever the hashes say.
  if ((*current)->size != expected.size || (*current)->kind != expected.kind || (*current)->sha256 != expected.sha256) {
    out.state = "modified";
    out.reasons.emplace_back(kDifferentText);
    return;
  }
  out.state = "owned";
}

// Reasons add up in a fixed order: disk state, overwritten original, shared path, install status.
// An "owned" file can therefore still carry reasons against uninstalling it.
InstallFileState inspect_installed_file(const transaction::TransactionContext& ctx, const transaction::PathList& registered,
                                        const records::InstalledFile& file, std::string_view status,
                                        const std::vector<OtherInstall>& others) {
  InstallFileState out;
  out.path = file.path;
  out.expected_fingerprint = records::Fingerprint{"file", file.size, file.sha256};
  read_current_file_state(ctx, registered, out);
  // The other installs' paths were stored through the same path_key; looking up the raw path here
  // would miss matches.
  const std::string key = download_tasks::path_key(file.path);
  for (const auto& other : others) {
    if (other.keys.contains(key)) out.other_install_ids.push_back(other.record->id);
  }
  // A `before` value means the install wrote over something, which a plain uninstall could not put
  // back.
  out.replaced = file.before.has_value();
  if (out.replaced) out.reasons.emplace_back(kOverwroteText);
  if (!out.other_install_ids.empty()) {
    std::string joined;
    for (const auto& id : out.other_install_ids) joined += (joined.empty() ? "" : ", ") + id;
    out.reasons.push_back(std::string(kSharedPrefix) + joined);
  }
  if (status != "enabled") out.reasons.push_back("安装状态为 " + std::string(status) + "，不能直接卸载");
  return out;
}

// Whether this install provably wrote every shared file last. The journal walk that would prove
// the order of writers is not made here: a shared path is never proven, so the caller asks the
// user to review rather than recommending a rollback it cannot justify.
template <typename F>
auto with_conn(const transaction::TransactionContext& ctx, F&& read) {
  // The guard lives until `read` returns, so callbacks must return values that do not depend on
  // the connection. The lock is dropped between calls, so two reads do not form one snapshot by
  // themselves.
  auto guard = ctx.db.lock();
  return read(guard.conn());
}

// The emptiness test matters because all_of is true for an empty range: without it, an install
// that lists no files would be called safe to uninstall.
bool all_in_state(const std::vector<InstallFileState>& files, std::string_view state) {
  return !files.empty() && std::ranges::all_of(files, [&](const auto& f) { return f.state == state; });
}

}  // namespace

// Matches the plan and the install's file list one to one. `expected` starts with every recorded
// file and each plan entry takes one out, so an extra on either side is a mismatch.
Status check_forget_missing_install(const transaction::TransactionContext& ctx, const records::InstallSummary& install) {
  // Called for its refusals: an error ends the check with the planner's own reason, while the
  // returned paths are not needed here.
  auto paths = build_uninstall_plan(ctx, install);
  if (!paths) return fail(std::move(paths.error()));
  // Keyed by the exact path text, not by path_key, so a plan destination spelled differently from
  // the record counts as a mismatch. The pointers refer into `install.files`.
  std::map<std::string, const records::InstalledFile*> expected;
  for (const auto& file : install.files) expected.emplace(file.path, &file);
  auto transaction_id = with_conn(ctx, [&](db::Connection& conn) {
    return installs::sole_committed_install_transaction(conn, install.id, install.game_id);
  });
  if (!transaction_id) return fail(std::move(transaction_id.error()));
  if (!*transaction_id) return fail(AppError::conflict(std::string(kNoSoleTransactionText)));
  auto blocked = with_conn(ctx, [&](db::Connection& conn) { return installs::install_uninstall_blocked(conn, install.id); });
  if (!blocked) return fail(std::move(blocked.error()));
  if (*blocked) return fail(AppError::conflict(std::string(kPendingText)));
  auto plan = transaction::load_plan_json(ctx, **transaction_id);
  if (!plan) return fail(std::move(plan.error()));
  const AppError mismatch = AppError::conflict(std::string(kForgetMismatchText));
  // The plan is the evidence for everything below, so it must carry the id that was asked for.
  if (plan->id != **transaction_id) return fail(mismatch);
  for (const auto& entry : plan->entries) {
    const auto* copy = std::get_if<records::CopyOp>(&entry.operation);
    // Each entry must be a copy, onto a path that held nothing, with a known source fingerprint.
    // An entry with `before` means an original was replaced, and forgetting the install would lose
    // the way back to it.
    if (copy == nullptr || entry.before || !entry.source) return fail(mismatch);
    const auto found = expected.find(copy->dst);
    if (found == expected.end()) return fail(mismatch);
    const records::Fingerprint want{"file", found->second->size, found->second->sha256};
    if (*entry.source != want) return fail(mismatch);
    // Erasing makes each file count once. With files A and B, a plan that copies to A twice fails
    // on the second entry, and a plan that copies only to A leaves B behind and fails after the
    // loop.
    expected.erase(found);
  }
  if (!expected.empty()) return fail(mismatch);
  return {};
}

// Database failures come back as errors, while trouble with a single file is reported in its
// state. The game is looked up first because records are listed per game; an install absent from
// that list is also NotFound.
Result<InstallInspection> inspect_install(const transaction::TransactionContext& ctx, std::string_view install_id) {
  auto game_id = with_conn(ctx, [&](db::Connection& conn) { return installs::read_install_game_id(conn, install_id); });
  if (!game_id) return fail(std::move(game_id.error()));
  if (!*game_id) return fail(AppError::not_found(std::string(install_id)));
  auto listed = installs::list_install_records(ctx.db, **game_id, true);
  if (!listed) return fail(std::move(listed.error()));
  const auto self = std::ranges::find(*listed, install_id, &records::InstallSummary::id);
  if (self == listed->end()) return fail(AppError::not_found(std::string(install_id)));
  // A reference into `listed`, as are the pointers in `others`; that vector must not be changed
  // from here on.
  const records::InstallSummary& install = *self;
  auto registered = transaction::list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));

  std::vector<OtherInstall> others;
  for (const auto& record : *listed) {
    // Without the id test the install would share every path with itself and always block its own
    // uninstall.
    if (record.id == install.id || !is_active(record.status)) continue;
    OtherInstall other{&record, {}};
    for (const auto& file : record.files) other.keys.insert(download_tasks::path_key(file.path));
    others.push_back(std::move(other));
  }

  InstallInspection out;
  out.install_id = install.id;
  out.game_id = install.game_id;
  out.status = install.status;
  for (const auto& file : install.files) {
    out.files.push_back(inspect_installed_file(ctx, *registered, file, install.status, others));
  }
  // Computed apart from the recommendation, and the two can differ: an enabled install with only
  // owned, unshared files gets true here, yet is advised to roll back if it replaced another
  // install.
  out.can_uninstall = !install.files.empty() && install.status == "enabled" &&
                      std::ranges::all_of(out.files, [](const auto& f) {
                        return f.state == "owned" && !f.replaced && f.other_install_ids.empty();
                      });
  // The set merges repeats across files and sorts them: files shared with "b", "a" and "b" give
  // "a", "b".
  std::set<std::string> blocking;
  for (const auto& file : out.files) blocking.insert(file.other_install_ids.begin(), file.other_install_ids.end());
  auto& rec = out.reconciliation;
  rec.blocking_install_ids.assign(blocking.begin(), blocking.end());

  // The two links look in opposite directions: `made` is the swap in which this install was the
  // newer side, `replaced_by` the one in which it was the older.
  auto made = with_conn(ctx, [&](db::Connection& conn) { return installs::newest_replacement_by(conn, install.id); });
  if (!made) return fail(std::move(made.error()));
  auto replaced_by = with_conn(ctx, [&](db::Connection& conn) { return installs::newest_replacement_of(conn, install.id); });
  if (!replaced_by) return fail(std::move(replaced_by.error()));
  // A successor counts only while it is enabled. `others` also admits "installed" and
  // "partially_restored", which are filtered out here, and the chain then goes on as if there were
  // no link.
  std::optional<installs::ReplacementLink> successor;
  if (*replaced_by) {
    const auto found = std::ranges::find_if(others, [&](const OtherInstall& o) {
      return o.record->id == (*replaced_by)->other_install_id && o.record->status == "enabled";
    });
    if (found != others.end()) successor = **replaced_by;
  }

  // Replaces the reasons rather than adding to them, so the report gives one reason for its
  // advice. Transaction and successor ids are left to the branches.
  const auto choose = [&](std::string action, std::string reason) {
    rec.recommended_action = std::move(action);
    rec.reasons = {std::move(reason)};
  };
  const bool any_replaced = std::ranges::any_of(out.files, [](const auto& f) { return f.replaced; });
  // The order carries meaning. Replacement links are tested before shared paths because an enabled
  // successor holding the same files would otherwise be treated as an ordinary blocker, and an
  // install with both links is sent to its own rollback first.
  if (install.status != "enabled") {
    choose("review_install_state", "安装状态为 " + install.status + "，不能直接协调");
  } else if (*made) {
    choose("rollback_replacement", "这是替换事务中的新版本，优先回滚以恢复旧安装 " + (*made)->other_install_id);
    rec.rollback_transaction_id = (*made)->transaction_id;
  } else if (successor) {
    choose("rollback_successor", "当前路径被较新的替换安装 " + successor->other_install_id + " 占用，优先回滚该替换事务");
    rec.rollback_transaction_id = successor->transaction_id;
    rec.successor_install_id = successor->other_install_id;
  } else if (!rec.blocking_install_ids.empty()) {
    std::vector<const records::InstallSummary*> blockers;
    for (const auto& other : others) {
      if (blocking.contains(other.record->id)) blockers.push_back(other.record);
    }
    // On success this holds the transaction to roll back; on failure its error text becomes part
    // of the advice.
    auto proven = check_install_output(ctx, install, out.files, blockers);
    if (proven) {
      choose("rollback_install", "事务日志已确认本次安装是共享文件的最后写入者，回滚会还原先前安装的文件");
      rec.rollback_transaction_id = *proven;
      // These installs no longer stand in the way of the advised step. The file entries keep their
      // own lists of sharing installs.
      rec.blocking_install_ids.clear();
    } else {
      std::string ids;
      for (const auto& id : rec.blocking_install_ids) ids += (ids.empty() ? "" : ", ") + id;
      choose("review_shared_paths",
             "共享路径无法直接卸载：" + proven.error().display() + "。请核对关联安装 " + ids + "，从可回滚的安装开始处理");
    }
  } else if (!install.files.empty() && any_replaced) {
    auto committed = with_conn(
        ctx, [&](db::Connection& conn) { return installs::newest_committed_install_transaction(conn, install.id); });
    if (!committed) return fail(std::move(committed.error()));
    // One overwritten original is enough to rule out a plain uninstall, but a rollback is advised
    // only if every file is still as installed. A single modified file, or no committed
    // transaction, leads to a review.
    if (*committed && all_in_state(out.files, "owned")) {
      choose("rollback_install", "安装时覆盖了原文件，只能通过回滚安装事务恢复原内容");
      rec.rollback_transaction_id = **committed;
    } else {
      choose("review_file_state", "覆盖过的原文件已被修改、缺失或无法读取，需人工审查");
    }
  } else if (all_in_state(out.files, "owned")) {
    // Enabled, unshared and without overwritten files by the time this is reached, so
    // `can_uninstall` is true here as well.
    choose("safe_uninstall", "所有文件仍与安装清单一致，且没有共享路径");
  } else if (all_in_state(out.files, "missing")) {
    // Runs only when every file is gone and none replaced an original. A refusal is kept as the
    // reason for the review.
    if (auto ok = check_forget_missing_install(ctx, install); ok) {
      choose("forget_missing_files",
             "安装清单中的文件均已不存在，没有需要恢复的原文件。若用户明确要求删除，可仅移除管理记录，无需卸载或回滚");
    } else {
      choose("review_file_state", "文件均已缺失，但不能安全移除记录：" + ok.error().display());
    }
  } else if (std::ranges::any_of(out.files, [](const auto& f) { return f.state == "modified"; })) {
    // For mixed states only the reason differs: one modified and one missing file are reported as
    // modified.
    choose("review_file_state", "至少一个文件在安装后发生修改");
  } else if (std::ranges::any_of(out.files, [](const auto& f) { return f.state == "missing"; })) {
    choose("review_file_state", "至少一个安装文件已经缺失");
  } else {
    choose("review_file_state", "至少一个安装文件无法安全读取");
  }
  return out;
}

// ordered_json keeps insertion order, so the order of the assignments is the order of the output.
// Strings must be valid UTF-8, since dump() throws on others by default.
std::string write_install_inspection(const InstallInspection& inspection) {
  using ordered = nlohmann::ordered_json;
  const auto fingerprint = [](const records::Fingerprint& f) {
    return ordered{{"kind", f.kind}, {"size", f.size}, {"sha256", f.sha256}};
  };
  // Both arms are wrapped in `ordered` because the conditional operator needs a common type for
  // text and null.
  const auto text_or_null = [](const std::optional<std::string>& text) { return text ? ordered(*text) : ordered(nullptr); };
  ordered files = ordered::array();
  for (const auto& file : inspection.files) {
    ordered item;
    item["path"] = file.path;
    item["expectedFingerprint"] = fingerprint(file.expected_fingerprint);
    item["currentFingerprint"] = file.current_fingerprint ? fingerprint(*file.current_fingerprint) : ordered(nullptr);
    item["state"] = file.state;
    item["replaced"] = file.replaced;
    item["otherInstallIds"] = file.other_install_ids;
    item["reasons"] = file.reasons;
    files.push_back(std::move(item));
  }
  const auto& rec = inspection.reconciliation;
  ordered reconciliation;
  reconciliation["recommendedAction"] = rec.recommended_action;
  reconciliation["blockingInstallIds"] = rec.blocking_install_ids;
  reconciliation["rollbackTransactionId"] = text_or_null(rec.rollback_transaction_id);
  reconciliation["successorInstallId"] = text_or_null(rec.successor_install_id);
  reconciliation["reasons"] = rec.reasons;
  ordered out;
  out["installId"] = inspection.install_id;
  out["gameId"] = inspection.game_id;
  out["status"] = inspection.status;
  out["canUninstall"] = inspection.can_uninstall;
  out["files"] = std::move(files);
  out["reconciliation"] = std::move(reconciliation);
  return out.dump();
}

}  // namespace vlm::mod_installs
