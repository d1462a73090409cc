// Replacing a small metadata file in a real temporary folder, keeping the previous copy.
#include "core/safe_fs/keep_previous.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/platform/io_events.hpp"
#include "open_modes.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::safe_fs {
namespace {

namespace fs = std::filesystem;

// Every case calls folder() first, which creates item; names() would throw if that folder were
// missing.
class KeepPrevious : public SafeFsTest {
 protected:
  DirectoryHandle folder() {
    fs::create_directories(fs_at("item"));
    return vlm::testing::checked_value(open_path_on_local_volume(at("item"), CreateMissing::No), "the folder");
  }
  // Every name in the folder, with "previous" standing for each kept copy's random name.
  std::vector<std::string> names() {
    // A kept copy is listed by its content, so one holding "one" appears as "previous:one". Other
    // names are listed as they are, which makes a leftover temporary file show up too.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(fs_at("item"))) {
      const auto name = entry.path().filename().string();
      out.push_back(name.starts_with(kPreviousMetadataPrefix) ? "previous:" + testing::read_file(entry.path()) : name);
    }
    // directory_iterator promises no order, so the names are sorted before they are compared.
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

TEST_P(KeepPrevious, EachReplacementKeepsTheCopyItReplaced) {
  const auto dir = folder();
  testing::write_file(fs_at("item/manifest.json"), "one");
  ASSERT_TRUE(replace_file_keeping_previous(dir, "manifest.json", "two"));
  ASSERT_TRUE(replace_file_keeping_previous(dir, "manifest.json", "three"));
  EXPECT_EQ(testing::read_file(fs_at("item/manifest.json")), "three");
  // The first call set "one" aside and the second "two", while "three" is live: earlier copies are
  // kept, not overwritten.
  EXPECT_EQ(names(), (std::vector<std::string>{"manifest.json", "previous:one", "previous:two"}));
}

TEST_P(KeepPrevious, ALinkAtTheNameIsMovedAsideNotFollowed) {
  const auto dir = folder();
  testing::write_file(fs_at("outside.txt"), "outside");
  fs::create_symlink(fs_at("outside.txt"), fs_at("item/manifest.json"));
  // Writing through the link would have put "new" into outside.txt.
  ASSERT_TRUE(replace_file_keeping_previous(dir, "manifest.json", "new"));
  EXPECT_FALSE(fs::is_symlink(fs_at("item/manifest.json")));
  EXPECT_EQ(testing::read_file(fs_at("item/manifest.json")), "new");
  EXPECT_EQ(testing::read_file(fs_at("outside.txt")), "outside");
}

// The flushes count among the durability steps the benchmarks price: the new file's before its
// folder's, each once.
TEST_P(KeepPrevious, TheNewFileIsFlushedBeforeItsFolderAndBothAreCounted) {
  const auto dir = folder();
  struct Seen {
    std::vector<std::pair<platform::IoStep, std::string>> steps;
    // Static because the watcher is a plain function pointer; the object comes back through self.
    // The path is copied into a string because the view need not outlive the call.
    static void record(void* self, platform::IoStep step, std::string_view path, std::string_view) {
      static_cast<Seen*>(self)->steps.emplace_back(step, std::string(path));
    }
  } seen;
  platform::set_io_step_watcher(&Seen::record, &seen);
  const auto replaced = replace_file_keeping_previous(dir, "manifest.json", "{}\n");
  // Cleared before any ASSERT, because a failing ASSERT returns at once and would leave the
  // watcher pointing at a destroyed local.
  platform::set_io_step_watcher(nullptr, nullptr);
  ASSERT_TRUE(replaced) << replaced.error().display();
  // Has to be an ASSERT, as the lines below index both steps.
  ASSERT_EQ(seen.steps.size(), 2u);
  EXPECT_EQ(seen.steps[0].first, platform::IoStep::FileFlush);
  // The flush is reported under the temporary name, so the content is flushed before the file
  // becomes manifest.json.
  EXPECT_TRUE(seen.steps[0].second.starts_with(kNewMetadataPrefix)) << seen.steps[0].second;
  // The folder's flush is reported with the name of the replaced file, not of the folder.
  EXPECT_EQ(seen.steps[1], std::pair(platform::IoStep::FolderFlush, std::string("manifest.json")));
}

VLM_IN_BOTH_OPEN_MODES(KeepPrevious);

}  // namespace
}  // namespace vlm::safe_fs
