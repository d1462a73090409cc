#include "storage/location/storage_location.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/platform/known_folders.hpp"
#include "core/util/utf8.hpp"
#include "storage/credentials/plain_files.hpp"
#include "storage/location/entry_checks.hpp"

namespace vlm::storage_location {

namespace {

constexpr std::string_view kLocationSchema =
    "BEGIN EXCLUSIVE;"
    "CREATE TABLE IF NOT EXISTS location ("
    "id INTEGER PRIMARY KEY CHECK(id = 1), active TEXT, pending TEXT, error TEXT);"
    "INSERT OR IGNORE INTO location(id) VALUES (1);"
    "COMMIT;";

}  // namespace

Result<std::filesystem::path> fixed_app_folder() {
  auto base = platform::user_data_folder();
  if (!base) return fail(std::move(base.error()));
  return *base / kAppIdentifier;
}

StorageLocation::StorageLocation(std::filesystem::path default_root, db::Connection conn)
    : shared_(std::make_shared<Shared>(std::move(default_root), std::move(conn))) {}

Result<StorageLocation> open_storage_location_db(const std::filesystem::path& app_folder) {
  // The same road as the shell's, which makes the folder ready before its web view can.
  auto private_dir = credentials::ensure_private_folder(app_folder);
  if (!private_dir) return fail(std::move(private_dir.error()));
  auto root = private_dir->parent_path();
  const auto db_path = *private_dir / kStorageLocationDbName;
  auto absent = path_is_absent(db_path);
  if (!absent) return fail(std::move(absent.error()));
  if (!*absent) {
    if (auto ok = check_plain_regular_file(db_path); !ok) return fail(std::move(ok.error()));
  }

  auto conn = db::Connection::open(db_path);
  if (!conn) return fail(std::move(conn.error()));
  if (auto ok = conn->update_pragma("busy_timeout", std::int64_t{kStorageBusyTimeoutMs}); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = conn->update_pragma("synchronous", "FULL"); !ok) return fail(std::move(ok.error()));
  if (auto ok = conn->update_pragma("locking_mode", "EXCLUSIVE"); !ok) return fail(std::move(ok.error()));
  if (auto ok = conn->execute_batch(kLocationSchema); !ok) return fail(std::move(ok.error()));
  return StorageLocation(std::move(root), std::move(*conn));
}

Result<std::optional<std::string>> read_storage_migration_error(const StorageLocation& location) {
  auto guard = location.lock();
  return guard->query_one("SELECT error FROM location WHERE id=1", {},
                          [](const db::Row& row) { return row.get<std::optional<std::string>>(0); });
}

Result<bool> path_is_absent(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return fail(AppError::io_from_errno(errno, "inspect " + path.string()));
}

Result<std::string> storage_path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!util::is_valid_utf8(text)) return fail(AppError::invalid(std::string(kStoragePathNotUnicodeText)));
  return text;
}

}  // namespace vlm::storage_location
