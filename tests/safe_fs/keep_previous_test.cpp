// Replacing a small metadata file in a real temporary folder, keeping the previous copy.
#include "safe_fs/keep_previous.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "open_modes.hpp"

namespace vlm::safe_fs {
namespace {

namespace fs = std::filesystem;

// Each test below is parameterised and works on real files in the fixture's folder, looking at the
// results through the standard library rather than the code under test.
class KeepPrevious : public SafeFsTest {
 protected:
  // The folder is made first, so opening it with CreateMissing::No must find it already there.
  DirectoryHandle folder(const std::string& name = "item") {
    fs::create_directories(fs_at(name));
    auto dir = open_path_on_local_volume(at(name), CreateMissing::No);
    EXPECT_TRUE(dir) << dir.error().display();
    return *dir;
  }
  // Every name in the folder, with "previous" standing for each kept copy's random name.
  std::vector<std::string> names(const std::string& folder = "item") {
    // A random name cannot be written into an expectation, so a kept copy is listed by its content
    // instead: one holding `old` becomes `previous:old`.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(fs_at(folder))) {
      const auto name = entry.path().filename().string();
      out.push_back(name.starts_with(kPreviousMetadataPrefix) ? "previous:" + testing::read_file(entry.path()) : name);
    }
    // Directory iteration has no specified order; sorting makes the lists comparable.
    std::ranges::sort(out);
    return out;
  }
};

TEST_P(KeepPrevious, ANewFileLeavesNoPreviousCopy) {
  const auto dir = folder();
  ASSERT_TRUE(replace_file_keeping_previous(dir, "manifest.json", "{}\n"));
  EXPECT_EQ(testing::read_file(fs_at("item/manifest.json")), "{}\n");
  EXPECT_EQ(names(), std::vector<std::string>{"manifest.json"});
}

// The first call keeps `one` and the second keeps `two`, so copies pile up and a later replacement
// does not overwrite an earlier copy.
TEST_P(KeepPrevious, EachReplacementKeepsTheCopyItReplaced) {
  const auto dir = folder();
  testing::write_file(fs_at("item/manifest.json"), "one");
  ASSERT_TRUE(replace_file_keeping_previous(dir, "manifest.json", "two"));
  ASSERT_TRUE(replace_file_keeping_previous(dir, "manifest.json", "three"));
  EXPECT_EQ(testing::read_file(fs_at("item/manifest.json")), "three");
  EXPECT_EQ(names(), (std::vector<std::string>{"manifest.json", "previous:one", "previous:two"}));
}

// Writing through the link would put `new` into outside.txt and leave the link in place; both are
// checked.
TEST_P(KeepPrevious, ALinkAtTheNameIsMovedAsideNotFollowed) {
  const auto dir = folder();
  testing::write_file(fs_at("outside.txt"), "outside");
  fs::create_symlink(fs_at("outside.txt"), fs_at("item/manifest.json"));
  ASSERT_TRUE(replace_file_keeping_previous(dir, "manifest.json", "new"));
  EXPECT_FALSE(fs::is_symlink(fs_at("item/manifest.json")));
  EXPECT_EQ(testing::read_file(fs_at("item/manifest.json")), "new");
  EXPECT_EQ(testing::read_file(fs_at("outside.txt")), "outside");
}

TEST_P(KeepPrevious, ABatchPutsEveryFileInPlaceAndKeepsWhatItReplaced) {
  const auto first = folder("first");
  const auto second = folder("second");
  testing::write_file(fs_at("second/manifest.json"), "old");
  // Each entry points at its folder's handle, so the handles must outlive the call. Only the
  // second folder's manifest.json existed before, hence a single kept copy for three writes.
  const std::vector<MetadataWrite> writes{{&first, "manifest.json", "one"}, {&second, "manifest.json", "two"},
                                          {&second, "other.json", "three"}};
  ASSERT_TRUE(replace_files_keeping_previous(writes));
  EXPECT_EQ(testing::read_file(fs_at("first/manifest.json")), "one");
  EXPECT_EQ(testing::read_file(fs_at("second/manifest.json")), "two");
  EXPECT_EQ(names("first"), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(names("second"), (std::vector<std::string>{"manifest.json", "other.json", "previous:old"}));
}

// A TEST_P body runs only for the parameters its suite is instantiated with, so a new suite needs
// such a line of its own.
VLM_IN_BOTH_OPEN_MODES(KeepPrevious);

}  // namespace
}  // namespace vlm::safe_fs
