/*
 * Runs read_directory_names on real temporary folders. Each test passes a UniqueFd as a temporary,
 * then looks at either the names or the errno in the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "core/platform/dir_read.hpp"
#include "core/platform/unique_fd.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::platform {
namespace {

using ::testing::UnorderedElementsAre;

UniqueFd open_dir(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(ReadDirectoryNames, ListsFilesFoldersAndLinksButNeitherDotEntry) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "a.txt", "a");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink("a.txt", dir / "link");
  auto names = read_directory_names(open_dir(dir.path()));
  ASSERT_TRUE(names.has_value());
  // The order of directory entries depends on the file system, so only the set is compared; an
  // extra "." or ".." would fail the match.
  EXPECT_THAT(*names, UnorderedElementsAre("a.txt", "sub", "link"));
}

TEST(ReadDirectoryNames, AnEmptyFolderHasNoNames) {
  vlm::testing::TempDir dir;
  auto names = read_directory_names(open_dir(dir.path()));
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
}

TEST(ReadDirectoryNames, AFileOrAClosedDescriptorAnswersTheErrno) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "a.txt", "a");
  // O_DIRECTORY is left out so that opening a.txt succeeds and ENOTDIR has to come from the
  // directory read, not from the open.
  auto file = read_directory_names(UniqueFd(::open((dir / "a.txt").c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), ENOTDIR);
  auto closed = read_directory_names(UniqueFd());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), EBADF);
}

}  // namespace
}  // namespace vlm::platform
