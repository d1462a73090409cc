#include "storage/schema/migrate.hpp"

#include <array>

#include "storage/schema/migration_steps.hpp"
#include "storage/schema/schema.hpp"

namespace vlm::schema {

namespace {

// Phase A: everything that a create-if-not-exists statement or a guarded column addition does.
Status create_base_schema(db::Connection& conn) {
  for (const auto* text : schema::kBaseSchema) {
    if (auto ok = conn.execute_batch(*text); !ok) return ok;
  }
  if (auto ok = detail::add_column_if_missing(conn, "conversations", "auto_title_pending", "INTEGER NOT NULL DEFAULT 0");
      !ok) {
    return ok;
  }
  return detail::add_column_if_missing(conn, "mcp_servers", "startup_digest", "BLOB");
}

// Phase B: every step the stored version has not passed, and the new version.
Status run_version_steps(db::Connection& conn, std::int64_t version) {
  for (const auto& step : detail::version_steps()) {
    if (version >= step.applies_below) continue;
    if (auto ok = step.run(conn); !ok) return ok;
  }
  return conn.update_pragma("user_version", kManagerSchemaVersion);
}

// Phase C: tables and indexes that came after the last versioned step. The path keys are filled
// from the installs already there in the start that creates their table (a database of an
// earlier build); from then on the triggers keep them.
constexpr std::array<const std::string_view*, 7> kLateTables = {
    &schema::kSkillsDeployments,       &schema::kPluginPublications, &schema::kManagerPublications,
    &schema::kGameIdentitySearches,    &schema::kInstallPathKeys,    &schema::kInstallLookupIndexes,
    &schema::kTransactionLookupIndexes};

Status create_late_tables(db::Connection& conn) {
  auto had_keys = conn.query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='install_path_keys')");
  if (!had_keys) return fail(std::move(had_keys.error()));
  for (const auto* text : kLateTables) {
    if (auto ok = conn.execute_batch(*text); !ok) return ok;
  }
  if (*had_keys) return {};
  if (auto filled = conn.execute(schema::kFillInstallPathKeys); !filled) return fail(std::move(filled.error()));
  return {};
}

}  // namespace

Result<bool> column_exists(db::Connection& conn, std::string_view table, std::string_view column) {
  return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)", {table, column});
}

// The three phases run in one transaction. Under WAL with synchronous FULL each commit is a sync
// of the log, and a first start, which runs every statement of all three, would otherwise make
// one per statement on the main thread before its window can draw. A start killed half-way leaves
// nothing of the set-up, and the next start runs all of it; a failed step leaves the database as
// it was; a later start finds everything in place and commits nothing.
Status migrate_manager_schema(const db::ManagerDb& db) {
  auto guard = db.lock();
  auto& conn = guard.conn();
  auto tx = db::begin_transaction(conn);
  if (!tx) return fail(tx.error());
  // On any failure below the transaction rolls back as it goes out of scope.
  if (auto ok = create_base_schema(conn); !ok) return ok;
  auto version = conn.query_scalar<std::int64_t>("PRAGMA user_version");
  if (!version) return fail(version.error());
  if (*version < kManagerSchemaVersion) {
    if (auto ok = run_version_steps(conn, *version); !ok) return ok;
  }
  if (auto ok = create_late_tables(conn); !ok) return ok;
  return tx->commit();
}

}  // namespace vlm::schema
