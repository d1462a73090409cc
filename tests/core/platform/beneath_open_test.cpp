/*
 * Checks that open_beneath and rename_no_replace act on one name directly inside an open
 * directory, without following links and without replacing what exists. The fixture's flag picks
 * openat2 or the fallback, and both runs must meet the same errno expectations.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/platform/beneath_open.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::platform {
namespace {

namespace fs = std::filesystem;

// Every case runs with openat2 and with the per-component fallback.
class OpenBeneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch outlives the fixture, hence TearDown, which clears it for the tests that follow.
    set_openat2_disabled_for_testing(GetParam());
    testing::write_file(dir_ / "file.txt", "content");
    fs::create_directory(dir_ / "sub");
    fs::create_symlink(dir_ / "file.txt", dir_ / "link");
    fs::create_directory_symlink(dir_ / "sub", dir_ / "dirlink");
    base_ = UniqueFd(::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A fatal failure in SetUp keeps the test body from running with an invalid descriptor.
    ASSERT_TRUE(base_);
  }
  void TearDown() override { set_openat2_disabled_for_testing(false); }

  testing::TempDir dir_;
  // Declared after dir_, so it is closed before the folder is removed.
  UniqueFd base_;
};

TEST_P(OpenBeneath, OpensAPlainFileAndDirectory) {
  EXPECT_TRUE(open_beneath(base_.get(), "file.txt", O_RDONLY, 0, MountCrossing::Refuse));
  EXPECT_TRUE(open_beneath(base_.get(), "sub", O_PATH, 0, MountCrossing::Refuse));
  // In the false case this needs a kernel that has openat2.
  EXPECT_EQ(openat2_in_use(), !GetParam());
}

TEST_P(OpenBeneath, RefusesSymbolicLinksWithEloop) {
  for (const char* name : {"link", "dirlink"}) {
    // Both links point inside the directory, so the refusal is about links as such, not about
    // leaving it.
    auto opened = open_beneath(base_.get(), name, O_RDONLY, 0, MountCrossing::Refuse);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), ELOOP) << name;
  }
}

TEST_P(OpenBeneath, RefusesNamesThatAreNotOneComponent) {
  // "sub/../file.txt" would end at an existing file and is refused all the same.
  for (const char* name : {"sub/../file.txt", "..", ".", ""}) {
    auto opened = open_beneath(base_.get(), name, O_RDONLY, 0, MountCrossing::Refuse);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), EINVAL) << name;
  }
}

TEST_P(OpenBeneath, CreatesExclusively) {
  auto created = open_beneath(base_.get(), "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644, MountCrossing::Refuse);
  ASSERT_TRUE(created);
  auto again = open_beneath(base_.get(), "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644, MountCrossing::Refuse);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);
  // A link standing at the name is not followed to create its target.
  fs::create_symlink(dir_ / "elsewhere.txt", dir_ / "dangling");
  auto through_link = open_beneath(base_.get(), "dangling", O_WRONLY | O_CREAT | O_EXCL, 0644, MountCrossing::Refuse);
  EXPECT_FALSE(through_link);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.txt"));
}

TEST_P(OpenBeneath, RenameNeverReplaces) {
  testing::write_file(dir_ / "other.txt", "other");
  auto refused = rename_no_replace(base_.get(), "file.txt", base_.get(), "other.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EEXIST);
  EXPECT_EQ(testing::read_file(dir_ / "other.txt"), "other");
  // Works because the refused rename left file.txt in place.
  EXPECT_TRUE(rename_no_replace(base_.get(), "file.txt", base_.get(), "moved.txt"));
  EXPECT_EQ(testing::read_file(dir_ / "moved.txt"), "content");
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenBeneath, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("OpenatFallback") : std::string("Openat2");
});

}  // namespace
}  // namespace vlm::platform
