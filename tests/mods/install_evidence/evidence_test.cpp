// Judging recorded install files on real files in a temporary game folder.
#include "mods/install_evidence/evidence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <variant>

#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::install_evidence {
namespace {

namespace fs = std::filesystem;

// More than two chunks, so that a change after the first chunk happens mid-hash.
const std::string kContent(3 * kEvidenceChunkBytes / 2 + 17, 'x');

// The members are public because the lambdas in the case table change the fixture from outside,
// through an Evidence&.
class Evidence : public ::testing::Test {
 public:
  void SetUp() override {
    // The temporary folder may itself be reached through a link; canonical() resolves it, so the
    // recorded root is the real path.
    root_path_ = fs::canonical(dir_.path()).native() + "/Game";
    vlm::testing::write_file(fs::path(root_path_) / "Mods" / "a.pak", kContent);
    // Path, digest and size are taken from the file just written, so an untouched fixture has to
    // be judged Matched.
    file_ = records::InstalledFile{root_path_ + "/Mods/a.pak", util::sha256_hex_of_reader_range(kContent), kContent.size(),
                                   std::nullopt};
    ctx_.roots = {root_path_};
    ctx_.deadline = std::chrono::steady_clock::now() + kEvidenceTimeLimit;
    // The program's stop flag is shared by the whole process. Resetting it before and after each
    // test keeps one case's stop from cancelling the next.
    util::reset_program_stop();
  }
  void TearDown() override {
    // The hook is global as well, and some cases leave one that writes to a path in this test's
    // temporary folder.
    set_evidence_chunk_hook_for_testing(nullptr);
    util::reset_program_stop();
  }

  fs::path on_disk() const { return file_.path; }

  vlm::testing::TempDir dir_;
  std::string root_path_;
  records::InstalledFile file_;
  EvidenceContext ctx_;
  std::stop_source stop_;
};

// `outcome` holds either the state expected of a judged file or the kind of error expected
// instead; `limit` is the value the out-parameter must have afterwards.
struct CompareCase {
  std::string name;
  std::function<void(Evidence&)> arrange;
  std::variant<FileState, ErrorKind> outcome;
  bool limit = false;
};
// Makes gtest print the case's name, as it would otherwise dump the struct's raw bytes.
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class CompareInstalledFile : public Evidence, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(CompareInstalledFile, JudgesTheFileByItsContent) {
  const auto& c = GetParam();
  // Runs before the root is opened, so changes to the files, the record or the context are in
  // place for the whole comparison. Changes meant to happen later go through the chunk hook.
  c.arrange(*this);
  auto root = open_evidence_root(root_path_);
  ASSERT_TRUE(root) << root.error().debug();
  bool limit = false;
  auto state = compare_installed_file(ctx_, *root, file_, limit);
  if (std::holds_alternative<FileState>(c.outcome)) {
    ASSERT_TRUE(state) << state.error().debug();
    EXPECT_EQ(file_state_text(*state), file_state_text(std::get<FileState>(c.outcome)));
  } else {
    ASSERT_FALSE(state) << file_state_text(*state);
    EXPECT_EQ(state.error().kind(), std::get<ErrorKind>(c.outcome)) << state.error().debug();
  }
  // Checked after errors too: a cancelled, missing or refused file must not be reported as a
  // reached limit.
  EXPECT_EQ(limit, c.limit);
}

// Each entry disturbs one thing in the fixture. Running out of bytes or time gives Unverified with
// the limit flag set, while a file that changes under the hash gives Unverified without it. A
// budget one byte smaller than the file is already too small.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareInstalledFile,
    ::testing::Values(
        CompareCase{"Unchanged", [](Evidence&) {}, FileState::Matched},
        CompareCase{"RecordedInUpperCaseHex", [](Evidence& t) { t.file_.sha256 = util::ascii_uppercase(t.file_.sha256); },
                    FileState::Matched},
        CompareCase{"SameSizeOtherContent",
                    [](Evidence& t) {
                      std::string changed = kContent;
                      // The size stays the same, so only the digest can reveal the change.
                      changed[100] = 'y';
                      vlm::testing::write_file(t.on_disk(), changed);
                    },
                    FileState::Modified},
        CompareCase{"OtherSizeIsModifiedWithoutSpendingTheBudget",
                    [](Evidence& t) {
                      vlm::testing::write_file(t.on_disk(), "short");
                      // With no bytes left, hashing this file would reach the limit. Modified with
                      // the flag unset shows that the differing size settles the verdict before
                      // the budget is asked.
                      t.ctx_.remaining_bytes = 0;
                    },
                    FileState::Modified},
        CompareCase{"LargerThanTheRemainingBytes", [](Evidence& t) { t.ctx_.remaining_bytes = kContent.size() - 1; },
                    FileState::Unverified, true},
        CompareCase{"DeadlinePassed", [](Evidence& t) { t.ctx_.deadline = std::chrono::steady_clock::now(); },
                    FileState::Unverified, true},
        CompareCase{"GrowsWhileHashed",
                    [](Evidence& t) {
                      // The file grows while it is being read. The verdict is Unverified rather
                      // than Modified, since the bytes hashed no longer stand for one state of the
                      // file.
                      set_evidence_chunk_hook_for_testing(
                          [path = t.on_disk()](std::uint64_t) { std::ofstream(path, std::ios::app) << "more"; });
                    },
                    FileState::Unverified},
        CompareCase{"RewrittenInPlaceWhileHashed",
                    [](Evidence& t) {
                      set_evidence_chunk_hook_for_testing([path = t.on_disk()](std::uint64_t hashed) {
                        // Acts once, after the first full chunk. The content is one and a half
                        // chunks plus 17 bytes, so there is still something left to hash when the
                        // file is touched.
                        if (hashed != kEvidenceChunkBytes) return;
                        // Same bytes, same size: only the write time tells.
                        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                        file.seekp(0);
                        file << 'x';
                        file.close();
                        // Moved five seconds on explicitly, because a write this soon after the
                        // last one might leave a coarse file timestamp unchanged. The stream is
                        // closed first so that its flush can't reset the time.
                        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
                      });
                    },
                    FileState::Unverified},
        CompareCase{"Cancelled",
                    [](Evidence& t) {
                      t.ctx_.cancel = t.stop_.get_token();
                      // Stopped before the comparison starts, so the token alone must end it.
                      t.stop_.request_stop();
                    },
                    ErrorKind::Cancelled},
        CompareCase{"TheProgramsEndAfterTheFirstChunk",
                    [](Evidence& t) {
                      t.ctx_.cancel = t.stop_.get_token();
                      // The token is connected but never stopped; the program's end, raised from
                      // within the hash, must cancel the comparison by itself.
                      set_evidence_chunk_hook_for_testing([](std::uint64_t) { util::request_program_stop(); });
                    },
                    ErrorKind::Cancelled},
        CompareCase{"Missing", [](Evidence& t) { fs::remove(t.on_disk()); }, ErrorKind::Io},
        CompareCase{"ALinkInItsPlace",
                    [](Evidence& t) {
                      // The link's target has exactly the recorded content, so the refusal can
                      // only be due to the link and not to what it leads to.
                      vlm::testing::write_file(t.dir_.path() / "elsewhere.pak", kContent);
                      fs::remove(t.on_disk());
                      fs::create_symlink(t.dir_.path() / "elsewhere.pak", t.on_disk());
                    },
                    ErrorKind::Denied},
        CompareCase{"RecordedOutsideTheRoot", [](Evidence& t) { t.file_.path = t.dir_.path().native() + "/Other/a.pak"; },
                    ErrorKind::PathEscape}),
    [](const ::testing::TestParamInfo<CompareCase>& info) { return info.param.name; });

TEST_F(Evidence, AMissingFileFailsAsNotFoundAndTheBudgetIsSpentOnlyOnHashedFiles) {
  auto root = open_evidence_root(root_path_);
  ASSERT_TRUE(root);
  bool limit = false;
  ASSERT_EQ(compare_installed_file(ctx_, *root, file_, limit).value(), FileState::Matched);
  // A hashed file costs exactly its size: the budget starts at kEvidenceByteBudget and falls by
  // kContent.size().
  EXPECT_EQ(ctx_.remaining_bytes, kEvidenceByteBudget - kContent.size());
  fs::remove(on_disk());
  auto missing = compare_installed_file(ctx_, *root, file_, limit);
  ASSERT_FALSE(missing);
  // The table expects just ErrorKind::Io for a missing file; os_kind() is what tells "not found"
  // from other I/O errors.
  EXPECT_EQ(missing.error().os_kind(), "not found");
}

struct StatusCase {
  std::string name;
  // The positional values are matched, modified, missing, unverified, the limit flag and the list
  // of issues.
  EvidenceRecord record;
  std::uint64_t listed;
  std::string status;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class EvidenceStatusOf : public ::testing::TestWithParam<StatusCase> {};

TEST_P(EvidenceStatusOf, FollowsTheCounts) {
  EXPECT_EQ(evidence_status_text(evidence_status(GetParam().record, GetParam().listed)), GetParam().status);
}

// The order of precedence: a modified or missing file gives "mismatch" even when a limit was
// reached. Otherwise an unjudged file, a reached limit or fewer matches than listed files gives
// "unverified", so 3 of 3 matched with the limit flag set is still not "matched".
INSTANTIATE_TEST_SUITE_P(
    Cases, EvidenceStatusOf,
    ::testing::Values(StatusCase{"AllMatched", EvidenceRecord{3, 0, 0, 0, false, {}}, 3, "matched"},
                      StatusCase{"OneMissingOutweighsALimit", EvidenceRecord{2, 0, 1, 0, true, {}}, 3, "mismatch"},
                      StatusCase{"OneModified", EvidenceRecord{2, 1, 0, 0, false, {}}, 3, "mismatch"},
                      StatusCase{"OneUnjudged", EvidenceRecord{2, 0, 0, 1, false, {}}, 3, "unverified"},
                      StatusCase{"LimitReached", EvidenceRecord{3, 0, 0, 0, true, {}}, 3, "unverified"},
                      StatusCase{"FewerMatchedThanListed", EvidenceRecord{2, 0, 0, 0, false, {}}, 3, "unverified"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST(EvidenceRecordJson, WritesItsKeysInOrder) {
  const EvidenceRecord record{1, 0, 1, 0, false, {{"/g/Mods/b.pak", FileState::Missing}}};
  // Compared as text because parsing would lose the key order. The status is not a field of the
  // record: one matched and one missing of the 2 listed files make it "mismatch".
  EXPECT_EQ(write_evidence_record(record, 2),
            R"({"status":"mismatch","matched":1,"modified":0,"missing":1,"unverified":0,"limitReached":false,)"
            R"("issues":[{"path":"/g/Mods/b.pak","state":"missing"}]})");
}

}  // namespace
}  // namespace vlm::install_evidence
