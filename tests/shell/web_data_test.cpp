// Where the web view keeps the page's data, and the move of an earlier build's folder, on real
// folders.
#include "shell/web_data.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/file_modes.hpp"
#include "fakes/temp_dir.hpp"
#include "storage/credentials/plain_files.hpp"

namespace vlm::shell {
namespace {

namespace fs = std::filesystem;
using vlm::testing::mode_of;
using vlm::testing::TempDir;
using vlm::testing::UsualUmask;

TEST(WebDataFolders, LiveUnderTheIdentifierWhateverTheCommandsName) {
  // The data argument already ends in the identifier and only gains private/webview. The cache
  // argument is the shared base, so the identifier is put in between.
  const auto folders = web_data_folders("/home/u/.local/share/com.marrowick.vlm", "/home/u/.cache", "com.marrowick.vlm");
  EXPECT_EQ(folders.data, fs::path("/home/u/.local/share/com.marrowick.vlm/private/webview"));
  EXPECT_EQ(folders.cache, fs::path("/home/u/.cache/com.marrowick.vlm/webview"));
}

TEST(AdoptLegacyWebData, MovesTheEarlierFolderWithWhatItHolds) {
  TempDir tmp;
  vlm::testing::write_file(tmp / "velmora" / "storage" / "LocalStorage" / "localstorage.sqlite3", "stored");
  // Neither the target nor the two folders above it exist yet, so the move has to make the parents
  // first.
  const auto target = tmp / "com.marrowick.vlm" / "private" / "webview";
  ASSERT_TRUE(adopt_legacy_web_data(tmp / "velmora", target));
  EXPECT_FALSE(fs::exists(tmp / "velmora"));
  EXPECT_EQ(vlm::testing::read_file(target / "storage" / "LocalStorage" / "localstorage.sqlite3"), "stored");
}

TEST(AdoptLegacyWebData, LeavesBothAloneWhenTheNewFolderIsThereAndSaysSo) {
  TempDir tmp;
  vlm::testing::write_file(tmp / "velmora" / "old", "earlier");
  vlm::testing::write_file(tmp / "new" / "current", "now");
  auto moved = adopt_legacy_web_data(tmp / "velmora", tmp / "new");
  ASSERT_FALSE(moved);
  // The refusal names both paths, source first, so a user can find the data that stayed behind.
  EXPECT_EQ(moved.error().display(), "IO 错误: " + (tmp / "velmora").string() + " -> " + (tmp / "new").string() +
                                         ": the target exists, the earlier data is not merged into it");
  EXPECT_EQ(vlm::testing::read_file(tmp / "velmora" / "old"), "earlier");
  EXPECT_EQ(vlm::testing::read_file(tmp / "new" / "current"), "now");
  // Without this check, a merge that copied the old file in and kept the source would pass.
  EXPECT_FALSE(fs::exists(tmp / "new" / "old"));
}

TEST(AdoptLegacyWebData, TakesNothingThatIsNoFolderOfItsOwn) {
  // All three sources below answer success without a move: having nothing to adopt is not an
  // error, and the checks on the targets show that none is created as a side effect.
  TempDir tmp;
  // Absent, a file, and a link to a folder elsewhere.
  ASSERT_TRUE(adopt_legacy_web_data(tmp / "velmora", tmp / "a"));
  EXPECT_FALSE(fs::exists(tmp / "a"));
  vlm::testing::write_file(tmp / "file", "x");
  ASSERT_TRUE(adopt_legacy_web_data(tmp / "file", tmp / "b"));
  EXPECT_FALSE(fs::exists(tmp / "b"));
  EXPECT_TRUE(fs::exists(tmp / "file"));
  vlm::testing::write_file(tmp / "elsewhere" / "f", "y");
  // Moving the link would leave the web data pointing at a folder outside the target, so the link
  // itself must stay where it is.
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
  // A path below a regular file cannot be created, so this fails on the file system itself and not
  // on the check for an existing target.
  auto moved = adopt_legacy_web_data(tmp / "velmora", tmp / "blocked" / "webview");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::Io);
  // The source has to outlive a failed move, since it is the only copy of the data.
  EXPECT_EQ(vlm::testing::read_file(tmp / "velmora" / "old"), "earlier");
}

// A user's folders: data and cache, the application folder not made yet.
class PrepareWebData : public ::testing::Test {
 protected:
  // Canonical form takes links out of the temporary folder's own path, so the expected paths
  // compare equal to resolved ones and the only links in play are those a test makes.
  fs::path root() const { return fs::canonical(tmp_.path()); }
  fs::path app() const { return root() / "data" / "com.marrowick.vlm"; }
  fs::path cache() const { return root() / "cache"; }
  // The earlier data folder lies beside the application folder, not inside it, so a move crosses
  // from one to the other under the same parent.
  fs::path legacy_data() const { return root() / "data" / "velmora"; }
  fs::path legacy_cache() const { return cache() / "velmora"; }
  // Can be called again within a test; the later call then meets the folders the earlier one made.
  Result<PreparedWebData> prepare() {
    return prepare_web_data(app(), cache(), "com.marrowick.vlm", legacy_data(), legacy_cache());
  }

  // Declared before tmp_, so it is constructed first and destroyed last: the temporary folder is
  // made and removed while it is in force.
  UsualUmask umask_;
  TempDir tmp_;
};

TEST_F(PrepareWebData, MakesThePrivateFolderAndTheWebViewsFoldersTheUsersAlone) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->folders.data, app() / "private" / "webview");
  EXPECT_EQ(prepared->folders.cache, cache() / "com.marrowick.vlm" / "webview");
  EXPECT_TRUE(prepared->left_behind.empty());
  // The folder between the two, private, is checked as well: 0700 on it closes everything below it
  // to other users.
  for (const auto& folder : {app() / "private", prepared->folders.data, prepared->folders.cache}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
}

TEST_F(PrepareWebData, AnEarlierBuildsFoldersMoveInAndAreNarrowed) {
  vlm::testing::write_file(legacy_data() / "localstorage" / "choices", "dark");
  vlm::testing::write_file(legacy_cache() / "cached", "c");
  // A folder that is renamed keeps its mode. Starting from 0755 therefore shows that the 0700
  // checked below comes from a separate narrowing after the move.
  fs::permissions(legacy_data(), fs::perms(0755));
  fs::permissions(legacy_cache(), fs::perms(0755));
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_TRUE(prepared->left_behind.empty());
  EXPECT_FALSE(fs::exists(legacy_data()));
  EXPECT_FALSE(fs::exists(legacy_cache()));
  EXPECT_EQ(vlm::testing::read_file(prepared->folders.data / "localstorage" / "choices"), "dark");
  EXPECT_EQ(vlm::testing::read_file(prepared->folders.cache / "cached"), "c");
  EXPECT_EQ(mode_of(prepared->folders.data), 0700u);
  EXPECT_EQ(mode_of(prepared->folders.cache), 0700u);
}

TEST_F(PrepareWebData, AnEarlierFolderThatStaysIsReportedAtEveryPreparation) {
  // The user's folders were made before and used since; an earlier build's data came back beside.
  ASSERT_TRUE(prepare());
  vlm::testing::write_file(legacy_data() / "old", "earlier");
  // Two rounds show that the report is not a one-time notice: nothing is moved or marked, so the
  // next start finds the same folder and says so again.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto prepared = prepare();
    // A folder left behind is a message within a successful result; the application can still
    // start with the current data.
    ASSERT_TRUE(prepared) << prepared.error().display();
    ASSERT_EQ(prepared->left_behind.size(), 1u);
    EXPECT_EQ(prepared->left_behind[0], "IO 错误: " + legacy_data().string() + " -> " + prepared->folders.data.string() +
                                            ": the target exists, the earlier data is not merged into it");
    EXPECT_EQ(vlm::testing::read_file(legacy_data() / "old"), "earlier");
  }
}

TEST_F(PrepareWebData, AWebViewFolderThatIsALinkOrAFileIsRefused) {
  fs::create_directories(root() / "elsewhere");
  ASSERT_TRUE(prepare());
  // fs::remove takes only an empty folder, which this one is because nothing has been written
  // since prepare made it.
  fs::remove(app() / "private" / "webview");
  fs::create_directory_symlink(root() / "elsewhere", app() / "private" / "webview");
  auto refused = prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), credentials::kPlainDirectoryText);

  // Removes the link and not the folder it points to. With the data side cleared, the second
  // refusal can only come from the cache side.
  fs::remove(app() / "private" / "webview");
  fs::remove(cache() / "com.marrowick.vlm" / "webview");
  vlm::testing::write_file(cache() / "com.marrowick.vlm" / "webview", "not a folder");
  refused = prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), credentials::kPlainDirectoryText);
}

}  // namespace
}  // namespace vlm::shell
