// Process entry: the desktop window, or the stdio bridge to a running desktop instance.
#include <cstdio>
#include <string>
#include <vector>

#include "app/launch_mode.hpp"
#include "app/run.hpp"
#include "app/terminal_session.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (vlm::app::choose_launch_mode(args)) {
    case vlm::app::LaunchMode::BridgeMisused:
      vlm::app::write_error_line(vlm::app::kBridgeArgumentsText);
      return vlm::app::kBridgeMisusedStatus;
    case vlm::app::LaunchMode::StdioBridge:
      return vlm::app::run_bridge_mode();
    case vlm::app::LaunchMode::Desktop:
      break;
  }
  // Before any thread or child of the window exists.
  vlm::app::leave_terminal_session_if_signals_ignored();
  vlm::app::RunOptions options;
#if VLM_TEST_BUILD
  // Test builds only: a WebDriver session may drive the window "main".
  for (const auto& arg : args) options.automation = options.automation || arg == "--automation";
#endif
  vlm::app::run(options);
}
