#include "storage/schema/migrate.hpp"

#include <array>

#include "storage/schema/migration_steps.hpp"
#include "storage/schema/schema.hpp"

namespace vlm::schema {

namespace {

// Phase A: everything that a create-if-not-exists statement or a guarded column addition does.
// Not in a transaction: repeating any of it at the next start is harmless.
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

// Phase B: every step the stored version has not passed, and the new version, in one transaction.
Status run_version_steps(db::Connection& conn, std::int64_t version) {
  auto tx = db::begin_transaction(conn);
  if (!tx) return fail(tx.error());
  for (const auto& step : detail::version_steps()) {
    if (version >= step.applies_below) continue;
    if (auto ok = step.run(conn); !ok) return ok;  // the transaction rolls back as it goes out of scope
  }
  if (auto ok = conn.update_pragma("user_version", kManagerSchemaVersion); !ok) return ok;
  return tx->commit();
}

// Phase C: tables that came after the last versioned step.
constexpr std::array<const std::string_view*, 4> kLateTables = {&schema::kSkillsDeployments, &schema::kPluginPublications,
                                                                &schema::kManagerPublications,
                                                                &schema::kGameIdentitySearches};

}  // namespace

Result<bool> column_exists(db::Connection& conn, std::string_view table, std::string_view column) {
  return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)", {table, column});
}

Status migrate_manager_schema(const db::ManagerDb& db) {
  {
    auto guard = db.lock();
    auto& conn = guard.conn();
    if (auto ok = create_base_schema(conn); !ok) return ok;
    auto version = conn.query_scalar<std::int64_t>("PRAGMA user_version");
    if (!version) return fail(version.error());
    if (*version < kManagerSchemaVersion) {
      if (auto ok = run_version_steps(conn, *version); !ok) return ok;
    }
  }
  for (const auto* text : kLateTables) {
    auto guard = db.lock();
    if (auto ok = guard.conn().execute_batch(*text); !ok) return ok;
  }
  return {};
}

}  // namespace vlm::schema
