// Process entry: the desktop window, or the stdio bridge to a running desktop instance.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/launch_mode.hpp"
#include "app/run.hpp"
#include "app/terminal_session.hpp"
#include "core/platform/signal_action.hpp"

int main(int argc, char** argv) {
  // Some launchers leave SIGCHLD ignored, and the kernel then reaps every child before its exit
  // status can be read: the program's waits for what it starts would all fail.
  vlm::platform::restore_default_action(SIGCHLD);
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (vlm::app::choose_launch_mode(args)) {
    case vlm::app::LaunchMode::BridgeMisused:
      vlm::app::write_error_line(vlm::app::kBridgeArgumentsText);
      return vlm::app::kBridgeMisusedStatus;
    case vlm::app::LaunchMode::StdioBridge: return vlm::app::run_bridge_mode();
    case vlm::app::LaunchMode::Desktop: break;
  }
  // Before the program starts a thread or a child of its own.
  vlm::app::leave_terminal_session_if_signals_ignored(argv);
  vlm::app::RunOptions options;
#if VLM_TEST_BUILD
  // Test builds only: a WebDriver session may drive the window "main".
  for (const auto& arg : args) options.automation = options.automation || arg == "--automation";
#endif
  vlm::app::run(options);
}
