// Where the data root is: the small database "storage-location.db" in the folder "private" of the
// fixed application folder, kept open with SQLite's exclusive lock for the whole run, so a second
// process cannot use it. Its one row records the active data root after a move, a pending move and
// the failure of the last move. Touches the disk (the fixed application folder).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error/app_error.hpp"
#include "storage/db/connection.hpp"

namespace vlm::storage_location {

inline constexpr std::string_view kAppIdentifier = "com.marrowick.vlm";
inline constexpr std::string_view kPrivateDirName = "private";
inline constexpr std::string_view kStorageLocationDbName = "storage-location.db";
inline constexpr std::string_view kMovedRootName = "Velmora";
inline constexpr int kStorageBusyTimeoutMs = 15000;
inline constexpr std::string_view kStoragePathNotUnicodeText = "存储路径必须为有效的 Unicode 文本";

// The fixed application folder: $XDG_DATA_HOME (else ~/.local/share) joined with the application
// identifier. Reads the environment only.
Result<std::filesystem::path> fixed_app_folder();

class StorageLocation {
 public:
  // The connection under the location's lock, held as long as this lives.
  class Locked {
   public:
    db::Connection& conn() { return *conn_; }
    db::Connection* operator->() { return conn_; }

   private:
    friend class StorageLocation;
    Locked(std::mutex& m, db::Connection& c) : lock_(m), conn_(&c) {}
    std::unique_lock<std::mutex> lock_;
    db::Connection* conn_;
  };

  StorageLocation(std::filesystem::path default_root, db::Connection conn);

  // The canonical fixed application folder, which is also the default data root.
  const std::filesystem::path& default_root() const { return shared_->default_root; }
  Locked lock() const { return Locked(shared_->mutex, shared_->conn); }

 private:
  struct Shared {
    Shared(std::filesystem::path root, db::Connection c) : default_root(std::move(root)), conn(std::move(c)) {}
    std::filesystem::path default_root;
    std::mutex mutex;
    db::Connection conn;
  };
  std::shared_ptr<Shared> shared_;
};

// Creates and canonicalises the fixed application folder, makes sure of its folder "private"
// and opens storage-location.db there with the table `location` and its single row.
Result<StorageLocation> open_storage_location_db(const std::filesystem::path& app_folder);

// The failure text of the last move, if it failed. Takes the location's lock.
Result<std::optional<std::string>> read_storage_migration_error(const StorageLocation& location);

// True when nothing at all exists at `path` (a dangling link counts as something).
Result<bool> path_is_absent(const std::filesystem::path& path);

// The path as text when it is valid UTF-8, else Invalid "存储路径必须为有效的 Unicode 文本".
Result<std::string> storage_path_text(const std::filesystem::path& path);

}  // namespace vlm::storage_location
