/*
 * Keeps one spdlog file open and switches it when the UTC date in the computed file name changes.
 * Each write first goes through open_for, which compares that name with open_name and touches the
 * disk only when they differ. Exceptions from the file helper come back as I/O errors.
 */
#include "core/logging/daily_file.hpp"

#include <spdlog/details/file_helper.h>

#include <optional>

#include "core/logging/logging.hpp"

namespace vlm::logging {

struct DailyUtcFile::Impl {
  std::filesystem::path dir;
  std::string prefix;
  std::string open_name;  // the file name currently open, empty before the first line
  spdlog::details::file_helper file;
};

DailyUtcFile::DailyUtcFile(std::filesystem::path dir, std::string prefix) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  impl_->prefix = std::move(prefix);
}
DailyUtcFile::~DailyUtcFile() = default;
// A moved-from object has no impl_, so it may only be destroyed or assigned to.
DailyUtcFile::DailyUtcFile(DailyUtcFile&&) noexcept = default;
DailyUtcFile& DailyUtcFile::operator=(DailyUtcFile&&) noexcept = default;

Status DailyUtcFile::open_for(std::chrono::system_clock::time_point when) {
  std::string name = log_file_name(when);
  // Swaps the standard prefix at the front of the name and keeps the date: with the prefix
  // "audit", "manager.log.<date>" becomes "audit.<date>".
  if (impl_->prefix != kLogFilePrefix) name.replace(0, kLogFilePrefix.size(), impl_->prefix);
  if (name == impl_->open_name) return {};
  try {
    impl_->file.close();
    // Cleared before opening, so that after a failed open the next call tries again instead of
    // taking the old name for an open file.
    impl_->open_name.clear();
    // false means do not truncate: a restart on the same day continues the existing file.
    impl_->file.open((impl_->dir / name).string(), false);
    impl_->open_name = std::move(name);
  } catch (const std::exception& e) {
    return fail(AppError::io(std::string("open log file: ") + e.what()));
  }
  return {};
}

Status DailyUtcFile::write(std::chrono::system_clock::time_point when, std::string_view line) {
  if (auto opened = open_for(when); !opened) return opened;
  try {
    spdlog::memory_buf_t buffer;
    buffer.append(line.data(), line.data() + line.size());
    impl_->file.write(buffer);
  } catch (const std::exception& e) {
    return fail(AppError::io(std::string("write log file: ") + e.what()));
  }
  return {};
}

Status DailyUtcFile::flush() {
  if (impl_->open_name.empty()) return {};
  try {
    impl_->file.flush();
  } catch (const std::exception& e) {
    return fail(AppError::io(std::string("flush log file: ") + e.what()));
  }
  return {};
}

}  // namespace vlm::logging
