// The install root of a library install over a real manager.db and real folders.
#include <ostream>

#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "mods/install_library/install_root.hpp"

namespace vlm::install_library {
namespace {

using testing::LibraryFixture;

// One row of the table below. The defaults describe the common success case: an adapter is
// present, no mod type is asked for and no error is expected.
struct RootCase {
  std::string name;
  // Prepares the fixture; answers the expected root relative to the game folder.
  std::string (*prepare)(LibraryFixture&);
  bool with_adapter = true;
  // Looked up first as a mod type id of the test adapter, and otherwise taken as the root id of a
  // made-up type.
  std::optional<std::string> mod_type;
  std::string error;  // the expected error's display text, empty for success
};

// GoogleTest finds this overload through the namespace of RootCase and prints the case name in
// place of the object's raw bytes.
void PrintTo(const RootCase& c, std::ostream* out) { *out << c.name; }

class InstallRootResolve : public ::testing::TestWithParam<RootCase> {};

TEST_P(InstallRootResolve, GivesTheCheckedFolderOrTheRefusal) {
  const auto& c = GetParam();
  LibraryFixture fixture;
  // Runs before fixture.game() is read further down, so a change to the games row, such as the
  // unknown platform, is in the record that gets resolved. Refused cases ignore the returned path.
  const std::string expected = c.prepare(fixture);
  const auto adapter = c.with_adapter ? std::optional(testing::test_adapter()) : std::nullopt;
  std::optional<records::ModType> mod_type;
  if (c.mod_type) {
    // "plugin" matches a declared type, so the loop replaces this one and the root becomes "data".
    // "docs" and "DATA" match no type id and stay as root ids of the "custom" type, which lets a
    // case name a root that no declared type uses.
    mod_type = testing::mod_type("custom", *c.mod_type);
    for (const auto& type : testing::test_adapter().mod_types) {
      if (type.id == *c.mod_type) mod_type = type;
    }
  }
  const auto root = resolve_install_root(fixture.roots(), fixture.db(), fixture.game(), adapter, mod_type);
  if (!c.error.empty()) {
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().display(), c.error);
    return;
  }
  ASSERT_TRUE(root) << root.error().display();
  // The empty case is kept apart because appending an empty path adds a trailing separator, and
  // the result would then not equal the game folder.
  EXPECT_EQ(*root, expected.empty() ? fixture.game_root() : fixture.game_root() / expected);
}

// For cases that need no change to the fixture; the empty answer stands for the game folder
// itself.
std::string nothing(LibraryFixture&) { return ""; }

// The case names become part of the test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRootResolve,
    ::testing::Values(RootCase{"NoAdapterIsTheGameFolder", nothing, false, std::nullopt},
                      RootCase{"AdapterWithoutModTypeIsTheGameFolder", nothing, true, std::nullopt},
                      RootCase{"ModTypeRootBelowTheGame",
                               [](LibraryFixture& f) {
                                 // The folder exists here, while the next case expects the same
                                 // path without creating it: a missing root folder is no error.
                                 LibraryFixture::make_dir(f.game_root() / "Data");
                                 return std::string("Data");
                               },
                               true, "plugin"},
                      RootCase{"ModTypeRootNotYetCreated", [](LibraryFixture&) { return std::string("Data"); }, true,
                               "plugin"},
                      RootCase{"RootIdDiffersOnlyByCase", nothing, true, "DATA", "无效输入: 适配包的模组类型未声明安装根"},
                      RootCase{"UserRootNotRegistered", nothing, true, "docs",
                               "权限被拒绝: 适配包的用户管理根 docs 尚未登记，请在游戏详情的「用户管理目录」中添加"},
                      RootCase{"UserRootRegistered",
                               [](LibraryFixture& f) {
                                 // The registered folder replaces the game folder as the base, and
                                 // the adapter's relative path "My Mods" is appended to it. It
                                 // lies inside the game folder so that the expected path can be
                                 // given relative to that.
                                 const auto docs = LibraryFixture::make_dir(f.game_root() / "docs");
                                 f.add_user_root("docs", docs);
                                 return std::string("docs/My Mods");
                               },
                               true, "docs"},
                      RootCase{"LinkInsideTheRelativePath",
                               [](LibraryFixture& f) {
                                 // The link leads to another folder of the same game, so the
                                 // refusal is for the link as such and not for leaving the game
                                 // folder.
                                 const auto elsewhere = LibraryFixture::make_dir(f.game_root() / "Elsewhere");
                                 std::filesystem::create_directory_symlink(elsewhere, f.game_root() / "Data");
                                 return std::string("Data");
                               },
                               true, "plugin", "权限被拒绝: 适配包安装根不能经过符号链接"},
                      RootCase{"UnconfirmedPlatform",
                               [](LibraryFixture& f) {
                                 f.exec("UPDATE games SET platform='unknown'");
                                 return std::string();
                               },
                               true, "plugin", "无效输入: 游戏平台尚未确认"}),
    [](const auto& info) { return info.param.name; });

TEST(InstallRootResolve, AGameFolderAboveTheDataRootOverlapsManagerStorage) {
  LibraryFixture fixture;
  // The data root is the "data" folder of the temporary directory, so its parent as game folder
  // contains all of the manager's storage. Without an adapter that folder is itself the install
  // root.
  fixture.exec("UPDATE games SET root_path=?1", {fixture.roots().data_root.parent_path().native()});
  const auto root = resolve_install_root(fixture.roots(), fixture.db(), fixture.game(), std::nullopt, std::nullopt);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), AppError::denied("安装根不能与管理器存储重叠"));
}

TEST(InstallRootResolve, ARelinkedGameFolderIsRefusedFirst) {
  LibraryFixture fixture;
  const auto real = LibraryFixture::make_dir(fixture.temp().path() / "real");
  const auto link = fixture.temp().path() / "linked";
  std::filesystem::create_directory_symlink(real, link);
  fixture.exec("UPDATE games SET root_path=?1", {link.native()});
  // fixture.game() throws when a record does not load, so the record with the linked path does
  // load and the refusal comes from resolving the root.
  const auto root = resolve_install_root(fixture.roots(), fixture.db(), fixture.game(), std::nullopt, std::nullopt);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), ErrorKind::Denied);
  // Just the fixed start of the message is compared, since more text follows the colon.
  EXPECT_TRUE(root.error().text().starts_with("管理器目录已被链接或其他文件替换: ")) << root.error().text();
}

}  // namespace
}  // namespace vlm::install_library
