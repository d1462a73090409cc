// For a test that raises the program's stop: lowers it again when the test's scope ends, however
// the test ends, so the next test of the binary starts with a fresh one.
#pragma once

#include "core/util/program_stop.hpp"

namespace vlm::testing {

struct ProgramStopLowered {
  ProgramStopLowered() = default;
  ProgramStopLowered(const ProgramStopLowered&) = delete;
  ProgramStopLowered& operator=(const ProgramStopLowered&) = delete;
  ~ProgramStopLowered() { util::reset_program_stop(); }
};

}  // namespace vlm::testing
