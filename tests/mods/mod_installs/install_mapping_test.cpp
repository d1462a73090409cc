// Which extracted files an install maps where, and the copies it builds below the install root.
#include "mods/mod_installs/install_mapping.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;
using vlm::testing::write_file;

records::ArchiveRule strip_data() {
  return records::ArchiveRule{"data", records::ArchiveLayout::StripPrefix, "Data", {}, ""};
}
records::ArchiveRule mod_directory(std::vector<std::string> required) {
  return records::ArchiveRule{"data", records::ArchiveLayout::ModDirectory, std::nullopt, std::move(required), ""};
}

StagedFileMap staged(std::initializer_list<std::string> paths) {
  StagedFileMap out;
  for (const auto& path : paths) out.emplace(path, fs::path("/staging") / path);
  return out;
}

// Destination -> the relative archive path it reads.
std::map<std::string, std::string> relative(const DestinationMap& map) {
  std::map<std::string, std::string> out;
  for (const auto& [destination, source] : map.destinations) {
    out.emplace(destination, source.lexically_relative("/staging").generic_string());
  }
  return out;
}

struct MappingCase {
  std::string name;
  StagedFileMap files;
  std::optional<std::string> top_folder;
  std::vector<records::ArchiveRule> rules;
  std::vector<records::ManualMapping> mappings;
  std::optional<std::string> folder_name;
  std::map<std::string, std::string> mapped;  // empty: refused with `refusal`
  std::vector<std::string> ignored;
  std::optional<AppError> refusal;
};

class ArchiveMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(ArchiveMapping, MapsByReviewedMappingsOrTheFirstMatchingRule) {
  const auto& c = GetParam();
  ArchiveMappingInput input;
  input.staged = &c.files;
  input.stripped_root = c.top_folder;
  input.rules = c.rules;
  input.mappings = c.mappings;
  input.folder_name = c.folder_name;
  auto map = map_archive_payload(input, {});
  if (c.refusal) {
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error(), *c.refusal);
    return;
  }
  ASSERT_TRUE(map) << map.error().debug();
  EXPECT_EQ(relative(*map), c.mapped);
  EXPECT_EQ(map->ignored, c.ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ArchiveMapping,
    ::testing::Values(
        MappingCase{"StripPrefixIgnoresRootDocumentation",
                    staged({"Data/a.esp", "Readme.md"}),
                    {},
                    {strip_data()},
                    {},
                    {},
                    {{"a.esp", "Data/a.esp"}},
                    {"Readme.md"},
                    {}},
        MappingCase{"OtherRootFolderMatchesNoRule",
                    staged({"Data/a.esp", "Other/x"}),
                    {},
                    {strip_data()},
                    {},
                    {},
                    {},
                    {},
                    AppError::unsupported("归档布局无法唯一安全匹配；请提供审查后的 mappings 文件映射")},
        MappingCase{"TopFolderRemovedOnTheSecondView",
                    staged({"Wrap/Data/a.esp"}),
                    "Wrap",
                    {strip_data()},
                    {},
                    {},
                    {{"a.esp", "Wrap/Data/a.esp"}},
                    {},
                    {}},
        MappingCase{"RootContentNeedsAFolderName",
                    staged({"a.esp"}),
                    {},
                    {mod_directory({"a.esp"})},
                    {},
                    {},
                    {},
                    {},
                    AppError::invalid("归档根部是模组内容，请指定 folderName 保留独立模组目录")},
        MappingCase{"RootContentGoesIntoTheFolderName",
                    staged({"a.esp"}),
                    {},
                    {mod_directory({"a.esp"})},
                    {},
                    "MyMod",
                    {{"MyMod/a.esp", "a.esp"}},
                    {},
                    {}},
        MappingCase{"FomodFolderAsksForTheFomodRoad",
                    staged({"fomod/ModuleConfig.xml", "Data/a.esp"}),
                    {},
                    {strip_data()},
                    {},
                    {},
                    {},
                    {},
                    AppError::unsupported("检测到 FOMOD 配置；请选择适配包的 fomod 类型并指定 fomodSelection=automatic，"
                                          "或在人工确认后提交 mappings")},
        MappingCase{"ReviewedMappingsLeaveTheRestOut",
                    staged({"a.esp", "b.esp"}),
                    {},
                    {strip_data()},
                    {{"b.esp", "Plugins/b.esp"}},
                    {},
                    {{"Plugins/b.esp", "b.esp"}},
                    {"a.esp"},
                    {}},
        MappingCase{"ReviewedMappingNamesAMissingSource",
                    staged({"a.esp"}),
                    {},
                    {},
                    {{"c.esp", "c.esp"}},
                    {},
                    {},
                    {},
                    AppError::invalid("归档无此文件: c.esp")},
        MappingCase{"ReviewedMappingsRepeatADestination",
                    staged({"a.esp", "b.esp"}),
                    {},
                    {},
                    {{"a.esp", "x.esp"}, {"b.esp", "x.esp"}},
                    {},
                    {},
                    {},
                    AppError::invalid("文件映射含重复源或目标")}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

TEST(ArchiveMappingWarnings, ReviewedMappingsCarryTheirReviewWarning) {
  const auto files = staged({"a.esp"});
  ArchiveMappingInput input;
  input.staged = &files;
  input.mappings = {{"a.esp", "a.esp"}};
  EXPECT_EQ(map_archive_payload(input, {})->warnings, std::vector<std::string>{std::string(kManualMappingWarning)});
  input.mappings_from_fomod = true;
  EXPECT_EQ(map_archive_payload(input, {})->warnings, std::vector<std::string>{std::string(kFomodChosenWarning)});
}

class InstallCopies : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(dir_.path()); }
  DestinationMap map(std::initializer_list<std::string> destinations) {
    DestinationMap out;
    for (const auto& d : destinations) out.destinations.emplace(d, root_ / "src" / d);
    return out;
  }
  vlm::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(InstallCopies, TakeTheSpellingOfFoldersAlreadyOnDisk) {
  fs::create_directories(root_ / "game" / "Textures");
  auto copies = build_install_copies(root_ / "game", map({"textures/a.dds", "b.esp"}));
  ASSERT_TRUE(copies) << copies.error().debug();
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_EQ(std::get<records::CopyOp>((*copies)[0]).dst, (root_ / "game" / "b.esp").native());
  EXPECT_EQ(std::get<records::CopyOp>((*copies)[1]).dst, (root_ / "game" / "Textures" / "a.dds").native());
}

TEST_F(InstallCopies, RefuseCaseTwinsAndTheRetainedFolder) {
  const AppError refusal = AppError::invalid("载荷含保留目录或大小写冲突");
  EXPECT_EQ(build_install_copies(root_ / "game", map({"Textures/A.dds", "textures/a.dds"})).error(), refusal);
  EXPECT_EQ(build_install_copies(root_ / "game", map({".VLM-RETAINED/a.dds"})).error(), refusal);
}

TEST(SingleFileMapping, RefusesAnExtensionTheModTypeDoesNotDeclare) {
  const records::ModType type{"data", "Data", "root", {"esp"}, ""};
  const records::ArchiveRule rule{"data", records::ArchiveLayout::SingleFile, std::nullopt, {}, ""};
  auto mapped = map_single_file("/downloads/Mod.ESP", "Mod.ESP", "", type, rule, {});
  ASSERT_TRUE(mapped) << mapped.error().debug();
  EXPECT_EQ(mapped->destinations.begin()->first, "Mod.ESP");
  EXPECT_EQ(map_single_file("/downloads/mod.txt", "mod.txt", "", type, rule, {}).error(),
            AppError::invalid("载荷扩展名与模组类型不符"));
}

}  // namespace
}  // namespace vlm::mod_installs
