// The archive rules of an adapter applied to member paths.
#include <ostream>

#include <gtest/gtest.h>

#include "mods/installs/archive_rules.hpp"

namespace vlm::installs {
namespace {

using records::ArchiveLayout;
using records::ArchiveRule;

// Applies archive rules to lists of member paths and checks which of three outcomes comes back. A
// case with an error text expects a refusal with exactly that text, a case with a mapping expects
// destination and member pairs plus the ignored members, and a case with neither expects success
// that carries no mapping. One parameterized body runs the rule table, while the plain tests after
// it pin the limits of the name and folder checks.
struct RuleCase {
  std::string name;
  ArchiveRule rule;
  MemberPaths members;
  std::optional<std::string> folder;
  std::optional<RuleMapping> expected;
  std::string error;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class ApplyArchiveRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ApplyArchiveRule, MapsDestinationsToMembers) {
  const auto& c = GetParam();
  const auto mapped = apply_archive_rule(c.rule, c.members, c.folder);
  // A refusal case leaves expected empty just as a no-match case does, so the error text alone
  // decides which branch applies.
  if (!c.error.empty()) {
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), AppError::invalid(c.error));
    return;
  }
  ASSERT_TRUE(mapped) << mapped.error().display();
  // The result holds an optional, so a rule that does not fit compares equal to an empty expected
  // value and does not count as a failure.
  EXPECT_EQ(*mapped, c.expected);
}

// With plugin.esp required, ModA/plugin.esp beside ModB/other.esp gives no match, because ModB
// lacks the file.
const ArchiveRule kModDir{"mod", ArchiveLayout::ModDirectory, std::nullopt, {"plugin.esp"}, ""};
// With no required files there is nothing to recognise a mod folder by, so even ModA/x.esp without
// a folder name ends in the refusal.
const ArchiveRule kModDirAny{"mod", ArchiveLayout::ModDirectory, std::nullopt, {}, ""};
// Data/a.esp becomes a.esp. A member outside the prefix spoils the match unless it is a
// documentation file, which is listed as ignored.
const ArchiveRule kStripData{"mod", ArchiveLayout::StripPrefix, "Data", {}, ""};
const std::string kFolderText = "归档根部是模组内容，请指定 folderName 保留独立模组目录";

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyArchiveRule,
    ::testing::Values(
        RuleCase{"RootContentNeedsAFolderName", kModDir, {"plugin.esp"}, std::nullopt, std::nullopt, kFolderText},
        RuleCase{"RootContentGoesIntoTheFolder",
                 kModDir,
                 {"plugin.esp", "t/a.dds"},
                 "MyMod",
                 RuleMapping{{{"MyMod/plugin.esp", "plugin.esp"}, {"MyMod/t/a.dds", "t/a.dds"}}, {}}},
        RuleCase{"FolderNameMustBeOnePlainName", kModDir, {"plugin.esp"}, "a/b", std::nullopt, "必须使用单个普通文件名"},
        RuleCase{
            "ModFoldersStayAndRootReadmeIsIgnored",
            kModDir,
            {"ModA/plugin.esp", "ModB/plugin.esp", "README.txt"},
            std::nullopt,
            RuleMapping{{{"ModA/plugin.esp", "ModA/plugin.esp"}, {"ModB/plugin.esp", "ModB/plugin.esp"}}, {"README.txt"}}},
        RuleCase{"OtherRootFileMeansNoMatch", kModDir, {"ModA/plugin.esp", "notes.txt"}, std::nullopt, std::nullopt},
        RuleCase{"FolderWithoutTheRequiredFile", kModDir, {"ModA/plugin.esp", "ModB/other.esp"}, std::nullopt, std::nullopt},
        RuleCase{
            "NoRequiredFilesAlwaysWantsAFolderName", kModDirAny, {"ModA/x.esp"}, std::nullopt, std::nullopt, kFolderText},
        RuleCase{"StripPrefixDropsTheFolderAndIgnoresReadme",
                 kStripData,
                 {"Data/a.esp", "Readme.md"},
                 std::nullopt,
                 RuleMapping{{{"a.esp", "Data/a.esp"}}, {"Readme.md"}}},
        RuleCase{"StripPrefixWithAStrangerMeansNoMatch", kStripData, {"Data/a.esp", "Other/x"}, std::nullopt, std::nullopt},
        RuleCase{"StripPrefixWithoutThePrefix", kStripData, {"a.esp"}, std::nullopt, std::nullopt},
        RuleCase{"SingleFileNeverMapsHere",
                 ArchiveRule{"mod", ArchiveLayout::SingleFile, std::nullopt, {}, ""},
                 {"a.esp"},
                 std::nullopt,
                 std::nullopt},
        RuleCase{"ManualNeverMapsHere",
                 ArchiveRule{"mod", ArchiveLayout::Manual, std::nullopt, {}, ""},
                 {"a.esp"},
                 "F",
                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(DocumentationFile, KnowsTheNamesAndTheirExtensions) {
  EXPECT_TRUE(is_documentation_file("README.txt"));
  EXPECT_TRUE(is_documentation_file("LICENSE.md"));
  EXPECT_TRUE(is_documentation_file("changes.html"));
  EXPECT_TRUE(is_documentation_file("credits"));
  // The name before the extension has to match whole, and a folder in front is enough to refuse.
  EXPECT_FALSE(is_documentation_file("readme_extra.txt"));
  EXPECT_FALSE(is_documentation_file("docs/readme.txt"));
}

TEST(SingleFileName, RefusesFoldersHiddenNamesAndLongNames) {
  EXPECT_TRUE(validate_single_file_name("Mod.zip"));
  EXPECT_FALSE(validate_single_file_name("a/b.zip"));
  EXPECT_FALSE(validate_single_file_name(".hidden"));
  // The limit is inclusive: 180 characters pass and 181 do not.
  EXPECT_FALSE(validate_single_file_name(std::string(181, 'a')));
  EXPECT_TRUE(validate_single_file_name(std::string(180, 'a')));
}

TEST(FomodFolder, AnySegmentInAnyCase) {
  EXPECT_TRUE(has_fomod_folder({"Mod/FOMOD/ModuleConfig.xml"}));
  // A segment has to equal the name in full, so fomodx and fomod.txt do not count.
  EXPECT_FALSE(has_fomod_folder({"Mod/fomodx/a.xml", "fomod.txt"}));
}

TEST(RetainedSegment, AnySegmentInAnyCaseButNotAPrefix) {
  EXPECT_TRUE(has_retained_segment("Data/.VLM-Retained/a"));
  EXPECT_TRUE(has_retained_segment(".vlm-retained"));
  // One extra character makes this an ordinary segment, while a difference in letter case does
  // not.
  EXPECT_FALSE(has_retained_segment("Data/.vlm-retained2/a"));
}

}  // namespace
}  // namespace vlm::installs
