// Where the web view keeps the page's data, and the move of an earlier build's folder, on real
// folders.
#include "shell/web_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/temp_dir.hpp"

namespace vlm::shell {
namespace {

namespace fs = std::filesystem;
using vlm::testing::TempDir;

TEST(WebDataFolders, LiveUnderTheIdentifierWhateverTheCommandsName) {
  const auto folders = web_data_folders("/home/u/.local/share/com.marrowick.vlm", "/home/u/.cache", "com.marrowick.vlm");
  EXPECT_EQ(folders.data, fs::path("/home/u/.local/share/com.marrowick.vlm/private/webview"));
  EXPECT_EQ(folders.cache, fs::path("/home/u/.cache/com.marrowick.vlm/webview"));
}

TEST(AdoptLegacyWebData, MovesTheEarlierFolderWithWhatItHolds) {
  TempDir tmp;
  vlm::testing::write_file(tmp / "velmora" / "storage" / "LocalStorage" / "localstorage.sqlite3", "stored");
  const auto target = tmp / "com.marrowick.vlm" / "private" / "webview";
  ASSERT_TRUE(adopt_legacy_web_data(tmp / "velmora", target));
  EXPECT_FALSE(fs::exists(tmp / "velmora"));
  EXPECT_EQ(vlm::testing::read_file(target / "storage" / "LocalStorage" / "localstorage.sqlite3"), "stored");
}

TEST(AdoptLegacyWebData, LeavesBothAloneWhenTheNewFolderIsThere) {
  TempDir tmp;
  vlm::testing::write_file(tmp / "velmora" / "old", "earlier");
  vlm::testing::write_file(tmp / "new" / "current", "now");
  ASSERT_TRUE(adopt_legacy_web_data(tmp / "velmora", tmp / "new"));
  EXPECT_EQ(vlm::testing::read_file(tmp / "velmora" / "old"), "earlier");
  EXPECT_EQ(vlm::testing::read_file(tmp / "new" / "current"), "now");
  EXPECT_FALSE(fs::exists(tmp / "new" / "old"));
}

TEST(AdoptLegacyWebData, TakesNothingThatIsNoFolderOfItsOwn) {
  TempDir tmp;
  // Absent, a file, and a link to a folder elsewhere.
  ASSERT_TRUE(adopt_legacy_web_data(tmp / "velmora", tmp / "a"));
  EXPECT_FALSE(fs::exists(tmp / "a"));
  vlm::testing::write_file(tmp / "file", "x");
  ASSERT_TRUE(adopt_legacy_web_data(tmp / "file", tmp / "b"));
  EXPECT_FALSE(fs::exists(tmp / "b"));
  EXPECT_TRUE(fs::exists(tmp / "file"));
  vlm::testing::write_file(tmp / "elsewhere" / "f", "y");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "link");
  ASSERT_TRUE(adopt_legacy_web_data(tmp / "link", tmp / "c"));
  EXPECT_FALSE(fs::exists(tmp / "c"));
  EXPECT_TRUE(fs::is_symlink(tmp / "link"));
}

TEST(AdoptLegacyWebData, AMoveThatCannotHappenFailsAndKeepsTheData) {
  TempDir tmp;
  vlm::testing::write_file(tmp / "velmora" / "old", "earlier");
  // The folder above the target is a file: the target cannot be made.
  vlm::testing::write_file(tmp / "blocked", "x");
  auto moved = adopt_legacy_web_data(tmp / "velmora", tmp / "blocked" / "webview");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::Io);
  EXPECT_EQ(vlm::testing::read_file(tmp / "velmora" / "old"), "earlier");
}

}  // namespace
}  // namespace vlm::shell
