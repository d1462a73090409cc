// Which paths and projects other live installs own, over a real manager.db.
#include <ostream>

#include <gtest/gtest.h>

#include "install_db.hpp"
#include "mods/installs/file_ownership.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::installs {
namespace {

using testing::InstallDb;
using testing::kGame;
using testing::kOtherGame;

struct OverlapCase {
  std::string name;
  std::string owned;
  std::string planned;
  bool overlaps = false;
};

void PrintTo(const OverlapCase& c, std::ostream* out) { *out << c.name; }

class PathOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(PathOverlap, ComparesKeysByWholeComponents) {
  const auto& c = GetParam();
  PathKeySet planned{download_tasks::path_key(c.planned)};
  EXPECT_EQ(path_key_overlaps(download_tasks::path_key(c.owned), planned), c.overlaps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathOverlap,
    ::testing::Values(OverlapCase{"SamePath", "/g/Mods/A", "/g/Mods/A", true},
                      OverlapCase{"OwnedFileBelowThePlannedFolder", "/g/Mods/A/b.esp", "/g/Mods/A", true},
                      OverlapCase{"OwnedFolderAboveThePlannedPath", "/g/Mods", "/g/Mods/A", true},
                      OverlapCase{"NameThatOnlyBeginsTheSame", "/g/Mods/AB", "/g/Mods/A", false},
                      OverlapCase{"BackslashesAreSeparators", "C:\\g\\Mods\\A", "C:/g/Mods/A", true},
                      // The game sees one file whatever the letter case.
                      OverlapCase{"LetterCaseDiffers", "/g/Mods/a", "/g/Mods/A", true},
                      OverlapCase{"FolderInAnotherCase", "/g/data/Textures/x.dds", "/g/Data/textures", true},
                      OverlapCase{"NonAsciiLetterCase", "/g/Mods/ÄRGER.esp", "/g/mods/ärger.esp", true}),
    [](const auto& info) { return info.param.name; });

std::string files_of(std::string_view path) {
  return R"([{"path":")" + std::string(path) + R"(","sha256":"ab","size":1,"before":null}])";
}

TEST(FileOwnership, NamesTheOwningInstallAndItsFile) {
  InstallDb store;
  store.add_linked_install("owner", kOtherGame, "committed", files_of("/g/Mods/A/b.esp"));
  auto checked = check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/Mods/A"}, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), AppError::conflict("涉及其他已安装或部分恢复 Mod「owner」的文件：/g/Mods/A/b.esp。请用 "
                                                "inspect_install 核对安装记录 owner 的文件归属。"));
  // Two manifests that name one file in another case share it.
  auto other_case = check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/mods/a/B.ESP"},
                                                       std::nullopt);
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error(), checked.error());
  EXPECT_TRUE(
      check_paths_against_other_installs(store.db(), std::string("owner"), std::nullopt, {"/g/Mods/A"}, std::nullopt));
  EXPECT_TRUE(
      check_paths_against_other_installs(store.db(), std::nullopt, std::string("owner"), {"/g/Mods/A"}, std::nullopt));
}

TEST(FileOwnership, PlannedAndRolledBackInstallsOwnNothing) {
  InstallDb store;
  store.add_linked_install("planned", kGame, "approved", files_of("/g/x"));
  store.add_linked_install("rolled", kGame, "rolled_back", files_of("/g/x"));
  EXPECT_TRUE(check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/x"}, std::nullopt));
}

TEST(FileOwnership, PlannedEntriesAreCheckedByTheirTargets) {
  InstallDb store;
  store.add_linked_install("owner", kGame, "committed", files_of("/g/Data/a.esp"));
  records::PlannedEntry entry;
  entry.operation = records::CopyOp{"/lib/a.esp", "/g/Data"};
  auto checked = check_plan_against_other_installs(store.db(), std::nullopt, std::nullopt, {entry}, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Conflict);
}

TEST(FileOwnership, AnUnreadableFileListFailsTheCheck) {
  InstallDb store;
  store.add_linked_install("broken", kGame, "committed", "[oops");
  auto checked = check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/x"}, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Json);
}

struct ProjectCase {
  std::string name;
  std::string recorded_source;
  std::string recorded_project;
  std::string game;
  std::string wanted_project;
  bool duplicate = false;
};

void PrintTo(const ProjectCase& c, std::ostream* out) { *out << c.name; }

class DuplicateProject : public ::testing::TestWithParam<ProjectCase> {};

TEST_P(DuplicateProject, RefusesASecondLiveInstallOfTheProjectInOneGame) {
  const auto& c = GetParam();
  InstallDb store;
  store.add_linked_install("old", c.game, "committed", "[]",
                           R"({"downloadOrigin":{"artifactId":"a","sourceId":")" + c.recorded_source + R"(","projectId":")" +
                               c.recorded_project + R"(","versionId":"v"}})");
  const auto source = c.recorded_source == "modrinth" ? "modrinth" : "nexus";
  const OwnedProject project{std::string(kGame), records::DownloadOrigin{"b", source, c.wanted_project, "w"}};
  auto checked = check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/new"}, project);
  if (!c.duplicate) {
    EXPECT_TRUE(checked) << checked.error().display();
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), AppError::conflict("同一游戏还有此项目的其他安装，请先解决重复版本"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DuplicateProject,
    ::testing::Values(
        ProjectCase{"SameProject", "modrinth", "AABB", std::string(kGame), "AABB", true},
        ProjectCase{"OtherProject", "modrinth", "AABB", std::string(kGame), "CCDD", false},
        ProjectCase{"SameProjectInAnotherGame", "modrinth", "AABB", std::string(kOtherGame), "AABB", false},
        ProjectCase{"LegacyNexusNumberMatchesItsDomainForm", "nexus", "1234", std::string(kGame), "skyrim/1234", true},
        ProjectCase{"NexusOtherDomainSameNumber", "nexus", "fallout4/1234", std::string(kGame), "skyrim/1234", false},
        // The bare number is read as a decimal id: a leading "+" or zeros name the same mod.
        ProjectCase{"LegacyNexusNumberWithLeadingZeros", "nexus", "001234", std::string(kGame), "skyrim/1234", true},
        ProjectCase{"LegacyNexusNumberWithAPlus", "nexus", "+1234", std::string(kGame), "skyrim/1234", true},
        ProjectCase{"LegacyNexusNumberOtherMod", "nexus", "1235", std::string(kGame), "skyrim/1234", false},
        ProjectCase{"LegacyNexusNegativeNumber", "nexus", "-0", std::string(kGame), "skyrim/0", false}),
    [](const auto& info) { return info.param.name; });

TEST(ReliableOrigin, OnlyNexusNeedsADomainAndAPositiveNumber) {
  EXPECT_TRUE(is_reliable_download_origin({"a", "modrinth", "x", "v"}));
  EXPECT_TRUE(is_reliable_download_origin({"a", "nexus", "skyrim/12", "v"}));
  EXPECT_FALSE(is_reliable_download_origin({"a", "nexus", "12", "v"}));
  EXPECT_FALSE(is_reliable_download_origin({"a", "nexus", "/12", "v"}));
  EXPECT_FALSE(is_reliable_download_origin({"a", "nexus", "skyrim/012", "v"}));
  EXPECT_FALSE(is_reliable_download_origin({"a", "nexus", "skyrim/0", "v"}));
  EXPECT_FALSE(is_reliable_download_origin({"a", "nexus", "skyrim/99999999999999999999", "v"}));
}

}  // namespace
}  // namespace vlm::installs
