// Runs a helper program that counts the steps it takes on its standard output and may be killed at
// one of them: the crash tests start one, kill it at every step in turn and look at what it left.
#pragma once

#include <string>
#include <vector>

namespace vlm::testing {

struct CountingRun {
  bool killed = false;  // ended by SIGKILL
  int exit_code = -1;   // its status when it exited
  long count = 0;       // the number it printed, 0 when none
};

// Starts `program` with `args`, waits for its end and reads the count it printed. Throws where the
// program cannot be started, so that the calling test fails.
CountingRun run_counting_helper(const std::string& program, const std::vector<std::string>& args);

}  // namespace vlm::testing
