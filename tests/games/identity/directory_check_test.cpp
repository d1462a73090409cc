// The folder check and fingerprint of online identity over real folders: the entry limit, links,
// unsafe names, what changes the fingerprint, and the folders that are never examined.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/temp_dir.hpp"
#include "games/identity/directory_check.hpp"

namespace vlm::game_identity {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh game folder beside a manager data folder under one temporary base. That
// layout matters to the overlap checks: the base contains the data folder, while the game folder
// lies next to it.
class DirectoryFingerprints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, so a refusal for a link can only come from
    // one that a test creates itself.
    base_ = fs::canonical(dir_.path());
    auto roots = storage_location::manager_root_paths(base_ / "data");
    ASSERT_TRUE(roots) << roots.error().debug();
    roots_ = *roots;
    game_ = base_ / "Game";
    fs::create_directories(game_ / "Data" / "Deep");
    testing::write_file(game_ / "game.bin", "1");
  }
  // A failure is recorded without ending the test and yields an empty fingerprint, so callers can
  // compare results without checking them first.
  DirectoryFingerprint fingerprint() {
    auto result = fingerprint_game_directory(roots_, game_.string());
    EXPECT_TRUE(result) << result.error().debug();
    return result.value_or(DirectoryFingerprint{});
  }
  // Returns the error text, or an empty string when the folder was accepted, so a folder let
  // through by mistake fails the comparison with the expected text.
  std::string refusal(const fs::path& folder) {
    auto result = fingerprint_game_directory(roots_, folder.string());
    return result ? std::string() : result.error().text();
  }
  testing::TempDir dir_;
  fs::path base_;
  fs::path game_;
  storage_location::ManagedRoots roots_;
};

TEST_F(DirectoryFingerprints, TopLevelChangesCountAndDeeperOnesDoNot) {
  const DirectoryFingerprint first = fingerprint();
  EXPECT_EQ(first.fingerprint.size(), 64u);
  EXPECT_EQ(first.signals, (std::vector<std::string>{"directory: Data", "file: game.bin"}));
  EXPECT_EQ(fingerprint().fingerprint, first.fingerprint);
  // Adding a file in Deep changes the times of Deep but not those of Data, the direct child. The
  // same file placed straight into Data would alter Data's own modification time.
  testing::write_file(game_ / "Data" / "Deep" / "x.txt", "deep");
  EXPECT_EQ(fingerprint().fingerprint, first.fingerprint);
  // The new text is two bytes instead of one, so the file's size differs even if its timestamp
  // happens to stay the same.
  testing::write_file(game_ / "game.bin", "22");
  EXPECT_NE(fingerprint().fingerprint, first.fingerprint);
}

TEST_F(DirectoryFingerprints, LinksAmongTheChildrenAreLeftOut) {
  const DirectoryFingerprint before = fingerprint();
  fs::create_symlink(game_ / "game.bin", game_ / "link.bin");
  // The link changes the folder's own times, so compare the signals, which name every child hashed.
  EXPECT_EQ(fingerprint().signals, before.signals);
}

TEST_F(DirectoryFingerprints, FiveHundredTwelveChildrenAndNoMore) {
  fs::remove_all(game_);
  fs::create_directories(game_);
  for (int i = 0; i < 511; ++i) testing::write_file(game_ / ("f" + std::to_string(i)), "");
  // 511 files and this link make exactly 512 children. The link counts towards the limit although
  // it is left out of the signals, so one more file makes 513 and is refused. The signals stop at
  // 32 however many children there are.
  fs::create_symlink("f0", game_ / "zz-link");
  const DirectoryFingerprint full = fingerprint();
  EXPECT_EQ(full.signals.size(), 32u);
  testing::write_file(game_ / "one-more", "");
  EXPECT_EQ(refusal(game_), "Directory entry limit exceeded");
}

TEST_F(DirectoryFingerprints, UnsafeChildNamesFailTheWholeFingerprint) {
  // The name hides a zero-width space, U+200B. Unlike a link, such a child is not skipped: it
  // fails the whole folder.
  testing::write_file(game_ / "a\u200bb", "");
  EXPECT_EQ(refusal(game_), "Directory entry name exceeds safe limits");
}

TEST_F(DirectoryFingerprints, FoldersThatAreNeverExamined) {
  fs::create_directory_symlink(game_, base_ / "GameLink");
  EXPECT_EQ(refusal(base_ / "GameLink"), "Game root must be a real directory, not a link");
  EXPECT_EQ(refusal("/"), "Filesystem roots are not game directories");
  EXPECT_EQ(refusal(roots_.data_root / "Mods"), "Game directory overlaps manager data");
  // Overlap is refused in both directions: the case before lies inside the data root, and this
  // folder contains it.
  EXPECT_EQ(refusal(base_), "Game directory overlaps manager data");
  EXPECT_EQ(refusal("/usr/share"), "Sensitive system directory");
  EXPECT_EQ(refusal("/var"), "Select a specific game directory");
  // The folder is really created, so the refusal is owed to its name and not to its absence. The
  // Windows folder below is handled the same way, and it is refused by name even beneath a
  // temporary directory.
  fs::create_directories(base_ / "x" / ".ssh");
  EXPECT_EQ(refusal(base_ / "x" / ".ssh"), "Sensitive credential directory");
  fs::create_directories(base_ / "Windows" / "Games");
  EXPECT_EQ(refusal(base_ / "Windows" / "Games"), "Sensitive system directory");
  EXPECT_EQ(refusal("Game"), "Select a bounded absolute game directory");
}

}  // namespace
}  // namespace vlm::game_identity
