/*
 * Gathers three facts about one transaction in a single query under the database lock, then picks
 * at most one event name from that snapshot after the lock is released.
 */
#include "files/transaction/usage_event.hpp"

#include <algorithm>

namespace vlm::transaction {

std::optional<std::string> apply_plan_usage_event(const db::ManagerDb& db, std::string_view transaction_id,
                                                  const std::vector<std::string>& reconciled_slugs) {
  struct Facts {
    bool archive_import = false;
    bool trash_restore = false;
    // The scalar subquery gives NULL when the transaction has no deployment row, which arrives
    // here as nullopt.
    std::optional<std::string> deployed_slug;
  };
  auto facts = [&]() -> Result<Facts> {
    auto guard = db.lock();
    return guard->query_one(
        "SELECT EXISTS(SELECT 1 FROM desktop_archive_imports WHERE transaction_id=?1),\n"
        "                    EXISTS(SELECT 1 FROM trash_restore_links WHERE transaction_id=?1),\n"
        "                    (SELECT slug FROM active_plugin_deployments WHERE transaction_id=?1)",
        {transaction_id}, [](const db::Row& r) -> Result<Facts> {
          auto archive = r.get<bool>(0);
          if (!archive) return fail(std::move(archive.error()));
          auto restore = r.get<bool>(1);
          if (!restore) return fail(std::move(restore.error()));
          auto slug = r.get<std::optional<std::string>>(2);
          if (!slug) return fail(std::move(slug.error()));
          return Facts{*archive, *restore, std::move(*slug)};
        });
  }();
  // The apply is committed whatever happens here: a failed query only means no event.
  if (!facts) return std::nullopt;
  if (facts->archive_import) {
    // A mixed transaction ends here with no event; it must not fall through and be reported as a
    // restore or an install.
    if (facts->trash_restore || facts->deployed_slug) return std::nullopt;
    return "mod_archive_import_committed";
  }
  if (facts->trash_restore) {
    if (facts->deployed_slug) return std::nullopt;
    return "trash_restored";
  }
  // A deployment row alone is not enough: with slug "foo" deployed and "bar" alone reconciled, the
  // result is none.
  if (facts->deployed_slug && std::ranges::find(reconciled_slugs, *facts->deployed_slug) != reconciled_slugs.end()) {
    return "plugin_installed";
  }
  return std::nullopt;
}

}  // namespace vlm::transaction
