/*
 * Checks the address the front end is loaded from and which URLs count as the application's own
 * pages, for embedded files and for a development server.
 */
#include "shell/front_end_origin.hpp"

#include <gtest/gtest.h>

namespace vlm::shell {
namespace {

TEST(FrontEndOrigin, EmbeddedFilesLiveUnderTheShellsScheme) {
  AppConfig config;
  config.dev_url = "http://localhost:1420";
  EXPECT_EQ(front_end_url(config, "index.html"), "vlm://localhost/index.html");
  EXPECT_TRUE(is_own_page(config, "vlm://localhost/games/1"));
  EXPECT_TRUE(is_own_page(config, "vlm://localhost"));
  // The host must end where "localhost" does; comparing prefixes alone would accept this one.
  EXPECT_FALSE(is_own_page(config, "vlm://localhost.example.org/"));
  EXPECT_FALSE(is_own_page(config, "http://localhost:1420/index.html"));
  EXPECT_FALSE(is_own_page(config, "about:blank"));
}

TEST(FrontEndOrigin, DevelopmentBuildsUseTheDevelopmentServer) {
  AppConfig config;
  // The trailing slash must not be doubled in the joined URL.
  config.dev_url = "http://localhost:1420/";
  config.use_dev_server = true;
  EXPECT_EQ(front_end_url(config, "index.html"), "http://localhost:1420/index.html");
  EXPECT_TRUE(is_own_page(config, "http://localhost:1420/settings"));
  // Port 14200 begins with the text "1420" but is another origin.
  EXPECT_FALSE(is_own_page(config, "http://localhost:14200/"));
  EXPECT_FALSE(is_own_page(config, "vlm://localhost/index.html"));
}

}  // namespace
}  // namespace vlm::shell
