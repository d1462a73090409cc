// The import's check of its validated plan entry, over a table of entries that differ from the
// exact copy in one point each.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mods/imports/import_copy_check.hpp"

namespace vlm::imports {
namespace {

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Built from the same paths, size and digest as exact_copy(), so the two agree until a case
// changes the entry.
ExpectedImportCopy expected() { return {"/data/staging/import/x/mod.zip", "/data/Mods/game/mod.zip", 42, kDigest}; }

// The entry that has to match: a copy operation, no fingerprint of anything at the destination
// beforehand, the source's fingerprint, and the impact "add".
records::PlannedEntry exact_copy() {
  return records::PlannedEntry{records::CopyOp{"/data/staging/import/x/mod.zip", "/data/Mods/game/mod.zip"}, std::nullopt,
                               records::Fingerprint{"file", 42, kDigest}, "add"};
}

// `change` edits a fresh exact copy in place, and `matches` is the verdict expected afterwards.
struct EntryCase {
  std::string name;
  std::function<void(records::PlannedEntry&)> change;
  bool matches;
};

class MatchesImportCopyEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(MatchesImportCopyEntry, AcceptsOnlyTheExactCopy) {
  records::PlannedEntry entry = exact_copy();
  GetParam().change(entry);
  EXPECT_EQ(matches_import_copy_entry(expected(), entry), GetParam().matches);
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, and a plain char can be
  // negative, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One difference is tolerated: a destination ending in a separator, "/data/Mods/game/mod.zip/",
// still names the same path. The others are refused, even a digest that differs only in letter
// case or a size of 43 instead of 42.
INSTANTIATE_TEST_SUITE_P(
    Entries, MatchesImportCopyEntry,
    ::testing::Values(
        EntryCase{"ExactCopy", [](records::PlannedEntry&) {}, true},
        EntryCase{"SamePathsWithATrailingSeparator",
                  [](records::PlannedEntry& e) { std::get<records::CopyOp>(e.operation).dst += "/"; }, true},
        EntryCase{"MoveWithTheSamePaths",
                  [](records::PlannedEntry& e) {
                    // Both paths stay the same and only the variant's alternative changes, so a
                    // check that compared paths alone would wrongly accept a move.
                    e.operation = records::MoveOp{"/data/staging/import/x/mod.zip", "/data/Mods/game/mod.zip"};
                  },
                  false},
        EntryCase{"OtherDestination",
                  [](records::PlannedEntry& e) { std::get<records::CopyOp>(e.operation).dst = "/data/Mods/game/b.zip"; },
                  false},
        EntryCase{"SomethingStoodThere",
                  [](records::PlannedEntry& e) {
                    // The file found at the destination has the very size and digest of the
                    // source. The entry is refused all the same, because an exact copy expects
                    // nothing there.
                    e.before = records::Fingerprint{"file", 42, kDigest};
                  },
                  false},
        EntryCase{"NoSourceFingerprint", [](records::PlannedEntry& e) { e.source.reset(); }, false},
        EntryCase{"OtherSize", [](records::PlannedEntry& e) { e.source->size = 43; }, false},
        EntryCase{"FolderFingerprint", [](records::PlannedEntry& e) { e.source->kind = "dir"; }, false},
        EntryCase{"UpperCaseDigest", [](records::PlannedEntry& e) { e.source->sha256 = upper(kDigest); }, false},
        EntryCase{"OverwriteImpact", [](records::PlannedEntry& e) { e.impact = "overwrite"; }, false},
        EntryCase{"EmptyImpact", [](records::PlannedEntry& e) { e.impact.clear(); }, false}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::imports
