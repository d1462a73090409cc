/*
 * Sorts a transaction into one of three cases and applies that case's test: a version replacement,
 * a plain install, or anything else. Refusals that hold for a transaction of whatever kind come
 * first, then the replacement case, which settles the answer by itself. A plain install is judged
 * by its inspection, and the rest by the uninstall check. Database guards are kept in short
 * scopes, released before the steps that load records through the context or scan files.
 */
#include "mods/mod_installs/rollback_guard.hpp"

#include <optional>
#include <string>
#include <variant>

#include "core/paths/paths.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"
#include "mods/installs/file_ownership.hpp"
#include "mods/installs/install_queries.hpp"
#include "mods/installs/install_records.hpp"
#include "mods/mod_installs/inspection.hpp"
#include "mods/mod_installs/uninstall.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::mod_installs {
namespace {

// Reasons "a" and "b" give "a；b"; an empty list gives empty text.
std::string joined_reasons(const std::vector<std::string>& reasons) {
  std::string text;
  for (const auto& reason : reasons) {
    if (!text.empty()) text += "；";
    text += reason;
  }
  return text;
}

// The replacement's outputs must still be what it wrote, and the places it moved the old version's
// files away from must still be free, before it may be undone.
Result<bool> check_replacement_rollback(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                        const installs::ReplacementPair& pair) {
  auto replacement = installs::load_install_record(ctx.db, pair.replacement_install_id);
  if (!replacement) return fail(std::move(replacement.error()));
  if (replacement->status != "enabled") return fail(AppError::conflict(std::string(kReplacementIncompleteText)));
  auto plan = transaction::load_plan_json(ctx, transaction_id);
  if (!plan) return fail(std::move(plan.error()));
  // Gathers the paths a rollback would touch, for the ownership check after the loop.
  installs::PathKeySet keys;
  for (const auto& entry : plan->entries) {
    // Takes the destination of whichever operation the entry holds, so copies and moves share the
    // output test below.
    const std::string* target = std::visit([](const auto& op) { return &op.dst; }, entry.operation);
    if (auto ok = transaction::verify_plan_path_unchanged(ctx, *target, true); !ok) return fail(std::move(ok.error()));
    auto current = transaction::scan_source_tree(*target, false);
    if (!current) return fail(std::move(current.error()));
    // A copy or move leaves its source's content at the destination, so the fingerprint planned
    // for the source is what the destination must show now. A destination that has gone missing
    // scans as empty and differs from a recorded source.
    if (*current != entry.source) {
      return fail(AppError::conflict(std::string(kReplacedOutputChangedText) +
                                     paths::validate_windows_path_text(std::string_view(*target))));
    }
    if (std::holds_alternative<records::CopyOp>(entry.operation)) {
      // A copy contributes its destination, while a move contributes the place it left. If the
      // replacement copied new.dll and moved old.dll to the trash, the keys are those of new.dll
      // and old.dll; the path in the trash is not among them.
      keys.insert(download_tasks::path_key(*target));
    } else if (const auto* move = std::get_if<records::MoveOp>(&entry.operation)) {
      if (auto ok = transaction::verify_plan_path_unchanged(ctx, move->src, false); !ok) return fail(std::move(ok.error()));
      auto occupied = transaction::scan_source_tree(move->src, false);
      if (!occupied) return fail(std::move(occupied.error()));
      // Any content at the old location refuses the rollback, since the old file has to return
      // there.
      if (*occupied) {
        return fail(AppError::conflict(std::string(kReplacedOriginOccupiedText) +
                                       paths::validate_windows_path_text(std::string_view(move->src))));
      }
      keys.insert(download_tasks::path_key(move->src));
    } else {
      return fail(AppError::conflict(std::string(kReplacementUnknownChangeText)));
    }
  }
  // Without a download origin there is no project to compare, and the ownership check gets the
  // paths alone.
  std::optional<installs::OwnedProject> project;
  if (replacement->download_origin) project = installs::OwnedProject{replacement->game_id, *replacement->download_origin};
  // Locked only now, after the file scans, so that hashing does not keep other database users
  // waiting. The guard must outlive the check, which uses its connection.
  auto guard = ctx.db.lock();
  if (auto ok = installs::check_install_file_ownership(guard.conn(), pair.replacement_install_id, pair.replaced_install_id,
                                                       keys, project);
      !ok) {
    return fail(std::move(ok.error()));
  }
  return true;
}

}  // namespace

Result<bool> check_install_rollback_allowed(const transaction::TransactionContext& ctx, std::string_view transaction_id) {
  std::optional<installs::ReplacementPair> replacement;
  {
    // These three lookups share one lock and so see the same state of the records.
    auto guard = ctx.db.lock();
    auto removed = installs::transaction_install_removed_missing(guard.conn(), transaction_id);
    if (!removed) return fail(std::move(removed.error()));
    if (*removed) return fail(AppError::conflict(std::string(kRemovedMissingRollbackText)));
    auto replaced = installs::transaction_install_replaced(guard.conn(), transaction_id);
    if (!replaced) return fail(std::move(replaced.error()));
    auto pair = installs::replacement_of_transaction(guard.conn(), transaction_id);
    if (!pair) return fail(std::move(pair.error()));
    // Versions are undone newest first. If 1 was replaced by 2 and 2 by 3, undoing the transaction
    // that brought 2 is refused until the one that brought 3 has been rolled back.
    if (*replaced) return fail(AppError::conflict(std::string(kNewerReplacementText)));
    replacement = std::move(*pair);
  }
  // Must precede the lookup below, so that a replacement is held to its own stricter test and not
  // to the general inspection.
  if (replacement) return check_replacement_rollback(ctx, transaction_id, *replacement);

  std::optional<std::string> install_id;
  {
    auto guard = ctx.db.lock();
    auto found = installs::install_of_install_transaction(guard.conn(), transaction_id);
    if (!found) return fail(std::move(found.error()));
    install_id = std::move(*found);
  }
  // No install was made by this transaction. The check called here takes the database lock itself,
  // which is why the guard above has its own scope. Success answers false, not true, to tell the
  // caller that no install is being undone.
  if (!install_id) {
    if (auto ok = inspect_uninstall_transaction(ctx, transaction_id); !ok) return fail(std::move(ok.error()));
    return false;
  }
  auto inspection = inspect_install(ctx, *install_id);
  if (!inspection) return fail(std::move(inspection.error()));
  const auto& reconciliation = inspection->reconciliation;
  // A recommended safe uninstall allows the rollback outright. A recommended rollback counts only
  // when it names this very transaction, so one meant for another transaction of the same install
  // falls through to the refusal with the inspection's reasons.
  if (reconciliation.recommended_action == "safe_uninstall") return true;
  if (reconciliation.recommended_action == "rollback_install" && reconciliation.rollback_transaction_id == transaction_id) {
    return true;
  }
  return fail(AppError::conflict(joined_reasons(reconciliation.reasons)));
}

}  // namespace vlm::mod_installs
