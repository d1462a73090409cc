// The candidates an adapter's archive rules propose for a library payload.
#include <ostream>

#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "mods/install_library/rule_candidates.hpp"

namespace vlm::install_library {
namespace {

using records::ArchiveLayout;
using records::ArchiveRule;

// One call of the collector and its expected result. An empty archive optional means that no
// member list could be read, which is not the same as an archive without members.
struct CandidateCase {
  std::string name;
  std::string filename;
  std::optional<ArchiveMembers> archive;
  std::vector<std::string> extensions;
  std::vector<ArchiveRule> rules;
  std::optional<std::string> folder;
  std::vector<RuleCandidate> expected;
};

void PrintTo(const CandidateCase& c, std::ostream* out) { *out << c.name; }

class RuleCandidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(RuleCandidates, CollectsDistinctCandidatesInOrder) {
  const auto& c = GetParam();
  LibraryInstallEntry entry;
  // The entry needs nothing but a file name: no payload exists on disk, and the members come from
  // the table.
  entry.filename = c.filename;
  const auto found = collect_adapter_rule_candidates(entry, c.archive, c.extensions, c.rules, c.folder);
  ASSERT_TRUE(found) << found.error().display();
  // The comparison covers the order of the candidates as well as their content.
  EXPECT_EQ(*found, c.expected);
}

const ArchiveRule kSingle{"m", ArchiveLayout::SingleFile, std::nullopt, {}, ""};
// Accepts a single file only if its archive holds this manifest; JarMissingItsManifest offers just
// x.class and gets no candidate.
const ArchiveRule kSingleNeedsManifest{"m", ArchiveLayout::SingleFile, std::nullopt, {"fabric.mod.json"}, ""};
const ArchiveRule kModDir{"m", ArchiveLayout::ModDirectory, std::nullopt, {}, ""};
// Looks for content below Data and drops that prefix from the destination, so Data/a.esp would be
// installed as a.esp.
const ArchiveRule kStrip{"m", ArchiveLayout::StripPrefix, "Data", {}, ""};

// The payload is installed whole under its own name. The other fields keep their defaults, which
// sets it apart from a candidate that unpacks members.
RuleCandidate single(std::string name) {
  RuleCandidate candidate;
  candidate.mappings.emplace(name, name);
  return candidate;
}

// Mappings run from destination to source, so {"a.esp", "Wrap/Data/a.esp"} installs the wrapped
// member as a.esp. Members that a rule leaves out are listed in ignored.
RuleCandidate archive_candidate(ArchiveLayout layout, std::map<std::string, std::string> mappings, bool needs_folder = false,
                                std::vector<std::string> ignored = {}) {
  return RuleCandidate{std::move(mappings), std::move(ignored), true, needs_folder, layout};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleCandidates,
    ::testing::Values(
        CandidateCase{"ModTypeWithoutExtensions", "a.esp", std::nullopt, {}, {kSingle}, std::nullopt, {}},
        CandidateCase{"PlainSingleFile", "A.ESP", std::nullopt, {"esp"}, {kSingle}, std::nullopt, {single("A.ESP")}},
        CandidateCase{"UnreadableJar", "m.jar", std::nullopt, {"jar"}, {kSingle}, std::nullopt, {}},
        CandidateCase{"ReadableJar",
                      "m.jar",
                      ArchiveMembers{{"x.class"}, std::nullopt},
                      {"jar"},
                      {kSingle, kSingle},
                      std::nullopt,
                      {single("m.jar")}},
        CandidateCase{"JarMissingItsManifest",
                      "m.jar",
                      ArchiveMembers{{"x.class"}, std::nullopt},
                      {"jar"},
                      {kSingleNeedsManifest},
                      std::nullopt,
                      {}},
        CandidateCase{"RootContentWithoutFolderName",
                      "m.zip",
                      ArchiveMembers{{"a.esp"}, std::nullopt},
                      {},
                      {kModDir},
                      std::nullopt,
                      {archive_candidate(ArchiveLayout::ModDirectory, {{"library-placeholder/a.esp", "a.esp"}}, true)}},
        CandidateCase{"RootContentWithFolderName",
                      "m.zip",
                      ArchiveMembers{{"a.esp"}, std::nullopt},
                      {},
                      {kModDir},
                      "MyMod",
                      {archive_candidate(ArchiveLayout::ModDirectory, {{"MyMod/a.esp", "a.esp"}})}},
        CandidateCase{
            "WrappedArchiveMatchesOnlyWhenStripped",
            "m.zip",
            ArchiveMembers{{"Wrap/Data/a.esp", "Wrap/readme.txt"}, "Wrap"},
            {},
            {kStrip},
            std::nullopt,
            {archive_candidate(ArchiveLayout::StripPrefix, {{"a.esp", "Wrap/Data/a.esp"}}, false, {"Wrap/readme.txt"})}},
        CandidateCase{"BothVariantsWhenTheyDiffer",
                      "m.zip",
                      ArchiveMembers{{"Wrap/a.esp"}, "Wrap"},
                      {},
                      {kModDir},
                      "F",
                      {archive_candidate(ArchiveLayout::ModDirectory, {{"F/Wrap/a.esp", "Wrap/a.esp"}}),
                       archive_candidate(ArchiveLayout::ModDirectory, {{"F/a.esp", "Wrap/a.esp"}})}},
        CandidateCase{"FomodFolderStopsArchiveRules",
                      "m.zip",
                      ArchiveMembers{{"fomod/ModuleConfig.xml", "Data/a.esp"}, std::nullopt},
                      {"zip"},
                      {kSingle, kStrip},
                      std::nullopt,
                      {single("m.zip")}}),
    [](const auto& info) { return info.param.name; });

TEST(RuleCandidatesError, ARuleErrorEndsTheCollection) {
  LibraryInstallEntry entry;
  entry.filename = "m.zip";
  // The folder name holds a slash and is therefore not a single path component. The member sits at
  // the archive's root, where the rule has to use that name, so the bad value is reached.
  const auto found = collect_adapter_rule_candidates(entry, ArchiveMembers{{"a.esp"}, std::nullopt}, {}, {kModDir},
                                                     std::string("bad/name"));
  // The error has to come through to the caller; an empty candidate list would look as if no rule
  // had matched.
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), AppError::invalid("必须使用单个普通文件名"));
}

}  // namespace
}  // namespace vlm::install_library
