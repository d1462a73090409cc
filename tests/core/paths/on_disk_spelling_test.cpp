// The on-disk spelling of a name from outside: each component as the one entry that matches it
// without regard to case, the rest as written once nothing matches, and no answer when two
// entries of a folder differ only in case.
#include "core/paths/on_disk_spelling.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "fakes/temp_dir.hpp"

namespace vlm::paths {
namespace {

namespace fs = std::filesystem;

struct SpellingCase {
  std::string name;
  std::string relative;
  std::optional<std::string> spelled;  // below the base; none when undecidable
};

class OnDiskSpelling : public ::testing::TestWithParam<SpellingCase> {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    vlm::testing::write_file(base_ / "Data" / "HearthFires.esm", "TES4");
    vlm::testing::write_file(base_ / "Data" / "Ärger.esp", "TES4");
    // A Kelvin sign folds to an ASCII "k": an entry that is not ASCII can match an ASCII name.
    vlm::testing::write_file(base_ / "Data" / "\u212Aeys.esp", "TES4");
    vlm::testing::write_file(base_ / "Twice" / "a.txt", "a");
    vlm::testing::write_file(base_ / "Twice" / "A.txt", "A");
  }
  vlm::testing::TempDir dir_;
  fs::path base_;
};

TEST_P(OnDiskSpelling, FindsTheEntryWhateverItsCase) {
  const SpellingCase& c = GetParam();
  const auto spelled = on_disk_spelling(base_, c.relative);
  if (!c.spelled) {
    EXPECT_EQ(spelled, std::nullopt);
    EXPECT_EQ(on_disk_spelling_or_join(base_, c.relative), base_ / c.relative);
    return;
  }
  ASSERT_TRUE(spelled);
  EXPECT_EQ(*spelled, base_ / *c.spelled);
  EXPECT_EQ(on_disk_spelling_or_join(base_, c.relative), base_ / *c.spelled);
}

INSTANTIATE_TEST_SUITE_P(
    Names, OnDiskSpelling,
    ::testing::Values(SpellingCase{"Exact", "Data/HearthFires.esm", "Data/HearthFires.esm"},
                      SpellingCase{"AnotherCase", "data/Hearthfires.ESM", "Data/HearthFires.esm"},
                      SpellingCase{"BackslashesSeparate", "DATA\\hearthfires.esm", "Data/HearthFires.esm"},
                      SpellingCase{"BeyondUnicodeLetters", "Data/ärger.ESP", "Data/Ärger.esp"},
                      SpellingCase{"AsciiNameOfAnEntryThatIsNot", "data/KEYS.esp", "Data/\u212Aeys.esp"},
                      SpellingCase{"ANameLongerThanTheEntry", "Data/HearthFires.esm2", "Data/HearthFires.esm2"},
                      SpellingCase{"AMissingTailKeepsItsSpelling", "data/Textures/Sky.dds", "Data/Textures/Sky.dds"},
                      SpellingCase{"TwoEntriesDifferingOnlyInCase", "Twice/a.TXT", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::paths
