/*
 * Connects the install records to the checks of the file-transaction engine. Each hook reads the
 * records through the context when it is called, so a plan made earlier is tested against what the
 * records say now. The install check branches on the transaction's action and on whether it names
 * a replaced install; the trash and rollback hooks reshape their arguments and pass the decision
 * on. The lambdas capture nothing and share no state.
 */
#include "mods/mod_installs/install_hooks.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "files/transaction/queries.hpp"
#include "mods/installs/file_ownership.hpp"
#include "mods/installs/install_queries.hpp"
#include "mods/installs/install_records.hpp"
#include "mods/mod_installs/replacement.hpp"
#include "mods/mod_installs/rollback_guard.hpp"
#include "mods/mod_installs/uninstall.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::mod_installs {
namespace {

// The metadata member `key` as text, or none.
std::optional<std::string> metadata_text(const json::RawJson& metadata, std::string_view key) {
  // The last argument turns exceptions off: malformed text yields a discarded value, which is not
  // an object and so gives none. A member that is not a string, such as 5, gives none too.
  const auto value = nlohmann::json::parse(metadata.text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A replacement is applied only while it is still pending, and only as the swap it was planned as.
Status check_replacement_before_apply(const transaction::TransactionContext& ctx, const std::string& new_install_id,
                                      const std::string& replaced_install_id, const records::FilePlan& plan) {
  auto install = installs::load_install_record(ctx.db, new_install_id);
  if (!install) return fail(std::move(install.error()));
  // Comes before the costlier checks, so a replacement already applied or dropped is refused
  // without looking at its files.
  if (install->status != "planned") return fail(AppError::conflict(std::string(kReplacementNotPlannedText)));
  // The request is checked again with the values stored on the new install. A missing "modType" is
  // passed as empty text, leaving the verdict to that check, whose result then feeds the
  // comparison with the plan's entries.
  auto checked = check_replacement_request(ctx, replaced_install_id, install->game_id, install->install_root,
                                           metadata_text(install->metadata, "modType").value_or(""),
                                           install->download_origin);
  if (!checked) return fail(std::move(checked.error()));
  return verify_version_replacement(ctx, *checked, plan.entries, new_install_id);
}

// A plain install still claims no file of another live install, nor the project of one.
Status check_install_targets_before_apply(const transaction::TransactionContext& ctx, const std::string& install_id,
                                          const records::FilePlan& plan) {
  auto install = installs::load_install_record(ctx.db, install_id);
  if (!install) return fail(std::move(install.error()));
  std::optional<installs::OwnedProject> project;
  // Without a download origin there is no project to compare, and only the plan's entries are held
  // against other installs.
  if (install->download_origin) project = installs::OwnedProject{install->game_id, *install->download_origin};
  return installs::check_plan_against_other_installs(ctx.db, install_id, std::nullopt, plan.entries, project);
}

}  // namespace

void register_install_hooks(transaction::TransactionHooks& hooks) {
  hooks.add_install_check([](const transaction::TransactionContext& ctx, const transaction::InstallTransactionRow& row,
                             const records::FilePlan& plan) -> Status {
    if (row.action == "uninstall") return verify_uninstall_trash_records(ctx, plan.id, plan.entries, row.install_id);
    // Actions other than install and uninstall pass, since an empty Status means success.
    if (row.action != "install") return {};
    // A replacement must not fall through to the plain check, which would treat paths held by the
    // install being replaced as another install's.
    if (row.replaced_install_id) {
      return check_replacement_before_apply(ctx, row.install_id, *row.replaced_install_id, plan);
    }
    return check_install_targets_before_apply(ctx, row.install_id, plan);
  });
  hooks.add_trash_paths_check([](const transaction::TransactionContext& ctx, const std::vector<std::string>& paths) {
    // No install and no project is named, so the answer rests on the paths alone.
    return installs::check_paths_against_other_installs(ctx.db, std::nullopt, std::nullopt, paths, std::nullopt);
  });
  hooks.add_trash_restore_check([](const transaction::TransactionContext& ctx, const std::vector<records::FileOp>& moves,
                                   const std::vector<std::pair<std::string, std::string>>& uninstalled) -> Status {
    installs::PathKeySet returning;
    for (const auto& op : moves) {
      // Only moves bring a file back to a destination; other operations are skipped. Keys are used
      // so that they can be compared with the keys of recorded paths.
      if (const auto* move = std::get_if<records::MoveOp>(&op)) returning.insert(download_tasks::path_key(move->dst));
    }
    std::vector<std::string> ids;
    for (const auto& [install, destination] : uninstalled) {
      // Keeps each install once, in order of first appearance: (a, x), (a, y), (b, z) gives a, b.
      if (std::ranges::find(ids, install) == ids.end()) ids.push_back(install);
    }
    return check_restore_plan_installs(ctx, returning, ids);
  });
  // A committed transaction is undone only as far as the install records allow it.
  hooks.add_rollback_check(
      [](const transaction::TransactionContext& ctx, std::string_view transaction_id, std::string_view) -> Result<bool> {
        // The value and any error are returned unchanged. The hook's third argument is ignored, so
        // the verdict depends on the transaction id alone.
        return check_install_rollback_allowed(ctx, transaction_id);
      });
}

}  // namespace vlm::mod_installs
