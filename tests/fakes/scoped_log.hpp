// The process-wide log of one test, written to a folder of the test's own: installed in place of
// whatever logger an earlier test of the same process left, and taken away again when this goes,
// so that the next test of the process installs its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logging.hpp"

namespace vlm::testing {

// The lines of today's log file in `folder` that mention `needle`.
inline std::vector<std::string> log_lines_with(const std::filesystem::path& folder, std::string_view needle) {
  std::ifstream in(folder / logging::log_file_name(std::chrono::system_clock::now()));
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

class ScopedLog {
 public:
  explicit ScopedLog(std::filesystem::path folder) : folder_(std::move(folder)) {
    logging::uninstall_logger_for_tests();
    auto installed = logging::install_file_logger(folder_);
    EXPECT_TRUE(installed && installed->has_value()) << "the log could not be installed";
    if (installed && installed->has_value()) guard_.emplace(std::move(**installed));
  }
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;
  ~ScopedLog() {
    logging::uninstall_logger_for_tests();
    guard_.reset();
  }

  // The lines written so far that mention `needle`.
  std::vector<std::string> lines_with(std::string_view needle) const {
    if (guard_) guard_->flush();
    return log_lines_with(folder_, needle);
  }

 private:
  std::filesystem::path folder_;
  std::optional<logging::LogGuard> guard_;
};

}  // namespace vlm::testing
