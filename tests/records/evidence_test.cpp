// Install file evidence: the counts, status and listed examples a tally gives, its written form,
// and the rules over stored install and transaction states.
#include <ostream>

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "records/evidence.hpp"

namespace vlm::records {
namespace {

// One call to record(), kept in a vector because the order of calls decides which files fill the
// short list of examples.
struct Examined {
  std::string path;
  FileState state;
};

// The manifest count is separate from the examined list, so a case can leave files unexamined.
// With 10 in the manifest and 2 examined, the other 8 must turn up as unverified in the expected
// evidence.
struct Scenario {
  // Also becomes the last part of the googletest name, so it must be unique within the suite and
  // use only letters, digits and underscores.
  std::string name;
  std::uint64_t manifest_files;
  std::vector<Examined> examined;
  bool budget_ran_out;
  FileEvidence expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Scenario. Without it a failing case would be printed as raw bytes, since the struct has no
// stream operator.
void PrintTo(const Scenario& c, std::ostream* out) { *out << c.name; }

class FileEvidenceTallyCase : public ::testing::TestWithParam<Scenario> {};

// Drives one tally through its whole life: the manifest total at construction, one record() per
// examined file, perhaps a budget stop, then finish(). The total has to be known up front because
// finish() needs it to count the files that were never recorded.
TEST_P(FileEvidenceTallyCase, CountsDerivesTheStatusAndListsExamples) {
  const Scenario& c = GetParam();
  FileEvidenceTally tally(c.manifest_files);
  for (const Examined& file : c.examined) tally.record(file.path, file.state);
  // Comes after the recording loop, as a budget stop ends the examination. The flag only shows in
  // the evidence as the limit field; the counts of the files already recorded stay as they were.
  if (c.budget_ran_out) tally.stop_at_budget();
  const FileEvidence evidence = tally.finish();
  // Compares the whole struct, so the order of the listed examples matters as well as the counts
  // and the status.
  EXPECT_EQ(evidence, c.expected);
  // Each manifest file lands in exactly one count. This holds even when the expected value of a
  // new case was typed wrongly, because it is checked against the manifest total rather than
  // against the expected evidence.
  EXPECT_EQ(evidence.matched + evidence.modified + evidence.missing + evidence.unverified, c.manifest_files);
}

// One byte over the longest path that is listed. Together with the 512-byte path below it pins the
// limit from both sides: 513 is counted but left out of the examples, 512 is listed.
const std::string kLongPath(513, 'a');
const std::string kLongestListed(512, 'b');

// The status follows a fixed precedence. One modified or missing file gives Mismatch, even beside
// three unverified ones; failing that, an unverified file gives Unverified; otherwise it is
// Matched, which covers a manifest of 0 files. Examples keep record order, skip matched files and
// stop at four, so the fifth faulty file raises the missing count to 1 without being listed. Paths
// with control characters are counted only: a tab, or the bytes C2 85, which are U+0085 in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileEvidenceTallyCase,
    ::testing::Values(Scenario{"AllMatch",
                               2,
                               {{"a", FileState::Matched}, {"b", FileState::Matched}},
                               false,
                               FileEvidence{EvidenceStatus::Matched, 2, 0, 0, 0, false, {}}},
                      Scenario{"EmptyManifest", 0, {}, false, FileEvidence{EvidenceStatus::Matched, 0, 0, 0, 0, false, {}}},
                      Scenario{"MissingOutweighsUnverified",
                               4,
                               {{"m", FileState::Missing},
                                {"u1", FileState::Unverified},
                                {"u2", FileState::Unverified},
                                {"u3", FileState::Unverified}},
                               false,
                               FileEvidence{EvidenceStatus::Mismatch,
                                            0,
                                            0,
                                            1,
                                            3,
                                            false,
                                            {{"m", FileState::Missing},
                                             {"u1", FileState::Unverified},
                                             {"u2", FileState::Unverified},
                                             {"u3", FileState::Unverified}}}},
                      Scenario{"BudgetRanOutAfterTwoOfTen",
                               10,
                               {{"a", FileState::Matched}, {"b", FileState::Matched}},
                               true,
                               FileEvidence{EvidenceStatus::Unverified, 2, 0, 0, 8, true, {}}},
                      Scenario{"MatchedFilesAreNeverListed",
                               5,
                               {{"1", FileState::Modified},
                                {"2", FileState::Modified},
                                {"ok", FileState::Matched},
                                {"3", FileState::Missing},
                                {"4", FileState::Modified}},
                               false,
                               FileEvidence{EvidenceStatus::Mismatch,
                                            1,
                                            3,
                                            1,
                                            0,
                                            false,
                                            {{"1", FileState::Modified},
                                             {"2", FileState::Modified},
                                             {"3", FileState::Missing},
                                             {"4", FileState::Modified}}}},
                      Scenario{"FifthListedFileIsNotListed",
                               5,
                               {{"1", FileState::Modified},
                                {"2", FileState::Modified},
                                {"3", FileState::Modified},
                                {"4", FileState::Modified},
                                {"5", FileState::Missing}},
                               false,
                               FileEvidence{EvidenceStatus::Mismatch,
                                            0,
                                            4,
                                            1,
                                            0,
                                            false,
                                            {{"1", FileState::Modified},
                                             {"2", FileState::Modified},
                                             {"3", FileState::Modified},
                                             {"4", FileState::Modified}}}},
                      Scenario{"LongAndControlPathsCountedNotListed",
                               4,
                               {{kLongPath, FileState::Modified},
                                {"tab\there", FileState::Missing},
                                {"c1\xC2\x85name", FileState::Missing},
                                {kLongestListed, FileState::Modified}},
                               false,
                               FileEvidence{
                                   EvidenceStatus::Mismatch, 0, 2, 2, 0, false, {{kLongestListed, FileState::Modified}}}},
                      Scenario{"FilesNeverExaminedAreUnverified",
                               3,
                               {{"a", FileState::Matched}},
                               false,
                               FileEvidence{EvidenceStatus::Unverified, 1, 0, 0, 2, false, {}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Three files in the manifest and two recorded leave one unverified. That file has no recorded
// path, so it appears in the count but not under issues, and the single modified file makes the
// status a mismatch.
TEST(FileEvidenceText, WritesKeysInOrderWithStatesAsTexts) {
  FileEvidenceTally tally(3);
  tally.record("Data/a.pak", FileState::Matched);
  tally.record("Data/b.pak", FileState::Modified);
  // The comparison is on text, so key order and spacing are part of what is checked, as are the
  // lower-case state names.
  EXPECT_EQ(json::write(tally.finish()),
            R"({"status":"mismatch","matched":1,"modified":1,"missing":0,"unverified":1,"limitReached":false,)"
            R"("issues":[{"path":"Data/b.pak","state":"modified"}]})");
}

// The inputs are the stored status text and whether the row was dropped from the list; ties says
// whether the install row still holds on to its archive.
struct TieCase {
  std::string status;
  bool removed_from_list;
  bool ties;
};

void PrintTo(const TieCase& c, std::ostream* out) { *out << c.status << (c.removed_from_list ? " removed" : ""); }

class InstallRowTie : public ::testing::TestWithParam<TieCase> {};

// The status alone is not enough to decide: the same planned row ties the archive while listed and
// releases it once removed.
TEST_P(InstallRowTie, ReleasesTheArchiveOnlyForFinishedOrDroppedRows) {
  EXPECT_EQ(install_row_ties_archive(GetParam().status, GetParam().removed_from_list), GetParam().ties);
}

// Purged, removed_missing and uninstalled rows release the archive while still listed. Removal
// from the list frees a planned row but not an installed one, so installed with the flag set still
// ties. A failed row that is listed ties too.
INSTANTIATE_TEST_SUITE_P(Cases, InstallRowTie,
                         ::testing::Values(TieCase{"purged", false, false}, TieCase{"removed_missing", false, false},
                                           TieCase{"uninstalled", false, false}, TieCase{"rolled_back", true, false},
                                           TieCase{"planned", true, false}, TieCase{"planned", false, true},
                                           TieCase{"installed", true, true}, TieCase{"failed", false, true}),
                         [](const ::testing::TestParamInfo<TieCase>& info) {
                           // The suffix keeps names unique. Planned occurs twice, and becomes
                           // planned_removed and planned_listed; googletest refuses to run a suite
                           // with duplicate parameter names.
                           return info.param.status + (info.param.removed_from_list ? "_removed" : "_listed");
                         });

// A plain TEST may share the fixture's name, because the parameterised tests are registered under
// the prefix Cases/InstallRowTie. GetParam() is not available here.
TEST(InstallRowTie, RefusalNamesTheReason) {
  const AppError error = archive_still_tied_error();
  EXPECT_EQ(error.kind(), ErrorKind::Invalid);
  // The text tells the user that the archive still has a linked install or a pending plan, and to
  // uninstall or cancel the plan first.
  EXPECT_EQ(error.text(), "此归档仍有关联安装或待处理计划，请先卸载或取消计划");
}

// A transaction blocks only while its outcome on disk is open. The status must be matched whole:
// recovery_failed blocks, yet failed does not.
TEST(SkillTransaction, OnlyUnresolvedStatesBlockLoading) {
  for (const char* status : {"applying", "rolling_back", "recovery_failed"}) EXPECT_TRUE(transaction_blocks_skill(status));
  for (const char* status : {"committed", "rolled_back", "planned", "failed"})
    EXPECT_FALSE(transaction_blocks_skill(status));
}

}  // namespace
}  // namespace vlm::records
