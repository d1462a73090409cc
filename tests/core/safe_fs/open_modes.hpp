// A temporary tree for safe-file tests, run once with openat2 and once with the per-component
// openat fallback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/beneath_open.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::safe_fs {

// The parameter is true for the fallback: it is passed directly as the flag that disables openat2.
class SafeFsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::set_openat2_disabled_for_testing(GetParam()); }
  // Turns openat2 back on, so that the fallback does not carry over into later tests in the same
  // process.
  void TearDown() override { platform::set_openat2_disabled_for_testing(false); }

  std::string at(std::string_view relative) const { return (dir_.path() / relative).string(); }
  std::filesystem::path fs_at(std::string_view relative) const { return dir_.path() / relative; }

  testing::TempDir dir_;
};

inline std::string open_mode_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "OpenatFallback" : "Openat2";
}

}  // namespace vlm::safe_fs

// Suite must derive from TestWithParam<bool>. The namer is fully qualified, so the macro does not
// depend on the enclosing namespace.
#define VLM_IN_BOTH_OPEN_MODES(Suite) \
  INSTANTIATE_TEST_SUITE_P(Modes, Suite, ::testing::Values(false, true), ::vlm::safe_fs::open_mode_name)
