#include "storage/db/manager_db.hpp"

namespace vlm::db {

ManagerDb::ManagerDb(Connection conn) : shared_(std::make_shared<Shared>(std::move(conn))) {}

ManagerDb::Locked ManagerDb::lock() const { return Locked(shared_->mutex, shared_->conn); }

Status apply_connection_options(Connection& conn) {
  if (auto ok = conn.update_pragma("journal_mode", "WAL"); !ok) return ok;
  if (auto ok = conn.update_pragma("foreign_keys", "ON"); !ok) return ok;
  if (auto ok = conn.update_pragma("busy_timeout", std::int64_t{kBusyTimeoutMs}); !ok) return ok;
  return conn.update_pragma("synchronous", "FULL");
}

}  // namespace vlm::db
