// A log file per UTC day in one folder, named "<prefix>.<YYYY-MM-DD>": lines are appended to the
// file of their own day, so a day change opens the next file and earlier files stay as they are.
// Nothing is ever deleted. Touches the disk; used by one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::logging {

class DailyUtcFile {
 public:
  DailyUtcFile(std::filesystem::path dir, std::string prefix);
  ~DailyUtcFile();
  DailyUtcFile(DailyUtcFile&&) noexcept;
  DailyUtcFile& operator=(DailyUtcFile&&) noexcept;

  // Opens (creating when missing) the file of the UTC day of `when` without writing to it.
  Status open_for(std::chrono::system_clock::time_point when);
  // Appends `line` (which ends with its line feed) to the file of the UTC day of `when`.
  Status write(std::chrono::system_clock::time_point when, std::string_view line);
  Status flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlm::logging
