// The checks on a library entry, the mod type lookup and the FOMOD road.
#include <ostream>

#include <gtest/gtest.h>

#include "library_fixture.hpp"

namespace vlm::install_library {
namespace {

// Fills the three fields under test and leaves the others as constructed, so the check has to
// reach its verdict without an id, a game or a payload path.
LibraryInstallEntry entry_with(std::string filename, std::string sha256, std::optional<std::string> version) {
  LibraryInstallEntry entry;
  entry.filename = std::move(filename);
  entry.sha256 = std::move(sha256);
  entry.version = std::move(version);
  return entry;
}

// 64 lower-case hex digits, the accepted form, so tests that use it fail or pass on another field.
const std::string kSha(64, 'a');

TEST(LibraryEntryCheck, RefusesUpperCaseDigitsAndOddNames) {
  // "A" is a hex digit and the length is right, so the letter case alone is refused. The next line
  // keeps the case right and is one digit short.
  const auto upper = check_library_entry(entry_with("a.zip", std::string(64, 'A'), std::nullopt));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), AppError::invalid("模组库 SHA-256 无效"));
  EXPECT_FALSE(check_library_entry(entry_with("a.zip", std::string(63, 'a'), std::nullopt)));
  const auto hidden = check_library_entry(entry_with(".a.zip", kSha, std::nullopt));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), AppError::invalid("必须使用单个普通文件名"));
}

// A version and whether it survives the check; kept is false unless a case says otherwise.
struct VersionCase {
  std::string name;
  std::string version;
  bool kept = false;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class EntryVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(EntryVersion, IsKeptUntrimmedOrDropped) {
  const auto checked = check_library_entry(entry_with("a.zip", kSha, GetParam().version));
  ASSERT_TRUE(checked) << checked.error().display();
  // A bad version does not fail the entry: the check succeeds and the field becomes empty. A good
  // one comes back byte for byte, so " 1.0 " keeps both spaces.
  EXPECT_EQ(checked->version, GetParam().kept ? std::optional<std::string>(GetParam().version) : std::nullopt);
}

// The limit lies between 256 and 257 bytes. U+3000 counts as white space, so a version made of it
// and spaces is dropped, while a tab or U+0085 drops a version that also holds visible text.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryVersion,
    ::testing::Values(VersionCase{"Plain", "1.2.3", true}, VersionCase{"SurroundedBySpaceKeptAsGiven", " 1.0 ", true},
                      VersionCase{"OnlyWhiteSpace", " \u3000 ", false}, VersionCase{"HoldsATab", "1.0\t2", false},
                      VersionCase{"Exactly256Bytes", std::string(256, 'v'), true},
                      VersionCase{"257Bytes", std::string(257, 'v'), false}, VersionCase{"C1Control", "1\u0085", false}),
    [](const auto& info) { return info.param.name; });

TEST(AdapterModType, IsFoundByExactIdOnlyWithAnAdapter) {
  const auto adapter = testing::test_adapter();
  const auto found = find_adapter_mod_type(adapter, std::string("plugin"));
  ASSERT_TRUE(found) << found.error().display();
  // This is the id of an install root, which happens to differ from its folder "Data" by case.
  EXPECT_EQ((*found)->root, "data");
  const auto other_case = find_adapter_mod_type(adapter, std::string("Plugin"));
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error(), AppError::invalid("适配包未声明该模组类型"));
  // Asking for a type without an adapter is an error, whereas asking for no type, as below,
  // succeeds with an empty optional.
  const auto without = find_adapter_mod_type(std::nullopt, std::string("plugin"));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), AppError::invalid("此游戏没有适配包；不得指定适配包模组类型"));
  const auto none = find_adapter_mod_type(adapter, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(FomodRoad, NeedsTheFomodTypeAManualRuleAndNoSingleFileRule) {
  using records::ArchiveLayout;
  // Both rules name the "fomod" type and differ in layout alone, so the layout decides between the
  // first two expectations.
  const records::ArchiveRule manual{"fomod", ArchiveLayout::Manual, std::nullopt, {}, ""};
  const records::ArchiveRule single{"fomod", ArchiveLayout::SingleFile, std::nullopt, {}, ""};
  EXPECT_TRUE(uses_fomod_install_road(std::string("fomod"), {manual}));
  // One single-file rule is enough to close the road even though the manual rule is still there.
  EXPECT_FALSE(uses_fomod_install_road(std::string("fomod"), {manual, single}));
  EXPECT_FALSE(uses_fomod_install_road(std::string("FOMOD"), {manual}));
  EXPECT_FALSE(uses_fomod_install_road(std::nullopt, {manual}));
  // The type by itself does not open the road; with no rules the answer is false.
  EXPECT_FALSE(uses_fomod_install_road(std::string("fomod"), {}));
}

}  // namespace
}  // namespace vlm::install_library
