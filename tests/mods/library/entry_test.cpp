// Library names, keys, categories and the layout of an entry's files.
#include "mods/library/entry.hpp"

#include <gtest/gtest.h>

#include "core/util/digest.hpp"
#include "library_fixture.hpp"

namespace vlm::mod_library {
namespace {

namespace fs = std::filesystem;

// Pins down the naming rules with tables of inputs and the category rules against a real database
// and mods folder. A table row feeds one parameterized test and its name becomes the test's name,
// so it has to be unique and alphanumeric. The category tests need the fixture because a directory
// name depends both on the rows already stored and on the folders already on disk. The layout
// tests create no files and compare paths joined under a root of "/data".
struct NameCase {
  const char* name;
  std::string text;
  std::string fallback;
  std::string expected;
};

class SanitizeLibraryName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizeLibraryName, GivesOneSafeComponent) {
  EXPECT_EQ(sanitize_library_name(GetParam().text, GetParam().fallback), GetParam().expected);
}

// Counts pieces, not bytes: a three-byte character repeated 30 times gives 90 bytes. Zero or
// negative times give an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The limit is 80 bytes, counted in UTF-8: 26 three-byte characters take 78, and a 27th would end
// at byte 81, so it is dropped whole. The fallback has two uses here: it replaces a name with
// nothing left in it, and it goes in front of a reserved Windows device name, whose extension and
// letter case do not matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeLibraryName,
    ::testing::Values(NameCase{"ColonBecomesHyphen", "Fallout: New Vegas", "game", "Fallout- New Vegas"},
                      NameCase{"OnlyDotsAndSpaces", " . . ", "game", "game"},
                      NameCase{"ReservedDeviceName", "CON", "game", "game-CON"},
                      NameCase{"ReservedWithExtension", "nul.txt", "mod", "mod-nul.txt"},
                      NameCase{"ForbiddenAndControlCharacters", "a/b\\c<d>e|f?g*h\"i\x01j", "mod", "a-b-c-d-e-f-g-h-i-j"},
                      NameCase{"OtherWhiteSpaceBecomesSpace", "a\u00a0b\u3000c", "mod", "a b c"},
                      NameCase{"LeadingTildesDotsAndTrailingDotsGo", "~.~Mods.. ", "mod", "Mods"},
                      NameCase{"AsciiCutAt80Bytes", repeat("a", 100), "mod", repeat("a", 80)},
                      NameCase{"ChineseCutOnCharacterBoundary", repeat("模", 30), "mod", repeat("模", 26)}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs of spaces inside the name shrink to one, so two spellings of a game meet in one key.
TEST(GameNameKey, JoinsLowerCasedWords) {
  EXPECT_EQ(game_name_key("  Stardew   VALLEY "), "stardew valley");
  EXPECT_EQ(game_name_key("Skyrim"), game_name_key("skyrim "));
}

// The trimmed name keeps its letter case for display and the key is the lower-cased form. The
// ideographic space U+3000 is trimmed like an ASCII one.
TEST(NormalizeGameName, RefusesEmptyNamesAndControlCharacters) {
  auto ok = normalize_game_name("  Stardew Valley\u3000");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "Stardew Valley");
  EXPECT_EQ(ok->key, "stardew valley");
  EXPECT_EQ(normalize_game_name(" \t ").error(), AppError::invalid("游戏名称为空或含控制字符"));
  // 0x7f is a control character above the printable range, so a check for bytes below 0x20 alone
  // would let it through.
  EXPECT_EQ(normalize_game_name("Sky\x7frim").error(), AppError::invalid("游戏名称为空或含控制字符"));
}

// Both sides of the length limit are tested, 80 accepted and 81 refused. An underscore may stand
// inside an id but not at its start.
TEST(LibraryIds, FollowTheIdRule) {
  EXPECT_TRUE(is_valid_library_id("3f2a-b_c"));
  EXPECT_TRUE(is_valid_library_id(std::string(80, 'a')));
  EXPECT_FALSE(is_valid_library_id(""));
  EXPECT_FALSE(is_valid_library_id(std::string(81, 'a')));
  EXPECT_FALSE(is_valid_library_id("_abc"));
  EXPECT_FALSE(is_valid_library_id("Abc"));
  EXPECT_FALSE(is_valid_library_id("a.b"));
  // A game id takes precedence over the name key, and the two prefixes keep a game whose id is
  // "skyrim" apart from a game named that.
  EXPECT_EQ(library_category_key(std::string("g1"), "skyrim"), "game:g1");
  EXPECT_EQ(library_category_key(std::nullopt, "skyrim"), "name:skyrim");
}

class LibraryCategories : public testing::LibraryFixture {
 protected:
  // The local connection keeps its lock through the whole call and gives it up on return, before a
  // test goes on to count rows.
  Result<std::string> ensure(const std::string& key, const std::string& name) {
    auto conn = database().lock();
    return ensure_library_category(conn.conn(), roots(), key, name);
  }
};

TEST_F(LibraryCategories, AKeyKeepsItsDirectory) {
  auto first = ensure("name:skyrim", "Skyrim");
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(*first, "Skyrim");
  // Another spelling under a known key returns the stored directory and adds no row.
  EXPECT_EQ(*ensure("name:skyrim", "skyrim "), "Skyrim");
  EXPECT_EQ(count("SELECT count(*) FROM mod_library_categories"), 1);
}

TEST_F(LibraryCategories, ClashingNamesTakeLongerDigestSuffixes) {
  ASSERT_TRUE(ensure("game:a", "Skyrim"));
  // The suffix is cut from the digest of the key, not of the name, so it differs for two games
  // that share a name.
  const auto digest_b = util::hex_encode(util::sha256("game:b"));
  // "SKYRIM" clashes with "Skyrim" because letter case is ignored, yet it keeps its own spelling
  // in front of the suffix.
  EXPECT_EQ(*ensure("game:b", "SKYRIM"), "SKYRIM--" + digest_b.substr(0, 8));
  // A folder left by hand under that next name pushes the third one on to 12 digits.
  const auto digest_c = util::hex_encode(util::sha256("game:c"));
  fs::create_directories(roots().mods_dir() / ("skyrim--" + digest_c.substr(0, 8)));
  EXPECT_EQ(*ensure("game:c", "skyrim"), "skyrim--" + digest_c.substr(0, 12));
}

// No row mentions Terraria at this point, so the clash can be found only by looking at the disk.
TEST_F(LibraryCategories, AFolderLeftByHandBlocksItsName) {
  fs::create_directories(roots().mods_dir() / "Terraria");
  const auto digest = util::hex_encode(util::sha256("name:terraria"));
  EXPECT_EQ(*ensure("name:terraria", "Terraria"), "Terraria--" + digest.substr(0, 8));
}

TEST_F(LibraryCategories, AMissingLibraryRootIsReportedByTheFolderCheck) {
  fs::remove_all(roots().mods_dir());
  auto missing = ensure("name:skyrim", "Skyrim");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // A failed folder check must leave no category row behind, or the key would point at a directory
  // that was not made.
  EXPECT_EQ(count("SELECT count(*) FROM mod_library_categories"), 0);
}

// The folder behind the link exists, so the link itself is the reason for the refusal, and the
// kind differs from that of a missing root.
TEST_F(LibraryCategories, ALinkedLibraryRootIsRefused) {
  fs::rename(roots().mods_dir(), dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", roots().mods_dir());
  auto linked = ensure("name:skyrim", "Skyrim");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::Denied);
}

// An empty error means the row is accepted; otherwise it holds the exact text of the refusal.
struct LayoutCase {
  const char* name;
  std::string id;
  std::string filename;
  std::string archive;
  std::string payload;
  std::optional<std::string> error;
};

class ResolveLibraryLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ResolveLibraryLayout, AcceptsOnlyTheLayout) {
  storage_location::ManagedRoots roots{"/data", std::nullopt};
  LibraryEntry entry;
  entry.id = GetParam().id;
  entry.filename = GetParam().filename;
  entry.archive_relative_path = GetParam().archive;
  entry.payload_relative_path = GetParam().payload;
  auto layout = resolve_library_layout(roots, entry);
  if (!GetParam().error) {
    ASSERT_TRUE(layout) << layout.error().debug();
    EXPECT_EQ(layout->archive, fs::path("/data") / GetParam().archive);
    EXPECT_EQ(layout->payload, fs::path("/data") / GetParam().payload);
  } else {
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().text(), *GetParam().error);
  }
}

// Each refused row departs from "Fits" in one respect, which ties the refusal to that rule. The
// backslash row still has the right number of parts, because on Linux a backslash is an ordinary
// character in a name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveLibraryLayout,
    ::testing::Values(
        LayoutCase{"Fits", "x", "f.zip", "Mods/a/b--x/archive/f.zip", "Mods/a/b--x/payload", std::nullopt},
        LayoutCase{"OtherId", "y", "f.zip", "Mods/a/b--x/archive/f.zip", "Mods/a/b--x/payload", "模组库相对路径无效"},
        LayoutCase{"OtherFileName", "x", "g.zip", "Mods/a/b--x/archive/f.zip", "Mods/a/b--x/payload", "模组库相对路径无效"},
        LayoutCase{"TooManyParts", "x", "f.zip", "Mods/a/c/b--x/archive/f.zip", "Mods/a/c/b--x/payload",
                   "模组库相对路径无效"},
        LayoutCase{"NotUnderMods", "x", "f.zip", "Other/a/b--x/archive/f.zip", "Other/a/b--x/payload", "模组库相对路径无效"},
        LayoutCase{"BackslashInCategory", "x", "f.zip", "Mods/a\\..\\../b--x/archive/f.zip", "Mods/a\\..\\../b--x/payload",
                   "模组库相对路径无效"},
        LayoutCase{"PayloadElsewhere", "x", "f.zip", "Mods/a/b--x/archive/f.zip", "Mods/a/c--x/payload",
                   "模组库相对路径无效"}),
    [](const auto& info) { return std::string(info.param.name); });

// The ".." stands where the category belongs, so the part count, the id suffix and the file name
// all fit the layout. The different error kind shows that a separate check on the joined path
// catches it.
TEST(ResolveLibraryLayoutJoin, ParentComponentsAreRefusedByThePathCheck) {
  storage_location::ManagedRoots roots{"/data", std::nullopt};
  LibraryEntry entry;
  entry.id = "x";
  entry.filename = "f.zip";
  entry.archive_relative_path = "Mods/../b--x/archive/f.zip";
  entry.payload_relative_path = "Mods/../b--x/payload";
  auto layout = resolve_library_layout(roots, entry);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().kind(), ErrorKind::UnsafeArchive);
}

}  // namespace
}  // namespace vlm::mod_library
