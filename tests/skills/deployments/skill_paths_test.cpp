// The places of a standalone skill and the guard every skill path passes, on a real data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/temp_dir.hpp"
#include "skills/deployments/skill_paths.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::skills {
namespace {

namespace fs = std::filesystem;

// Gives each test its own roots over a data folder in a fresh temporary folder. Tests that need
// the skills folder make it themselves.
class SkillPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    auto roots = storage_location::manager_root_paths(dir_.path() / "data");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with empty roots.
    ASSERT_TRUE(roots) << roots.error().debug();
    roots_ = *roots;
  }
  vlm::testing::TempDir dir_;
  storage_location::ManagedRoots roots_;
};

struct OperationIdCase {
  std::string name;
  std::string id;
  bool valid;
};

// Adds the parameter to the shared fixture, which stays free of it so that the plain TEST_F cases
// can use it too.
class SkillOperationIds : public SkillPaths, public ::testing::WithParamInterface<OperationIdCase> {};

// The 38 bytes are 6 for "skill_" and 32 for the hex digits. The id becomes a folder name in the
// path, so it is checked before the path is built.
TEST_P(SkillOperationIds, AreExactly38BytesOfPrefixAndLowerCaseHex) {
  auto path = skill_scratch_path(roots_, GetParam().id, "my-notes");
  if (GetParam().valid) {
    ASSERT_TRUE(path) << path.error().debug();
    EXPECT_EQ(*path, roots_.data_root / "staging" / "skill-scratch" / GetParam().id / "my-notes" / "SKILL.md");
  } else {
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), AppError::invalid("Skill 操作 ID 无效"));
  }
}

// Each refused id breaks one rule. The first two have the wrong length, 6 + 31 = 37 and 6 + 33 =
// 39. The other three are 38 bytes long and fail on letter case, on the prefix, or on a single "g"
// at the end.
INSTANTIATE_TEST_SUITE_P(Cases, SkillOperationIds,
                         ::testing::Values(OperationIdCase{"NewId", new_skill_operation_id(), true},
                                           OperationIdCase{"ThirtySevenBytes", "skill_" + std::string(31, 'a'), false},
                                           OperationIdCase{"ThirtyNineBytes", "skill_" + std::string(33, 'a'), false},
                                           OperationIdCase{"UpperCaseHex", "skill_" + std::string(32, 'A'), false},
                                           OperationIdCase{"OtherPrefix", "skilx_" + std::string(32, 'a'), false},
                                           OperationIdCase{"NotHex", "skill_" + std::string(31, 'a') + "g", false}),
                         [](const ::testing::TestParamInfo<OperationIdCase>& info) { return info.param.name; });

TEST_F(SkillPaths, ADocumentWhoseFoldersDoNotExistYetPassesTheGuard) {
  auto path = skill_md_path(roots_, "my-notes");
  ASSERT_TRUE(path) << path.error().debug();
  EXPECT_EQ(*path, roots_.data_root / "skills" / "my-notes" / "SKILL.md");
  auto vacant = skill_dir_vacant(roots_, *path);
  // A missing folder counts as vacant, the same as an empty one.
  ASSERT_TRUE(vacant);
  EXPECT_TRUE(*vacant);
}

TEST_F(SkillPaths, PathsOutsideTheDataRootOrWithDotDotEscape) {
  EXPECT_EQ(check_skill_path(roots_, dir_.path() / "elsewhere" / "SKILL.md").error().kind(), ErrorKind::PathEscape);
  // Resolved, this path would be SKILL.md directly in the data root and so still inside it. It is
  // refused for the ".." alone.
  EXPECT_EQ(check_skill_path(roots_, roots_.data_root / "skills" / ".." / "SKILL.md").error().kind(), ErrorKind::PathEscape);
}

TEST_F(SkillPaths, ASkillFolderReplacedByALinkIsRefusedBeforeAnythingIsRead) {
  const fs::path target = dir_.path() / "target";
  // The target really exists, so following the link would succeed; only a look at the link itself
  // can refuse it.
  fs::create_directories(target);
  fs::create_directories(roots_.skills_dir());
  fs::create_directory_symlink(target, roots_.skills_dir() / "my-notes");
  EXPECT_EQ(skill_md_path(roots_, "my-notes").error(), AppError::denied("拒绝 Skill 路径中的符号链接"));
  EXPECT_EQ(read_installed_skill(roots_, "my-notes").error(), AppError::denied("拒绝 Skill 路径中的符号链接"));
}

TEST_F(SkillPaths, AnEmptyFolderIsVacantAndAFolderWithAnotherFileIsNot) {
  const fs::path folder = roots_.skills_dir() / "my-notes";
  fs::create_directories(folder);
  const fs::path document = folder / "SKILL.md";
  EXPECT_TRUE(*skill_dir_vacant(roots_, document));
  // Only the exact name SKILL.md is the declared document. A file that differs in case counts as
  // foreign, so the folder is taken and reading it is refused.
  vlm::testing::write_file(folder / "skill.md", "lower case is another name");
  EXPECT_FALSE(*skill_dir_vacant(roots_, document));
  EXPECT_EQ(read_installed_skill(roots_, "my-notes").error(),
            AppError::denied("Skill 目录含未声明资产；仅接受规定的声明文件"));
}

TEST_F(SkillPaths, AFileInPlaceOfTheFolderIsNotVacant) {
  fs::create_directories(roots_.skills_dir());
  vlm::testing::write_file(roots_.skills_dir() / "my-notes", "a file");
  // An error and not false: a file where the folder belongs is damage, while false means a folder
  // that is in use.
  EXPECT_EQ(skill_dir_vacant(roots_, roots_.skills_dir() / "my-notes" / "SKILL.md").error(),
            AppError::invalid("Skill 目录被普通文件替换"));
}

TEST_F(SkillPaths, AnInstalledSkillReadsAsItsTextAndDigest) {
  const std::string text = "---\nname: my-notes\ndescription: d\n---\nbody\n";
  vlm::testing::write_file(roots_.skills_dir() / "my-notes" / "SKILL.md", text);
  auto content = read_installed_skill(roots_, "my-notes");
  ASSERT_TRUE(content) << content.error().debug();
  EXPECT_EQ(content->markdown, text);
  // Preparing the same text directly gives the expected value, so reading from disk must yield the
  // same digest as preparing content before an install.
  auto expected = prepare_skill_content(text, "my-notes");
  ASSERT_TRUE(expected);
  EXPECT_EQ(*content, *expected);
}

}  // namespace
}  // namespace vlm::skills
