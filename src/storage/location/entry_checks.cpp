/*
 * Wraps the safe file layer for two checks: one opens a file and verifies the open handle against
 * its path, the other turns a missing entry into an error so callers receive a plain identity.
 */
#include "storage/location/entry_checks.hpp"

#include "core/safe_fs/file_ops.hpp"

namespace vlm::storage_location {

Status check_plain_regular_file(const std::filesystem::path& path) {
  auto fd = safe_fs::open_file_read(path.native());
  if (!fd) return fail(std::move(fd.error()));
  return safe_fs::verify_regular_file_handle(fd->get(), path.native());
}

Result<platform::FileIdentity> require_entry_identity(const std::filesystem::path& path) {
  auto identity = safe_fs::stat_path(path.native());
  if (!identity) return fail(std::move(identity.error()));
  if (!*identity) return fail(AppError::invalid(std::string(kEntryUnidentifiedText)));
  return **identity;
}

}  // namespace vlm::storage_location
