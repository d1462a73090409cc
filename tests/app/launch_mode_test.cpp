#include "app/launch_mode.hpp"

#include <gtest/gtest.h>

namespace vlm::app {
namespace {

struct ModeCase {
  std::vector<std::string> args;
  LaunchMode mode;
};

class ChooseLaunchMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ChooseLaunchMode, LooksForTheExactSwitch) {
  EXPECT_EQ(choose_launch_mode(GetParam().args), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ChooseLaunchMode,
    ::testing::Values(ModeCase{{}, LaunchMode::Desktop}, ModeCase{{"/home/user/mod.zip"}, LaunchMode::Desktop},
                      ModeCase{{"--help"}, LaunchMode::Desktop}, ModeCase{{"--MCP-STDIO"}, LaunchMode::Desktop},
                      ModeCase{{"--mcp-stdio=1"}, LaunchMode::Desktop}, ModeCase{{"-mcp-stdio"}, LaunchMode::Desktop},
                      ModeCase{{"--mcp-stdio"}, LaunchMode::StdioBridge},
                      ModeCase{{"--mcp-stdio", "x"}, LaunchMode::BridgeMisused},
                      ModeCase{{"x", "--mcp-stdio"}, LaunchMode::BridgeMisused},
                      ModeCase{{"--mcp-stdio", "--mcp-stdio"}, LaunchMode::BridgeMisused}));

}  // namespace
}  // namespace vlm::app
