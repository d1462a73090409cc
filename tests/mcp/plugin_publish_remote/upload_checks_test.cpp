// The judgements on what the platform reports: the uploaded file against the package, the scan's
// clearance, and the one published work that is the publication.
#include "mcp/plugin_publish_remote/upload_checks.hpp"

#include <functional>

#include <ostream>

#include <gtest/gtest.h>

#include "mcp/plugin_publish_remote/uncertain.hpp"

namespace vlm::plugin_publish {
namespace {

// The package that every check in this document's cases compares with. ready_status() repeats its
// archive name, size and hash, and matching_work() repeats its title, summary, version, archive
// name and size, so a case differs from it just by what the case itself changes. Changing a value
// here means changing those two helpers as well.
records::PublicPackage package() {
  records::PublicPackage p;
  p.slug = "demo-game";
  p.version = "1.2.0";
  p.title = "Demo adapter";
  p.summary = "Installs pak mods";
  p.archive_name = "demo-game-1.2.0.zip";
  p.archive_sha256 = std::string(64, 'a');
  p.archive_size = 812;
  p.work_status = "published";
  return p;
}

// The starting point of the upload cases: a finished upload that agrees with package() and whose
// scan is done and clean. Each call builds a new object, so a change made by one case can't leak
// into the next.
records::UploadStatus ready_status() {
  records::UploadStatus s;
  s.file = {.id = 7,
            .original_name = "demo-game-1.2.0.zip",
            .content_type = "application/zip",
            .size_bytes = 812,
            .sha256 = std::string(64, 'a'),
            .status = "ready"};
  // Equal to size_bytes above, 812 of 812. Cases that move one of the two numbers show which
  // disagreements count as a contradiction.
  s.uploaded_bytes = 812;
  // The report is optional, and NoSafetyReportYet removes it. Both vt fields start empty, and the
  // unchanged status is still expected to be cleared, so an empty second scan alone doesn't hold
  // an upload back.
  s.safety = records::Safety{.blocked = false,
                             .manually_reviewed = false,
                             .scan_state = "done",
                             .verdict = "clean",
                             .vt_state = "",
                             .vt_verdict = ""};
  return s;
}

// One change to a ready, clean upload and what the checks answer.
struct UploadCase {
  std::string name;
  // Applied to a fresh ready_status() before the checks run, so it names just the difference from
  // a good upload. Changes that write through safety rely on the report being present at that
  // point.
  std::function<void(records::UploadStatus&)> change;
  // The answer of upload_cleared_for_publish: cleared, not yet, or the error's text.
  enum class Answer { Cleared, NotYet, Uncertain, Blocked } answer;
  // GoogleTest finds this function by argument-dependent lookup when it prints a parameter.
  // Without it the output would be a dump of the struct's raw bytes, since the struct has no
  // stream operator.
  friend void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }
};

class UploadJudgement : public ::testing::TestWithParam<UploadCase> {};

TEST_P(UploadJudgement, MatchesTheCase) {
  auto status = ready_status();
  GetParam().change(status);
  // The answer has two levels: an error, or a bool that says whether publishing may go ahead now.
  // Testing `cleared` asks whether there was an error, and `*cleared` reads the bool.
  auto cleared = upload_cleared_for_publish(status, package());
  switch (GetParam().answer) {
    case UploadCase::Answer::Cleared:
      // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
      // bool when the check failed.
      ASSERT_TRUE(cleared) << cleared.error().display();
      EXPECT_TRUE(*cleared);
      break;
    case UploadCase::Answer::NotYet:
      // Not yet is a successful answer holding false. A caller can therefore tell an upload that
      // may still become ready from one that was judged with an error.
      ASSERT_TRUE(cleared) << cleared.error().display();
      EXPECT_FALSE(*cleared);
      break;
    case UploadCase::Answer::Uncertain:
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error().text(), kUncertainRequestText);
      // The file check on its own must refuse these cases too, even with the safety report still
      // clean. That places the error in the comparison of the file with the package and not in the
      // judgement of the scan.
      EXPECT_FALSE(check_uploaded_file(status, package(), 7));
      break;
    case UploadCase::Answer::Blocked:
      ASSERT_FALSE(cleared);
      // A blocked scan is told apart from an uncertain upload by its kind as well as its text, so
      // both are held to here.
      EXPECT_EQ(cleared.error().kind(), ErrorKind::Denied);
      EXPECT_EQ(cleared.error().text(), kScanBlockedText);
      break;
  }
}

using A = UploadCase::Answer;
// Each case starts from ready_status() and changes as little as it can. The last argument turns
// the case name into the test name, which GoogleTest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadJudgement,
    ::testing::Values(
        UploadCase{"ReadyAndClean", [](auto&) {}, A::Cleared},
        UploadCase{"StillPending",
                   [](auto& s) {
                     // Nothing has arrived and no hash is known, which is consistent for a pending
                     // file. The same missing hash on a ready file is uncertain, as
                     // ReadyWithoutSha shows.
                     s.file.status = "pending";
                     s.file.sha256.clear();
                     s.uploaded_bytes = 0;
                   },
                   A::NotYet},
        UploadCase{"UploadingWithoutSha",
                   [](auto& s) {
                     // uploaded_bytes stays at 812 here, so a full byte count together with a
                     // status other than ready still means waiting, not a contradiction.
                     s.file.status = "uploading";
                     s.file.sha256.clear();
                   },
                   A::NotYet},
        UploadCase{"ReadyWithoutSha", [](auto& s) { s.file.sha256.clear(); }, A::Uncertain},
        UploadCase{"ReadyWithBytesMissing", [](auto& s) { s.uploaded_bytes = 811; }, A::Uncertain},
        UploadCase{"MoreUploadedThanTheFileHoldsWhilePending",
                   [](auto& s) {
                     // A file of 812 bytes can't have received 813, so this is uncertain even
                     // though a pending file would normally just be waited for.
                     s.file.status = "pending";
                     s.uploaded_bytes = 813;
                   },
                   A::Uncertain},
        UploadCase{"AnotherName", [](auto& s) { s.file.original_name = "other.zip"; }, A::Uncertain},
        UploadCase{"AnotherContentType", [](auto& s) { s.file.content_type = "application/x-zip"; }, A::Uncertain},
        UploadCase{"AnotherSize",
                   [](auto& s) {
                     // Both counts move to 813 so that they still agree with each other. The one
                     // disagreement left is with the package's 812, which is what the case is
                     // meant to catch.
                     s.file.size_bytes = 813;
                     s.uploaded_bytes = 813;
                   },
                   A::Uncertain},
        UploadCase{"AnotherSha", [](auto& s) { s.file.sha256 = std::string(64, 'b'); }, A::Uncertain},
        UploadCase{"AnUnknownStatus", [](auto& s) { s.file.status = "failed"; }, A::Uncertain},
        UploadCase{"AZeroId", [](auto& s) { s.file.id = 0; }, A::Uncertain},
        UploadCase{"NoSafetyReportYet", [](auto& s) { s.safety.reset(); }, A::NotYet},
        UploadCase{"BlockedEvenWhenReviewed",
                   [](auto& s) {
                     // The review flag is set as well, to fix the order of the rules: a block wins
                     // over a manual review, although a review does clear a suspicious verdict or
                     // a skipped scan further down.
                     s.safety->blocked = true;
                     s.safety->manually_reviewed = true;
                   },
                   A::Blocked},
        UploadCase{"SuspiciousNotReviewed", [](auto& s) { s.safety->verdict = "suspicious"; }, A::NotYet},
        UploadCase{"SuspiciousReviewed",
                   [](auto& s) {
                     // The same verdict without the review is NotYet, so the review alone makes
                     // the difference here.
                     s.safety->verdict = "suspicious";
                     s.safety->manually_reviewed = true;
                   },
                   A::Cleared},
        UploadCase{"MaliciousSecondScanNotReviewed", [](auto& s) { s.safety->vt_verdict = "malicious"; }, A::NotYet},
        UploadCase{"SecondScanCompleteAndClean",
                   [](auto& s) {
                     // The first scan has no verdict yet, which on its own is NotYet (see
                     // NoVerdictYet). A second scan that is complete and clean makes up for it.
                     s.safety->verdict = "pending";
                     s.safety->vt_state = "complete";
                     s.safety->vt_verdict = "clean";
                   },
                   A::Cleared},
        UploadCase{"SkippedScanWithACleanVerdict", [](auto& s) { s.safety->scan_state = "skipped"; }, A::NotYet},
        UploadCase{"SkippedScanReviewed",
                   [](auto& s) {
                     // The verdict is still the "clean" of ready_status(), yet a skipped scan with
                     // that verdict isn't enough without the review. With the review it is
                     // cleared.
                     s.safety->scan_state = "skipped";
                     s.safety->manually_reviewed = true;
                   },
                   A::Cleared},
        UploadCase{"NoVerdictYet", [](auto& s) { s.safety->verdict = "pending"; }, A::NotYet}),
    [](const auto& info) { return info.param.name; });

// The expected id is optional. Upload 7 passes when 7 is expected and when no id is given, and
// fails with the uncertain text when 8 is expected, although the rest of the file agrees with the
// package.
TEST(CheckUploadedFile, HoldsTheIdToTheExpectedOne) {
  EXPECT_TRUE(check_uploaded_file(ready_status(), package(), 7));
  EXPECT_TRUE(check_uploaded_file(ready_status(), package(), std::nullopt));
  auto other = check_uploaded_file(ready_status(), package(), 8);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), kUncertainRequestText);
}

// A work that fits package() in each field set here. The match then depends on file_id, which the
// cases set to 7 for the uploaded file, and on whatever a case changes afterwards.
records::OwnWork matching_work(std::int64_t id, std::int64_t file_id) {
  return records::OwnWork{.id = id,
                          .status = "published",
                          .title = "Demo adapter",
                          .summary = "Installs pak mods",
                          .mod_version = "1.2.0",
                          .files = std::vector<records::OwnAttachment>{{.file_id = file_id,
                                                                        .name = "demo-game-1.2.0.zip",
                                                                        .size_bytes = 812,
                                                                        .visibility = "public",
                                                                        .version_type = "latest"}}};
}

// Works numbered from 100 that carry file 500. They agree with the package in everything else, so
// the file id alone must rule them out. For a count of 18 the ids run from 100 to 117.
std::vector<records::OwnWork> others(std::size_t count) {
  std::vector<records::OwnWork> works;
  for (std::size_t i = 0; i < count; ++i) works.push_back(matching_work(100 + static_cast<std::int64_t>(i), 500));
  return works;
}

// A list of works and the work id it proves for file 7, if any.
struct WorksCase {
  std::string name;
  // Builds the list when the test runs. An empty optional stands for having no list at all, which
  // differs from a list without works.
  std::function<std::optional<std::vector<records::OwnWork>>()> works;
  // Empty when the list proves nothing, whether because no work fits, more than one does, or the
  // list itself can't be relied on.
  std::optional<std::int64_t> match;
  // Serves the same purpose as the PrintTo of UploadCase: a failure shows the case name instead of
  // raw bytes.
  friend void PrintTo(const WorksCase& c, std::ostream* os) { *os << c.name; }
};

class PublishedWork : public ::testing::TestWithParam<WorksCase> {};

TEST_P(PublishedWork, IsFoundOnlyWhenExactlyOneWorkFits) {
  EXPECT_EQ(match_published_work(GetParam().works(), 7, package()), GetParam().match);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishedWork,
    ::testing::Values(WorksCase{"OneFittingWorkAmongOthers",
                                [] {
                                  // 18 others and the fitting one make 19 works, one below the
                                  // length at which the next case refuses the list.
                                  auto w = others(18);
                                  w.push_back(matching_work(42, 7));
                                  return std::optional(w);
                                },
                                42},
                      WorksCase{"APageOfTwentyIsNeverTrusted",
                                [] {
                                  // 19 others and the same fitting work make 20. Work 42 is still
                                  // the single match, so the refusal comes from the length of the
                                  // list.
                                  auto w = others(19);
                                  w.push_back(matching_work(42, 7));
                                  return std::optional(w);
                                },
                                std::nullopt},
                      WorksCase{"NoList", [] { return std::optional<std::vector<records::OwnWork>>(); }, std::nullopt},
                      WorksCase{"TwoWorksCarryTheFile",
                                [] {
                                  // Both works fit completely. Neither may be picked, not even the
                                  // first, because nothing tells which of them is the publication.
                                  return std::optional(std::vector{matching_work(42, 7), matching_work(43, 7)});
                                },
                                std::nullopt},
                      WorksCase{"AWorkWithoutFilesIsSkipped",
                                [] {
                                  // Work 41 would fit if it had its files, and the list would then
                                  // be ambiguous as in the case above. Without them it is passed
                                  // over, and 42 remains the single match.
                                  auto w = matching_work(41, 7);
                                  w.files.reset();
                                  return std::optional(std::vector{w, matching_work(42, 7)});
                                },
                                42},
                      WorksCase{"TwoAttachments",
                                [] {
                                  auto w = matching_work(42, 7);
                                  // Copying an element of a vector into the same vector is
                                  // allowed: push_back must work even if the storage moves.
                                  w.files->push_back(w.files->front());
                                  // The first attachment still is file 7 and fits. The work is
                                  // refused because it carries a second one.
                                  w.files->back().file_id = 8;
                                  return std::optional(std::vector{w});
                                },
                                std::nullopt},
                      WorksCase{"NotPublic",
                                [] {
                                  auto w = matching_work(42, 7);
                                  w.files->front().visibility = "private";
                                  return std::optional(std::vector{w});
                                },
                                std::nullopt},
                      WorksCase{"NotLatest",
                                [] {
                                  auto w = matching_work(42, 7);
                                  w.files->front().version_type = "beta";
                                  return std::optional(std::vector{w});
                                },
                                std::nullopt},
                      WorksCase{"AnotherVersion",
                                [] {
                                  auto w = matching_work(42, 7);
                                  w.mod_version = "1.1.0";
                                  return std::optional(std::vector{w});
                                },
                                std::nullopt},
                      WorksCase{"AnotherTitle",
                                [] {
                                  auto w = matching_work(42, 7);
                                  // A leading part of the package's "Demo adapter", so a
                                  // comparison by prefix would wrongly accept it.
                                  w.title = "Demo";
                                  return std::optional(std::vector{w});
                                },
                                std::nullopt},
                      WorksCase{"AnotherSize",
                                [] {
                                  auto w = matching_work(42, 7);
                                  w.files->front().size_bytes = 1;
                                  return std::optional(std::vector{w});
                                },
                                std::nullopt},
                      WorksCase{"AZeroWorkId", [] { return std::optional(std::vector{matching_work(0, 7)}); },
                                std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::plugin_publish
