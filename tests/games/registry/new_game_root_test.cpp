// The checks a folder and its name pass before a new game's registration is previewed, on real
// folders beside and inside a real data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fakes/temp_dir.hpp"
#include "games/registry/game_root.hpp"
#include "games/registry/registration.hpp"

namespace vlm::games {
namespace {

namespace fs = std::filesystem;

// Places the data root and the games beside each other in one temporary folder, so Games is free
// to register while their common parent overlaps the data.
class NewGameRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "Games" / "Alpha Game");
    roots_.data_root = fs::canonical(dir_ / "data");
  }
  // Builds on the canonical form of the folder, so the results can be compared as plain text. An
  // empty name gives the parent folder itself, with a trailing separator.
  std::string at(std::string_view name) const { return (fs::canonical(dir_.path()) / name).string(); }

  testing::TempDir dir_;
  storage_location::ManagedRoots roots_;
};

TEST_F(NewGameRoot, TakesTheFolderNameTrimmedWhenNoNameIsGiven) {
  auto root = check_new_game_root(roots_, at("Games/Alpha Game"), std::nullopt);
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(root->directory, at("Games/Alpha Game"));
  EXPECT_EQ(root->name, "Alpha Game");
  // The trailing slash is dropped from the directory. U+3000, the ideographic space, is trimmed
  // from the name like an ASCII space.
  auto named = check_new_game_root(roots_, at("Games/Alpha Game") + "/", std::string_view("  Beta\u3000"));
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(named->directory, at("Games/Alpha Game"));
  EXPECT_EQ(named->name, "Beta");
}

TEST_F(NewGameRoot, RefusesTheFilesystemRootAndEveryOverlapWithTheManagersData) {
  fs::create_directories(dir_ / "data" / "Mods" / "inner");
  // Overlap counts in both directions: the data root itself, a folder inside it, and the parent
  // that contains it, which is `at("")`.
  for (const std::string& directory : {std::string("/"), at("data"), at("data/Mods/inner"), at("")}) {
    auto refused = check_new_game_root(roots_, directory, std::nullopt);
    ASSERT_FALSE(refused) << directory;
    EXPECT_EQ(refused.error(), AppError::denied("不能登记文件系统根或与管理器数据重叠的游戏目录")) << directory;
  }
}

TEST_F(NewGameRoot, RefusesAnEmptyNameOrOneWithAControlCharacter) {
  // The first name is empty after trimming. The literal with 0x7F is split because a hex escape
  // would otherwise take the following B as another digit. U+0085 and U+009F are control
  // characters above ASCII, two bytes each in UTF-8, so a test of single bytes below 0x20 would
  // miss them.
  for (const std::string_view name : {std::string_view(" \t "),
                                      std::string_view("A\x7f"
                                                       "B"),
                                      std::string_view("A\u0085B"), std::string_view("A\u009fB")}) {
    auto refused = check_new_game_root(roots_, at("Games/Alpha Game"), name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::invalid("游戏名称不能为空或包含控制字符"));
  }
  // A name taken from the folder passes the same check as a given one. The tab is in the middle,
  // so trimming does not remove it.
  fs::create_directories(dir_ / "Games" / "Tab\tName");
  auto folder_name = check_new_game_root(roots_, at("Games/Tab\tName"), std::nullopt);
  ASSERT_FALSE(folder_name);
  EXPECT_EQ(folder_name.error(), AppError::invalid("游戏名称不能为空或包含控制字符"));
}

TEST_F(NewGameRoot, KeepsTheFolderChecksOfEveryGameRoot) {
  auto relative = check_new_game_root(roots_, "Games/Alpha Game", std::nullopt);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), kNotAbsoluteRootText);
  // Just the refusal is checked here, not its kind or text.
  auto missing = check_new_game_root(roots_, at("Games/Missing"), std::nullopt);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace vlm::games
