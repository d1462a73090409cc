/*
 * Exercises the checks that decide which paths the manager may touch: that its own folders are not
 * links, that a path lies under the data root or an intact registered root, and that credential
 * files stay out of reach. The fixture builds a real data root in a temporary folder, and the
 * tests then add, rename or link folders around it. Results are compared with exact paths and
 * error texts, so the base path is made canonical first.
 */
#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::storage_location {
namespace {

using vlm::testing::TempDir;
using vlm::testing::write_file;
namespace fs = std::filesystem;

// Gives the tests a data root with its standard folders already in place; base_ is its parent,
// where game folders and link targets go.
class ManagedRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link, which would make every path built
    // on it non-canonical and fail the checks under test.
    base_ = fs::canonical(tmp_.path());
    // This call also creates the folders: "data" does not exist before it, and the tests use Mods
    // right afterwards.
    auto made = manager_root_paths(base_ / "data");
    ASSERT_TRUE(made) << made.error().display();
    roots_ = *made;
  }
  TempDir tmp_;
  fs::path base_;
  ManagedRoots roots_;
};

TEST_F(ManagedRootsTest, RelinkedOrNonCanonicalFoldersAreRefused) {
  EXPECT_TRUE(check_dir_not_relinked(roots_, roots_.data_root));
  EXPECT_TRUE(check_dir_not_relinked(roots_, roots_.mods_dir()));
  fs::create_directory_symlink(roots_.mods_dir(), base_ / "link");
  // Two ways to reach the real Mods folder by another spelling: through a link, and with a "."
  // component. Both are refused, as the path must equal its canonical form.
  for (const auto& dir : {base_ / "link", base_ / "data" / "." / "Mods"}) {
    auto checked = check_dir_not_relinked(roots_, dir);
    ASSERT_FALSE(checked) << dir;
    EXPECT_EQ(checked.error().display(), "权限被拒绝: 管理器目录已被链接或其他文件替换: " + dir.string());
  }
  // A missing folder is reported as an I/O error, distinct from the permission error for a
  // replaced one.
  EXPECT_EQ(check_dir_not_relinked(roots_, base_ / "missing").error().kind(), ErrorKind::Io);
}

TEST_F(ManagedRootsTest, LinkedStandardFolderStopsManagerRootPaths) {
  const auto data = base_ / "data2";
  fs::create_directories(base_ / "real-mods");
  fs::create_directories(data);
  fs::create_directory_symlink(base_ / "real-mods", data / "Mods");
  EXPECT_FALSE(manager_root_paths(data));
}

TEST_F(ManagedRootsTest, ARootCheckedOncePerScopeIsRememberedOnlyWhileIntact) {
  const std::vector<fs::path> registered = {base_ / "game"};
  const std::string broken_text = "权限被拒绝: 已登记管理根缺失或已被链接替换: " + (base_ / "game").string();
  {
    const RootCheckReuse scope;
    // Missing at first: refused, and not remembered, so the root is seen once it is made.
    auto missing = check_registered_root_intact(roots_, base_ / "game" / "a.txt", registered, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), broken_text);
    // Making the folder inside the same scope shows that the earlier failure was not kept; a
    // remembered refusal would make the next check fail.
    fs::create_directories(base_ / "game");
    EXPECT_EQ(check_registered_root_intact(roots_, base_ / "game" / "a.txt", registered, false).value(),
              base_ / "game" / "a.txt");
    EXPECT_EQ(absolute_registered_root(base_ / "game").value(), base_ / "game");
  }
  // The next scope finds the root relinked.
  fs::rename(base_ / "game", base_ / "game-real");
  fs::create_directory_symlink(base_ / "game-real", base_ / "game");
  // A new scope starts without the earlier success, so the link is noticed. Reusing the first
  // scope's answer here would accept a root that now leads elsewhere.
  const RootCheckReuse next;
  auto relinked = check_registered_root_intact(roots_, base_ / "game" / "a.txt", registered, false);
  ASSERT_FALSE(relinked);
  EXPECT_EQ(relinked.error().display(), broken_text);
  // This function resolves the link and returns its target, while the intact check refuses the
  // same root.
  EXPECT_EQ(absolute_registered_root(base_ / "game").value(), base_ / "game-real");
}

TEST_F(ManagedRootsTest, RegisteredRootsAnyLocationAndTheCredentialArea) {
  fs::create_directories(base_ / "game");
  // The second root is never created. It must not block paths under the first root or under the
  // data root, only paths under itself.
  const std::vector<fs::path> registered = {base_ / "game", base_ / "deleted-game"};
  EXPECT_EQ(check_registered_root_intact(roots_, base_ / "game" / "a.txt", registered, false).value(),
            base_ / "game" / "a.txt");
  EXPECT_EQ(check_registered_root_intact(roots_, roots_.mods_dir() / "x", registered, false).value(),
            roots_.mods_dir() / "x");

  auto broken = check_registered_root_intact(roots_, base_ / "deleted-game" / "a", registered, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "权限被拒绝: 已登记管理根缺失或已被链接替换: " + (base_ / "deleted-game").string());

  auto escaped = check_registered_root_intact(roots_, base_ / "elsewhere", registered, false);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().kind(), ErrorKind::PathEscape);
  // The message lists the roots that were allowed: the data root and "game", but not the
  // registered root that is missing.
  EXPECT_EQ(escaped.error().text(), (base_ / "elsewhere").string() + " 不在允许的目录内 (" + roots_.data_root.string() +
                                        ", " + (base_ / "game").string() + ")");
  // With the last argument true, a path outside all the roots is accepted.
  EXPECT_TRUE(check_registered_root_intact(roots_, base_ / "elsewhere", registered, true));

  const std::string credential_text = "权限被拒绝: 凭据目录和 .env 不可通过文件或 Agent 工具访问";
  // Covers the private folder of the data root, a ".env." name in other letter case, and ".env" as
  // a folder in the middle of a path.
  for (const auto& p : {roots_.data_root / "private" / "x", base_ / "game" / ".ENV.local", base_ / "game" / ".env" / "x"}) {
    auto refused = check_registered_root_intact(roots_, p, registered, false);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error().display(), credential_text);
  }
  // The name only begins with the same letters; without a dot after ".env" it is an ordinary file.
  EXPECT_TRUE(check_registered_root_intact(roots_, base_ / "game" / ".envrc", registered, false));

  // After a move the whole fixed application folder is refused, not only its "private".
  fs::create_directories(base_ / "app");
  const auto moved = with_app_folder(roots_, base_ / "app");
  ASSERT_TRUE(moved.app_folder);
  // The any-location flag is on, yet the path is still refused, so the credential rule outranks
  // it.
  auto in_app = check_registered_root_intact(moved, base_ / "app" / "logs", {}, true);
  ASSERT_FALSE(in_app);
  EXPECT_EQ(in_app.error().display(), credential_text);
}

TEST_F(ManagedRootsTest, OverlapsManagerDataBothWays) {
  // A parent of the data root overlaps as much as a child does, since working on the parent would
  // reach the manager's data.
  EXPECT_TRUE(overlaps_manager_data(roots_, base_));
  EXPECT_TRUE(overlaps_manager_data(roots_, roots_.data_root));
  EXPECT_TRUE(overlaps_manager_data(roots_, roots_.mods_dir() / "x"));
  EXPECT_FALSE(overlaps_manager_data(roots_, base_ / "game"));
  // Once an application folder is set, paths inside it count as manager data too.
  EXPECT_TRUE(overlaps_manager_data(with_app_folder(roots_, base_ / "app"), base_ / "app" / "x"));
}

}  // namespace
}  // namespace vlm::storage_location
