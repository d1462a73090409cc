#include "storage/db/manager_db.hpp"

#include <system_error>

#include "storage/db/migrate.hpp"

namespace vlm::db {

ManagerDb::ManagerDb(Connection conn) : shared_(std::make_shared<Shared>(std::move(conn))) {}

ManagerDb::Locked ManagerDb::lock() const { return Locked(shared_->mutex, shared_->conn); }

Status apply_connection_options(Connection& conn) {
  if (auto ok = conn.update_pragma("journal_mode", "WAL"); !ok) return ok;
  if (auto ok = conn.update_pragma("foreign_keys", "ON"); !ok) return ok;
  if (auto ok = conn.update_pragma("busy_timeout", std::int64_t{kBusyTimeoutMs}); !ok) return ok;
  return conn.update_pragma("synchronous", "FULL");
}

Result<ManagerDb> open_manager_db(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(AppError::io(path.parent_path().string() + ": " + ec.message(),
                                          ec == std::errc::permission_denied ? "permission denied" : "other"));
    }
  }
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto ok = apply_connection_options(*conn); !ok) return std::unexpected(std::move(ok.error()));
  ManagerDb db(std::move(*conn));
  if (auto ok = migrate_manager_schema(db); !ok) return std::unexpected(std::move(ok.error()));
  return db;
}

}  // namespace vlm::db
