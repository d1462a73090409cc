/*
 * Takes a path to a migrated handle in one fixed order: folders, connection, options, schema. The
 * first step that fails ends the call with its error.
 */
#include "storage/schema/open.hpp"

#include <system_error>

#include "storage/schema/migrate.hpp"

namespace vlm::schema {

Result<db::ManagerDb> open_manager_db(const std::filesystem::path& path) {
  // A bare file name has no parent path, so there is no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // A folder that already exists makes the call return false without setting ec, so ec is what
    // tells a failure.
    if (ec) {
      return std::unexpected(AppError::io(path.parent_path().string() + ": " + ec.message(),
                                          ec == std::errc::permission_denied ? "permission denied" : "other"));
    }
  }
  auto conn = db::Connection::open(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto ok = db::apply_connection_options(*conn); !ok) return std::unexpected(std::move(ok.error()));
  db::ManagerDb db(std::move(*conn));
  if (auto ok = migrate_manager_schema(db); !ok) return std::unexpected(std::move(ok.error()));
  return db;
}

}  // namespace vlm::schema
