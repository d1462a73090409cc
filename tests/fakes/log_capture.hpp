// The process-wide log of one test binary, written to a temporary folder, so that a test can find
// the lines its own work wrote. Register it once per binary with VLM_CAPTURE_LOG(); the first
// logger installed in a process is the only one that writes.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/logging/logging.hpp"
#include "fakes/scoped_log.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::testing {

class LogCapture : public ::testing::Environment {
 public:
  // The folder is made here, not as the binary loads: the process has taken its own temporary
  // folder by then, and removes it with everything in it after the last test.
  void SetUp() override {
    dir_.emplace();
    auto installed = logging::install_file_logger(dir_->path() / "logs");
    ASSERT_TRUE(installed) << installed.error().debug();
    if (installed->has_value()) guard_.emplace(std::move(**installed));
  }
  // The log lines so far that mention `needle`.
  static std::vector<std::string> lines_with(const std::string& needle) {
    if (instance()->guard_) instance()->guard_->flush();
    return log_lines_with(instance()->dir_->path() / "logs", needle);
  }
  void TearDown() override {
    logging::uninstall_logger_for_tests();
    guard_.reset();
    dir_.reset();
  }
  static LogCapture*& instance() {
    static LogCapture* capture = nullptr;
    return capture;
  }
  static bool registered() {
    instance() = new LogCapture;
    ::testing::AddGlobalTestEnvironment(instance());
    return true;
  }

 private:
  std::optional<TempDir> dir_;
  std::optional<logging::LogGuard> guard_;
};

}  // namespace vlm::testing

#define VLM_CAPTURE_LOG() \
  [[maybe_unused]] static const bool vlm_log_capture_registered = vlm::testing::LogCapture::registered()
