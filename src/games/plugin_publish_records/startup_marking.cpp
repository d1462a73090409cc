/*
 * Moves publications left in the pending state to unknown, all in a single transaction. It
 * collects the ids first, then loads, changes and stores each record through the store's functions
 * that take an open connection, because the database lock is already held here. With nothing
 * pending it commits an empty run and returns an empty list.
 */
#include "games/plugin_publish_records/startup_marking.hpp"

#include <string>

#include "core/logging/logging.hpp"
#include "core/util/time.hpp"
#include "games/plugin_publish_records/store.hpp"

namespace vlm::plugin_publish {
namespace {

constexpr std::string_view kLogTarget = "velmora_lib::plugin_publish";
constexpr std::string_view kPendingIdsSql = "SELECT id FROM plugin_publications WHERE state='pending'";

}  // namespace

Result<std::vector<records::PluginPublicationRecord>> mark_pending_plugin_publications_unknown(const db::ManagerDb& db) {
  auto locked = db.lock();
  auto tx = db::begin_immediate_transaction(locked.conn());
  if (!tx) return fail(std::move(tx.error()));
  // Every early return below rolls the transaction back as it goes out of scope.
  auto ids = locked->query_all(kPendingIdsSql, {}, [](const db::Row& row) { return row.get<std::string>(0); });
  if (!ids) return fail(std::move(ids.error()));

  std::vector<records::PluginPublicationRecord> marked;
  for (const auto& id : *ids) {
    auto record = load_plugin_publication_state(locked.conn(), id);
    if (!record) {
      // Only a database error ends the run. Other load failures, such as a digest mismatch,
      // concern this one row, so it is logged and the loop goes on.
      if (record.error().kind() == ErrorKind::Db) return fail(std::move(record.error()));
      logging::log(logging::Level::Warn, kLogTarget, "pending publication left unchanged: it fails its load checks",
                   {{"id", id}, {"error", record.error().debug()}});
      continue;
    }
    // Only the state changes; a step's pending phase accepts unknown as well as pending, so the
    // record still passes its load checks.
    record->state = records::PublicationState::Unknown;
    record->updated_at = util::now_timestamp();
    if (auto stored = update_plugin_publication_state(locked.conn(), *record); !stored) {
      return fail(std::move(stored.error()));
    }
    marked.push_back(std::move(*record));
  }
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return marked;
}

}  // namespace vlm::plugin_publish
