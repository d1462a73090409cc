/*
 * Checks the arguments and folders used for the Playwright server: the current and older argument
 * lists, the downloads folder under the data root, and the search for an output folder left from
 * earlier use. The search tests redirect the environment to temporary folders, so the result does
 * not depend on the machine's own folders.
 */
#include <gtest/gtest.h>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "storage/mcp_presets/playwright.hpp"

namespace vlm::mcp_presets {
namespace {

using vlm::testing::ScopedEnv;
using vlm::testing::TempDir;

TEST(PlaywrightArgs, DefaultListNamesTheOutputFolderLast) {
  EXPECT_EQ(playwright_default_args("/d"),
            (std::vector<std::string>{"--browser=chromium", "--headless", "--sandbox", "--isolated", "--no-webmcp",
                                      "--file-paths=absolute", "--output-dir", "/d"}));
  auto legacy = legacy_playwright_args("/l");
  // Six npx arguments come first, followed by three for the output, nine in total; the two
  // comparisons below split the list at that point.
  ASSERT_EQ(legacy.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(legacy.begin(), legacy.begin() + 6), playwright_npx_args());
  EXPECT_EQ(std::vector<std::string>(legacy.begin() + 6, legacy.end()),
            (std::vector<std::string>{"--file-paths=absolute", "--output-dir", "/l"}));
}

TEST(DownloadsDirPath, IsTheDataRootsPlaywrightDownloadsFolder) {
  EXPECT_EQ(downloads_dir_path("/srv/data").value(), "/srv/data/downloads/Playwright");
  // A relative root and one that is not valid UTF-8 both end in the same error.
  for (const auto& root : {std::filesystem::path("relative/root"), std::filesystem::path("/srv/\xff/data")}) {
    auto text = downloads_dir_path(root);
    ASSERT_FALSE(text) << root;
    EXPECT_EQ(text.error(), AppError::invalid("无法确定 Playwright MCP 下载目录的绝对路径"));
  }
}

class LegacyPlaywrightDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* name : {"home", "data", "tmp"}) std::filesystem::create_directories(tmp_ / name);
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
    // Without this variable the downloads folder is taken to be Downloads under HOME, which the
    // order test relies on.
    env_.unset("XDG_DOWNLOAD_DIR");
    env_.set("TMPDIR", (tmp_ / "tmp").string());
  }

  // Creates an earlier output folder below a known folder and returns its canonical path, the form
  // in which the search reports it.
  std::filesystem::path make(const std::filesystem::path& known) {
    const auto folder = known / "Velmora" / "Playwright";
    std::filesystem::create_directories(folder);
    return std::filesystem::canonical(folder);
  }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(LegacyPlaywrightDir, IsNoneWhenNoEarlierFolderExists) { EXPECT_EQ(find_legacy_playwright_dir(), std::nullopt); }

TEST_F(LegacyPlaywrightDir, PrefersDownloadsThenDataThenHomeThenTemp) {
  // Folders are added from the lowest priority to the highest and none is removed, so each new one
  // must win over all those already there.
  const auto in_tmp = make(tmp_ / "tmp");
  EXPECT_EQ(find_legacy_playwright_dir(), in_tmp);
  const auto in_home = make(tmp_ / "home");
  EXPECT_EQ(find_legacy_playwright_dir(), in_home);
  const auto in_data = make(tmp_ / "data");
  EXPECT_EQ(find_legacy_playwright_dir(), in_data);
  const auto in_downloads = make(tmp_ / "home" / "Downloads");
  EXPECT_EQ(find_legacy_playwright_dir(), in_downloads);
}

TEST_F(LegacyPlaywrightDir, FollowsTheUsersDownloadsFolderAndResolvesLinks) {
  std::filesystem::create_directories(tmp_ / "elsewhere");
  const auto real = make(tmp_ / "elsewhere");
  std::filesystem::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "dl");
  // The search starts at the link "dl", but the expected path lies under "elsewhere", so the
  // result must have its links resolved.
  env_.set("XDG_DOWNLOAD_DIR", (tmp_ / "dl").string());
  EXPECT_EQ(find_legacy_playwright_dir(), real);
}

}  // namespace
}  // namespace vlm::mcp_presets
