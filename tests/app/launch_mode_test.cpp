/*
 * Checks how choose_launch_mode maps an argument list to a mode, with one parameterised test run
 * over a table of command lines. The exact switch on its own selects the bridge, the switch with
 * company is misuse, and its absence means the desktop.
 */
#include "app/launch_mode.hpp"

#include <gtest/gtest.h>

namespace vlm::app {
namespace {

struct ModeCase {
  // Becomes the test name's suffix, so it must be unique in the table and hold no spaces or
  // dashes.
  std::string name;
  // Excludes the program name: a start without arguments is an empty list.
  std::vector<std::string> args;
  LaunchMode mode;
};

class ChooseLaunchMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ChooseLaunchMode, LooksForTheExactSwitch) { EXPECT_EQ(choose_launch_mode(GetParam().args), GetParam().mode); }

// Matching is on the whole, case-sensitive argument, so "--mcp-stdio=1" still gives Desktop, while
// repeating the exact switch gives BridgeMisused.
INSTANTIATE_TEST_SUITE_P(CommandLines, ChooseLaunchMode,
                         ::testing::Values(ModeCase{"NoArguments", {}, LaunchMode::Desktop},
                                           ModeCase{"FileArgument", {"/home/user/mod.zip"}, LaunchMode::Desktop},
                                           ModeCase{"HelpSwitch", {"--help"}, LaunchMode::Desktop},
                                           ModeCase{"UpperCaseSwitch", {"--MCP-STDIO"}, LaunchMode::Desktop},
                                           ModeCase{"SwitchWithValue", {"--mcp-stdio=1"}, LaunchMode::Desktop},
                                           ModeCase{"SingleDashSwitch", {"-mcp-stdio"}, LaunchMode::Desktop},
                                           ModeCase{"SwitchAlone", {"--mcp-stdio"}, LaunchMode::StdioBridge},
                                           ModeCase{"SwitchThenArgument", {"--mcp-stdio", "x"}, LaunchMode::BridgeMisused},
                                           ModeCase{"ArgumentThenSwitch", {"x", "--mcp-stdio"}, LaunchMode::BridgeMisused},
                                           ModeCase{
                                               "SwitchTwice", {"--mcp-stdio", "--mcp-stdio"}, LaunchMode::BridgeMisused}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::app
