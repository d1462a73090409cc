// Reviewed mappings of a library install and the checks on their install targets.
#include <ostream>

#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "mods/install_library/install_targets.hpp"
#include "mods/install_library/payload_kind.hpp"
#include "mods/install_library/reviewed_mappings.hpp"

namespace vlm::install_library {
namespace {

using testing::LibraryFixture;
using Mappings = std::vector<records::ManualMapping>;

// One row of the table. The library entry is built from filename and payload, mappings is the list
// under test, and an error text turns the row into a refusal.
struct MappingCase {
  std::string name;
  std::string filename;
  std::string payload;  // the payload's bytes
  // True means that mapping sources name members inside the archive. False means that the payload
  // file itself is the source, and the test then passes no member list.
  bool archive_source = true;
  Mappings mappings;
  std::string error;  // display text, empty for success
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of MappingCase. Failures then show the case name instead of a dump of the object.
void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name; }

class ReviewedMappings : public ::testing::TestWithParam<MappingCase> {};

// A zip local file header signature and four filler bytes, eight in all. No real archive is
// needed, because the test supplies the member list itself.
const std::string kZipHead("PK\x03\x04rest", 8);
// The text quotes both names of the WholeArchiveAsALibrary row, with the target's capital DLL kept
// as given, so a change to that row needs the same change here.
const std::string kNativeText =
    "无效输入: 不能把整个归档 Mod.zip 当作原生程序文件 bin/x.DLL 安装。请用 match_mod_install 查看成员，再用 "
    "sourceKind=archive 指定包内源文件。";

TEST_P(ReviewedMappings, AcceptsOnlyWhatTheLibraryHolds) {
  const auto& c = GetParam();
  LibraryFixture fixture;
  const auto entry = fixture.entry(c.filename, c.payload);
  // The members that archive cases may draw from. MemberMissing asks for Data/c.esp because it is
  // not in this list.
  const installs::MemberPaths members{"Data/a.esp", "Data/b.esp"};
  const auto checked = validate_reviewed_mappings(entry, c.archive_source,
                                                  c.archive_source ? std::optional(members) : std::nullopt, c.mappings, {});
  // The whole display text is compared, including the prefix for the error kind, so a refusal for
  // another reason does not pass as the expected one.
  if (!c.error.empty()) {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), c.error);
    return;
  }
  ASSERT_TRUE(checked) << checked.error().display();
  // The size check catches a mapping that was dropped or merged. The lookup then goes by
  // destination, the reverse of the order in the table: {"Data/a.esp", "a.esp"} has to come back
  // as a.esp -> Data/a.esp.
  EXPECT_EQ(checked->size(), c.mappings.size());
  for (const auto& mapping : c.mappings) EXPECT_EQ(checked->at(mapping.destination), mapping.source);
}

// Several rows differ in one point to pin down a rule. Mod.zip onto bin/x.DLL is refused, yet the
// same archive onto bin/x.txt and a plain file onto bin/x.dll pass, so the refusal needs both
// archive content and a native target. A single file must be mapped once and under its exact name:
// A.esp does not stand for a.esp. The last argument turns names into test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReviewedMappings,
    ::testing::Values(
        MappingCase{"TwoArchiveMembers", "Mod.zip", kZipHead, true, {{"Data/a.esp", "a.esp"}, {"Data/b.esp", "b.esp"}}},
        MappingCase{"NoMappingAtAll", "Mod.zip", kZipHead, false, {}, "无效输入: 必须提供至少一条审核过的文件映射"},
        MappingCase{"SingleFileTwice",
                    "a.esp",
                    "x",
                    false,
                    {{"a.esp", "a.esp"}, {"a.esp", "b.esp"}},
                    "无效输入: 单文件安装必须只映射原始文件名一次"},
        MappingCase{
            "MemberMissing", "Mod.zip", kZipHead, true, {{"Data/c.esp", "c.esp"}}, "无效输入: 归档无此文件: Data/c.esp"},
        MappingCase{"OneMemberTwice",
                    "Mod.zip",
                    kZipHead,
                    true,
                    {{"Data/a.esp", "a.esp"}, {"Data/a.esp", "c.esp"}},
                    "无效输入: 文件映射含重复源或目标"},
        MappingCase{"TwoMembersOntoOneTarget",
                    "Mod.zip",
                    kZipHead,
                    true,
                    {{"Data/a.esp", "a.esp"}, {"Data/b.esp", "a.esp"}},
                    "无效输入: 文件映射含重复源或目标"},
        MappingCase{"SingleFileNameInOtherCase",
                    "a.esp",
                    "x",
                    false,
                    {{"A.esp", "a.esp"}},
                    "无效输入: 单文件映射来源必须为模组库原始文件名"},
        MappingCase{"WholeArchiveAsALibrary", "Mod.zip", kZipHead, false, {{"Mod.zip", "bin/x.DLL"}}, kNativeText},
        MappingCase{"PlainFileAsALibrary", "Mod.bin", "not an archive", false, {{"Mod.bin", "bin/x.dll"}}},
        MappingCase{"WholeArchiveAsText", "Mod.zip", kZipHead, false, {{"Mod.zip", "bin/x.txt"}}}),
    [](const auto& info) { return info.param.name; });

TEST(PayloadKind, APakIsAnArchiveOnlyWithAZipHeader) {
  LibraryFixture fixture;
  const auto zip_pak = is_library_payload_archive(fixture.entry("x.PAK", kZipHead));
  ASSERT_TRUE(zip_pak) << zip_pak.error().display();
  EXPECT_TRUE(*zip_pak);
  // The end-of-central-directory signature, with which a zip without members begins. It has to
  // count as a zip too.
  const auto empty_zip = is_library_payload_archive(fixture.entry("e.pak", std::string("PK\x05\x06", 4)));
  ASSERT_TRUE(empty_zip) << empty_zip.error().display();
  EXPECT_TRUE(*empty_zip);
  // A pak that starts with a 7z signature is still no archive here; the answer is a plain false,
  // not an error.
  const auto game_pak = is_library_payload_archive(fixture.entry("y.pak", "7z\xBC\xAF\x27\x1C rest"));
  ASSERT_TRUE(game_pak) << game_pak.error().display();
  EXPECT_FALSE(*game_pak);
  // Two bytes are shorter than a zip signature, so the header check has to cope with a short read
  // and answer false.
  const auto short_pak = is_library_payload_archive(fixture.entry("s.pak", "PK"));
  ASSERT_TRUE(short_pak) << short_pak.error().display();
  EXPECT_FALSE(*short_pak);
}

TEST(ReviewedMappingsBudget, RefusesOversizedListsBeforeLookingAtSources) {
  LibraryFixture fixture;
  const auto entry = fixture.entry("Mod.zip", kZipHead);
  const std::string long_name(1024 * 1024, 'a');
  // 64 mappings with two names of 1 MiB each make 128 MiB of text. The sources are also missing
  // from the empty member list and repeat each other, so getting the budget error shows that the
  // size is checked before either of those.
  Mappings mappings(64, records::ManualMapping{long_name, long_name});
  const auto checked = validate_reviewed_mappings(entry, true, installs::MemberPaths{}, mappings, {});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), AppError::invalid("安装文件映射超过元数据预算"));
}

// Destinations relative to the game root, and the expected refusal, if there is one.
struct TargetCase {
  std::string name;
  std::vector<std::string> destinations;
  std::string error;
};

void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

class InstallTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(InstallTargets, RefusesWhatAWindowsFileSystemCouldNotHold) {
  const auto& c = GetParam();
  LibraryFixture fixture;
  CheckedMappings mappings;
  // The source gets a prefix so that it differs from its destination; a target built from the
  // wrong side of the mapping would then fail the comparison below.
  for (const auto& destination : c.destinations) mappings.emplace(destination, "src/" + destination);
  const auto targets = check_install_targets(fixture.roots(), fixture.db(), fixture.game_root(), mappings);
  if (!c.error.empty()) {
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error().display(), c.error);
    return;
  }
  ASSERT_TRUE(targets) << targets.error().display();
  ASSERT_EQ(targets->size(), mappings.size());
  // Targets carry no key, so they are matched by position: the result has to follow the iteration
  // order of the mappings.
  std::size_t i = 0;
  for (const auto& [destination, source] : mappings) EXPECT_EQ((*targets)[i++], fixture.game_root() / destination);
}

// Conflicts are judged for each path component, not just for whole paths: a/b.txt and A/c.txt are
// different files, but their folders would merge on Windows. The Ä/ä row shows that case folding
// goes beyond ASCII. The retained folder is matched without regard to case but as a full name, so
// .vlm-retained2 passes. A target mods cannot be a file while mods/x.pak needs it as a folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallTargets,
    ::testing::Values(TargetCase{"Plain", {"Data/a.esp", "Data/b.esp", "mods2/x.pak"}},
                      TargetCase{"NoFile", {}, "无效输入: 安装计划没有文件"},
                      TargetCase{"FoldersDifferOnlyInCase", {"a/b.txt", "A/c.txt"}, "无效输入: 安装目标含大小写路径冲突"},
                      TargetCase{"UnicodeCaseOfAFile", {"Ä.txt", "ä.txt"}, "无效输入: 安装目标含大小写路径冲突"},
                      TargetCase{
                          "RetainedFolderInOtherCase", {"Data/.VLM-Retained/a"}, "无效输入: 安装目标不能使用事务保留目录"},
                      TargetCase{"NameOnlyBeginningLikeTheRetainedFolder", {"Data/.vlm-retained2/a"}},
                      TargetCase{"OneTargetIsAFolderOfAnother", {"mods", "mods/x.pak"}, "无效输入: 文件映射的目标相互包含"}),
    [](const auto& info) { return info.param.name; });

TEST(InstallTargetsOnDisk, TakeTheExistingSpellingAndRefuseTwoSpellings) {
  LibraryFixture fixture;
  LibraryFixture::make_dir(fixture.game_root() / "Data" / "Textures");
  const auto targets = check_install_targets(fixture.roots(), fixture.db(), fixture.game_root(),
                                             CheckedMappings{{"data/textures/a.dds", "a.dds"}});
  ASSERT_TRUE(targets) << targets.error().display();
  // Folders that exist lend their spelling to the target, so data/textures becomes Data/Textures,
  // while the file that does not exist yet keeps the requested name.
  EXPECT_EQ(targets->front(), fixture.game_root() / "Data" / "Textures" / "a.dds");

  // This second spelling beside Data needs a case-sensitive file system. The requested data now
  // matches two folders, and the check must refuse rather than pick one.
  LibraryFixture::make_dir(fixture.game_root() / "DATA");
  const auto twice = check_install_targets(fixture.roots(), fixture.db(), fixture.game_root(),
                                           CheckedMappings{{"data/a.esp", "a.esp"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), AppError::invalid("安装目标含大小写路径冲突"));
}

TEST(InstallTargetsOnDisk, ALinkOnTheWayIsRefused) {
  LibraryFixture fixture;
  // The link's destination lies inside the game root, so the refusal is about passing through a
  // link at all and not about leaving the game folder.
  const auto outside = LibraryFixture::make_dir(fixture.game_root() / "Elsewhere");
  std::filesystem::create_directory_symlink(outside, fixture.game_root() / "Data");
  const auto targets = check_install_targets(fixture.roots(), fixture.db(), fixture.game_root(),
                                             CheckedMappings{{"Data/a.esp", "a.esp"}});
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error(), AppError::denied("安装目标不能经过符号链接"));
}

}  // namespace
}  // namespace vlm::install_library
