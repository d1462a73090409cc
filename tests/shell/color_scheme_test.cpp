/*
 * Checks the mapping of the desktop portal's colour scheme number to a dark preference; 0 and the
 * unknown 7 both give no value.
 */
#include <gtest/gtest.h>

#include "shell/color_scheme.hpp"

namespace vlm::shell {
namespace {

TEST(PortalColorScheme, DarkAndLightAreCopiedAndNoPreferenceLeavesGtkAlone) {
  EXPECT_EQ(prefer_dark_from_color_scheme(1), std::optional<bool>(true));
  EXPECT_EQ(prefer_dark_from_color_scheme(2), std::optional<bool>(false));
  EXPECT_EQ(prefer_dark_from_color_scheme(0), std::nullopt);
  EXPECT_EQ(prefer_dark_from_color_scheme(7), std::nullopt);
}

}  // namespace
}  // namespace vlm::shell
