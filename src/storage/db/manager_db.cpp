#include "storage/db/manager_db.hpp"

namespace vlm::db {

std::string wal_refused_text(std::string_view kept_mode) {
  return "PRAGMA journal_mode = WAL answered \"" + std::string(kept_mode) +
         "\": the database's file system cannot keep a write-ahead log beside it";
}

ManagerDb::ManagerDb(Connection conn) : shared_(std::make_shared<Shared>(std::move(conn))) {}

ManagerDb::Locked ManagerDb::lock() const { return Locked(shared_->mutex, shared_->conn); }

Status apply_connection_options(Connection& conn) {
  // SQLite answers a journal mode it cannot have (a file system without shared memory or locks, an
  // in-memory database) with the mode it kept, not with an error; every commit's durability here
  // rests on the write-ahead log, so anything else ends the open.
  auto mode = conn.update_pragma_answer("journal_mode", "WAL");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode != "wal") return std::unexpected(AppError::db(wal_refused_text(mode->value_or(""))));
  if (auto ok = conn.update_pragma("foreign_keys", "ON"); !ok) return ok;
  if (auto ok = conn.update_pragma("busy_timeout", std::int64_t{kBusyTimeoutMs}); !ok) return ok;
  return conn.update_pragma("synchronous", "FULL");
}

}  // namespace vlm::db
