// The folder check made before every write of a download: the downloads folder must be named by
// its own canonical path and the download's folder must be a real folder directly inside it,
// however the paths are spelled.
#include "web/download/folder_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "fakes/temp_dir.hpp"

namespace vlm::download {
namespace {

namespace fs = std::filesystem;

struct FolderCase {
  std::string name;
  std::string root;    // relative to the test folder
  std::string folder;  // relative to the test folder
  std::optional<std::string> refusal;
};
void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class DownloadFolderCheck : public ::testing::TestWithParam<FolderCase> {};

TEST_P(DownloadFolderCheck, AcceptsOnlyARealFolderDirectlyInTheCanonicalRoot) {
  testing::TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "downloads" / "fp" / "nested");
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "downloads", base / "alias");
  fs::create_directory_symlink(base / "elsewhere", base / "downloads" / "linked");

  auto checked = check_download_folder(base / GetParam().root, base / GetParam().folder);
  if (!GetParam().refusal) {
    EXPECT_TRUE(checked) << checked.error().debug();
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), AppError::denied(*GetParam().refusal));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFolderCheck,
    ::testing::Values(FolderCase{"DirectChild", "downloads", "downloads/fp", std::nullopt},
                      FolderCase{"RootIsALink", "alias", "alias/fp", "下载目录不得是符号链接"},
                      FolderCase{"RootResolvedThroughALink", "alias/", "alias/fp", "下载根目录已变化"},
                      FolderCase{"RootWithDotComponent", "downloads/./", "downloads/fp", "下载根目录已变化"},
                      FolderCase{"FolderIsALink", "downloads", "downloads/linked", "下载目录不得是符号链接"},
                      FolderCase{"FolderTwoLevelsDown", "downloads", "downloads/fp/nested", "下载缓存越界"},
                      FolderCase{"FolderSpelledWithDotDotResolvesInside", "downloads", "downloads/fp/nested/..",
                                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::download
