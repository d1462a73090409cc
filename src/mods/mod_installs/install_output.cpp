/*
 * Reads back what committed install transactions left on disk and links the results into a write
 * order for shared paths. check_install_output drives it: load_install_output holds an install's
 * plan and journal against its manifest and has trace_copy_output turn each journal entry into a
 * CopyOutput. The outputs are stored by path key, so one path can be looked up in several
 * installs. The order is then walked backwards from the checked install, joining each displaced
 * file to the output that placed it, and that install's rollback is verified last.
 */
#include "mods/mod_installs/install_output.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <variant>

#include "core/paths/paths.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/undo.hpp"
#include "mods/mod_installs/uninstall_checks.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutputMismatchPrefix = "当前文件与此安装的输出不符：";
constexpr std::string_view kOtherGameText = "共享路径涉及其他游戏或未完整部署的安装";
constexpr std::string_view kUnmatchedText = "安装清单、复制计划与事务日志无法对应";
constexpr std::string_view kOrderUnprovenPrefix = "无法核实共享文件的覆盖顺序：";

AppError unmatched() { return AppError::conflict(std::string(kUnmatchedText)); }

bool same_path(std::string_view a, std::string_view b) {
  return paths::path_components_equal(fs::path(std::string(a)), fs::path(std::string(b)));
}

// Folder bookkeeping: a folder the transaction created, nothing to put back on undo.
bool skipped(const records::JournalRename& rename) { return rename.empty_dir_only && !rename.retain_at; }

struct TransactionRecords {
  std::string id;
  std::vector<records::JournalEntry> journal;
  records::FilePlan plan;
};

Result<TransactionRecords> read_install_transaction(const transaction::TransactionContext& ctx,
                                                    const records::InstallSummary& install) {
  auto guard = ctx.db.lock();
  struct Row {
    std::string id, plan_json, journal_json;
  };
  // WHERE keeps the install's 'install' rows whatever their status; HAVING then demands a single
  // row that is committed and of the same game. A committed transaction beside a second,
  // uncommitted one therefore gives no row and ends as unmatched.
  auto row = guard->query_optional(
      "SELECT f.id,f.plan_json,f.journal_json FROM install_transactions a "
      "JOIN file_transactions f ON f.id=a.transaction_id "
      "WHERE a.install_id=?1 AND a.action='install' GROUP BY a.install_id "
      "HAVING count(*)=1 AND f.game_id=?2 AND f.status='committed'",
      {install.id, install.game_id}, [](const db::Row& r) -> Result<Row> {
        auto id = r.get<std::string>(0);
        if (!id) return fail(std::move(id.error()));
        auto plan = r.get<std::string>(1);
        if (!plan) return fail(std::move(plan.error()));
        auto journal = r.get<std::optional<std::string>>(2);
        if (!journal) return fail(std::move(journal.error()));
        return Row{std::move(*id), std::move(*plan), journal->value_or("[]")};
      });
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(unmatched());
  auto journal = transaction::read_journal_entries(guard.conn(), (*row)->id, (*row)->journal_json);
  if (!journal) return fail(std::move(journal.error()));
  auto plan = records::read_file_plan((*row)->plan_json);
  if (!plan) return fail(std::move(plan.error()));
  return TransactionRecords{std::move((*row)->id), std::move(*journal), std::move(*plan)};
}

Status check_rollback_of(const transaction::TransactionContext& ctx, const std::vector<records::JournalEntry>& journal) {
  if (auto ok = transaction::verify_install_rollback_backups(ctx, journal); !ok) return ok;
  return transaction::verify_rollback_targets(ctx, journal);
}

}  // namespace

// Steps through the renames in a fixed order: leading folder bookkeeping, the park of the old file
// if there was one, then the placement with nothing after it. For a replaced file in one new
// folder the list is folder, park, place: next goes from 0 to 1, then 2, and 2 + 1 equals the size
// of 3. A free destination without new folders has the placement alone.
Result<CopyOutput> trace_copy_output(const records::JournalEntry& entry, std::string_view destination,
                                     const records::Fingerprint& source) {
  if (!entry.renames) return fail(unmatched());
  const auto& renames = *entry.renames;
  std::size_t next = 0;
  while (next < renames.size() && skipped(renames[next])) ++next;
  if (next == renames.size()) return fail(unmatched());

  CopyOutput output;
  output.fingerprint = source;
  if (entry.entry.before) {
    // The park must move the destination to the entry's backup or its overwrite park and expect
    // exactly the recorded earlier content. Otherwise the identity stored in displaced could not
    // be tied to that content.
    const auto& park = renames[next];
    const bool to_park = same_path(park.to, entry.backup) ||
                         (entry.overwrite_park && same_path(park.to, *entry.overwrite_park));
    if (!same_path(park.from, destination) || park.retain_at || park.empty_dir_only || !to_park ||
        park.expected_content != entry.entry.before) {
      return fail(unmatched());
    }
    output.displaced.emplace(park.identity, *entry.entry.before);
    ++next;
    if (next == renames.size()) return fail(unmatched());
  }
  // retain_at marks the placement and must name the entry's undo path. Folder bookkeeping is
  // skipped only at the front, so such a rename between park and placement fails here.
  const auto& place = renames[next];
  if (next + 1 != renames.size() || !same_path(place.to, destination) || !place.retain_at ||
      !same_path(*place.retain_at, entry.undo) || place.empty_dir_only) {
    return fail(unmatched());
  }
  output.placed = place.identity;
  return output;
}

Result<InstallOutput> load_install_output(const transaction::TransactionContext& ctx, const records::InstallSummary& install,
                                          bool check_rollback) {
  auto records = read_install_transaction(ctx, install);
  if (!records) return fail(std::move(records.error()));
  const auto& plan = records->plan;
  const auto& journal = records->journal;
  // Equal counts allow the loop below to index the journal by plan position. An empty plan proves
  // nothing and is refused too.
  if (plan.id != records->id || plan.entries.empty() || plan.entries.size() != journal.size() ||
      plan.entries.size() != install.files.size()) {
    return fail(unmatched());
  }

  auto roots = registered_game_roots(ctx, install.game_id);
  if (!roots) return fail(std::move(roots.error()));
  std::map<std::string, const records::InstalledFile*> manifest;
  for (const auto& file : install.files) {
    auto inside = paths::require_path_within_roots(fs::path(file.path), *roots);
    if (!inside) return fail(std::move(inside.error()));
    manifest.emplace(download_tasks::path_key(file.path), &file);
  }

  InstallOutput out{records->id, {}, journal};
  // A copy is accepted only if plan, journal and manifest agree on it: destination, file kind,
  // finished state, hash, size and the file that was there before. One disagreement rejects the
  // whole install, so no partial output map is returned.
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const auto& planned = plan.entries[i];
    const auto* copy = std::get_if<records::CopyOp>(&planned.operation);
    if (copy == nullptr) return fail(unmatched());
    const auto found = manifest.find(download_tasks::path_key(copy->dst));
    if (found == manifest.end() || !same_path(found->second->path, copy->dst)) return fail(unmatched());
    const records::InstalledFile& file = *found->second;
    if (!planned.source || planned.source->kind != "file") return fail(unmatched());
    if (journal[i].state != "done" || journal[i].entry != planned) return fail(unmatched());
    if (planned.source->sha256 != file.sha256 || planned.source->size != file.size) return fail(unmatched());
    if (planned.before != file.before) return fail(unmatched());
    auto traced = trace_copy_output(journal[i], copy->dst, *planned.source);
    if (!traced) return fail(std::move(traced.error()));
    out.outputs.insert_or_assign(download_tasks::path_key(copy->dst), std::move(*traced));
  }
  // A caller that passes false still gets the journal and can run this check later, as
  // check_install_output does.
  if (check_rollback) {
    if (auto ok = check_rollback_of(ctx, journal); !ok) return fail(std::move(ok.error()));
  }
  return out;
}

// All or nothing: an id absent from the index, or an install without an output at this key, fails
// the call. A shortened list would let the chain walk end early and look proven.
Result<std::vector<CopyOutput>> match_output_copy_entries(const std::vector<std::string>& install_ids, std::string_view key,
                                                          const OutputsIndex& index) {
  std::vector<CopyOutput> found;
  for (const auto& id : install_ids) {
    const auto install = index.find(id);
    if (install == index.end()) return fail(unmatched());
    const auto output = install->second.find(std::string(key));
    if (output == install->second.end()) return fail(unmatched());
    found.push_back(output->second);
  }
  return found;
}

Result<std::string> check_install_output(const transaction::TransactionContext& ctx, const records::InstallSummary& install,
                                         const std::vector<InstallFileState>& files,
                                         const std::vector<const records::InstallSummary*>& blocking) {
  for (const auto& file : files) {
    if (file.state != "owned") {
      return fail(AppError::conflict(std::string(kOutputMismatchPrefix) + paths::display_path(fs::path(file.path))));
    }
  }
  // The rollback of the install's own transaction is checked once the order is proven, so that a
  // path whose order cannot be proven is reported as such.
  auto own = load_install_output(ctx, install, false);
  if (!own) return fail(std::move(own.error()));
  OutputsIndex index;
  for (const auto* other : blocking) {
    if (other->game_id != install.game_id || other->status != "enabled") {
      return fail(AppError::conflict(std::string(kOtherGameText)));
    }
    auto output = load_install_output(ctx, *other, false);
    if (!output) return fail(std::move(output.error()));
    index.insert_or_assign(other->id, std::move(output->outputs));
  }

  for (const auto& file : files) {
    if (file.other_install_ids.empty()) continue;
    const std::string key = download_tasks::path_key(file.path);
    const auto own_output = own->outputs.find(key);
    if (own_output == own->outputs.end()) return fail(unmatched());
    auto candidates = match_output_copy_entries(file.other_install_ids, key, index);
    if (!candidates) return fail(std::move(candidates.error()));
    const AppError unproven = AppError::conflict(std::string(kOrderUnprovenPrefix) +
                                                 paths::display_path(fs::path(file.path)));
    CopyOutput current = own_output->second;
    // Each pass takes one step back in time. If A wrote first, B replaced A and C replaced B, then
    // checking C starts with candidates A and B, matches B, then A, and the emptied list proves C
    // last. Checking B matches A, which displaced nothing of C's, so C is left over and the order
    // is unproven.
    while (!candidates->empty()) {
      const auto matches = [&](const CopyOutput& candidate) {
        return current.displaced && candidate.placed == current.displaced->first &&
               candidate.fingerprint == current.displaced->second;
      };
      const auto first = std::ranges::find_if(*candidates, matches);
      if (first == candidates->end()) return fail(unproven);
      // Two matches would leave the previous writer ambiguous, so the search goes on past the
      // first hit.
      if (std::find_if(std::next(first), candidates->end(), matches) != candidates->end()) return fail(unproven);
      // Copied before its slot is overwritten. The match is then removed by moving the last
      // element into its place, except when it is itself the last, which would be a self-move.
      current = *first;
      if (first != std::prev(candidates->end())) *first = std::move(candidates->back());
      candidates->pop_back();
    }
  }
  if (auto ok = check_rollback_of(ctx, own->journal); !ok) return fail(std::move(ok.error()));
  return own->transaction_id;
}

}  // namespace vlm::mod_installs
