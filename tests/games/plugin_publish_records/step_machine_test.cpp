// The transition rule of a remote step result on records in memory, and its stored form under an
// immediate transaction on a real manager.db.
#include "games/plugin_publish_records/step_machine.hpp"

#include <memory>

#include <ostream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "files/transaction/hooks.hpp"
#include "games/plugin_publish_records/publication_rows.hpp"
#include "games/plugin_publish_records/store.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::plugin_publish::testing {
namespace {

using records::PublicationPhase;
using records::PublicationState;
using records::PublicationStep;

// Tests how the result of a remote step moves a publication, first as a pure rule and then as a
// stored change. The table built by cases() feeds records from record_at() to
// apply_remote_step_result(), which edits the record in place or refuses. ReconciledStore then
// seeds a row, reads it as a record and hands that record to reconcile_publication_phase(), which
// writes the move only if the row is still as it was read. Digests in the in-memory records are
// just the text "d1", since the rule needs the approved digest and the preview's digest to agree.
records::PluginPublicationRecord record_at(PublicationState state, PublicationPhase phase,
                                           std::optional<PublicationStep> step, std::optional<std::int64_t> file_id,
                                           bool approved = true) {
  records::PluginPublicationRecord r;
  r.id = publication_id(1);
  r.preview.digest = "d1";
  if (approved) r.approved_digest = "d1";
  r.state = state;
  r.phase = phase;
  r.last_step = step;
  r.file_id = file_id;
  return r;
}

// One row of the table: a starting record, the step result applied to it, and the expected end. A
// set error_kind selects the failure branch, and the success fields are then ignored.
struct TransitionCase {
  std::string name;
  records::PluginPublicationRecord record;
  PublicationStep step;
  // The ids that arrive with the result, not those the record already holds; the expected ids
  // afterwards are held_file and held_work.
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> work_id;
  // On success: the changed flag and where the record ends; on failure: the error.
  bool changed = false;
  PublicationState state = PublicationState::Intended;
  PublicationPhase phase = PublicationPhase::Prepared;
  std::optional<std::int64_t> held_file;
  std::optional<std::int64_t> held_work;
  std::optional<ErrorKind> error_kind;
  std::string error_text;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
  // instead of a dump of bytes.
  friend void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }
};

class RemoteStepResult : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(RemoteStepResult, MovesTheRecordOrRefuses) {
  const auto& c = GetParam();
  // The rule works in place, so it gets a copy, and c.record stays available for comparison.
  auto record = c.record;
  auto applied = apply_remote_step_result(record, c.step, c.file_id, c.work_id);
  if (c.error_kind) {
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), *c.error_kind);
    EXPECT_EQ(applied.error().text(), c.error_text);
    EXPECT_EQ(record, c.record);  // a refused result leaves the record as it was
    return;
  }
  ASSERT_TRUE(applied) << applied.error().display();
  // The returned flag tells whether anything moved: a result that was already applied succeeds
  // with false, so a repeat is not an error.
  EXPECT_EQ(*applied, c.changed);
  EXPECT_EQ(record.state, c.state);
  EXPECT_EQ(record.phase, c.phase);
  EXPECT_EQ(record.file_id, c.held_file);
  EXPECT_EQ(record.work_id, c.held_work);
  // The step that was carried out stays on the record even after it has moved on.
  EXPECT_EQ(record.last_step, c.record.last_step);
}

// Builds a failure case. The expected end state keeps its defaults, because the test returns
// before reading it.
TransitionCase refused(std::string name, records::PluginPublicationRecord record, PublicationStep step,
                       std::optional<std::int64_t> file_id, std::optional<std::int64_t> work_id, ErrorKind kind,
                       std::string_view text) {
  TransitionCase c{
      .name = std::move(name), .record = std::move(record), .step = step, .file_id = file_id, .work_id = work_id};
  c.error_kind = kind;
  c.error_text = std::string(text);
  return c;
}

auto cases() {
  using S = PublicationState;
  using P = PublicationPhase;
  using T = PublicationStep;
  // Already past its createUpload with file 7: the same id again changes nothing, while id 8 is a
  // conflict.
  auto created_twice = record_at(S::Intended, P::UploadCreated, T::CreateUpload, 7);
  // Shared by three cases. A bare putPart result is a harmless repeat here, a file id of 0 is
  // invalid, and a startUpload result is a conflict because the last step was putPart.
  auto putpart_done = record_at(S::Intended, P::PartUploaded, T::PutPart, 3);
  // The state is unknown, as after a run that ended with the request still out. A result with work
  // id 7 completes it; one without a work id is invalid.
  auto publish_pending = record_at(S::Unknown, P::PublishWorkPending, T::PublishWork, 3);
  // Several refusals fix the order of the checks. The zero file id meets a record whose putPart is
  // already applied, so ids are checked before the repeat is accepted. The record without consent
  // has no last step either, yet the answer is the missing consent. The scan wait appears twice:
  // with state intended a late completeUpload moves it to uploadReady, with state pending it
  // cannot move.
  return ::testing::Values(
      TransitionCase{.name = "CreateUploadCarriesTheFirstFileId",
                     .record = record_at(S::Pending, P::CreateUploadPending, T::CreateUpload, {}),
                     .step = T::CreateUpload,
                     .file_id = 7,
                     .work_id = {},
                     .changed = true,
                     .state = S::Intended,
                     .phase = P::UploadCreated,
                     .held_file = 7,
                     .held_work = {}},
      TransitionCase{.name = "ARepeatedCreateUploadChangesNothing",
                     .record = created_twice,
                     .step = T::CreateUpload,
                     .file_id = 7,
                     .work_id = {},
                     .changed = false,
                     .state = S::Intended,
                     .phase = P::UploadCreated,
                     .held_file = 7,
                     .held_work = {}},
      TransitionCase{.name = "APutPartAlreadyAppliedChangesNothing",
                     .record = putpart_done,
                     .step = T::PutPart,
                     .file_id = {},
                     .work_id = {},
                     .changed = false,
                     .state = S::Intended,
                     .phase = P::PartUploaded,
                     .held_file = 3,
                     .held_work = {}},
      TransitionCase{.name = "PublishWorkCompletesWithTheWorkId",
                     .record = publish_pending,
                     .step = T::PublishWork,
                     .file_id = {},
                     .work_id = 7,
                     .changed = true,
                     .state = S::Completed,
                     .phase = P::Completed,
                     .held_file = 3,
                     .held_work = 7},
      TransitionCase{.name = "ALateCompleteUploadLeavesTheScanWait",
                     .record = record_at(S::Intended, P::AwaitingScan, T::CompleteUpload, 3),
                     .step = T::CompleteUpload,
                     .file_id = 3,
                     .work_id = {},
                     .changed = true,
                     .state = S::Intended,
                     .phase = P::UploadReady,
                     .held_file = 3,
                     .held_work = {}},
      refused("APutPartAfterAnErrorCannotMove", record_at(S::Error, P::PartPutPending, T::PutPart, 3), T::PutPart, {}, {},
              ErrorKind::Conflict, kCannotTransitionText),
      refused("AScanWaitStillPendingCannotMove", record_at(S::Pending, P::AwaitingScan, T::CompleteUpload, 3),
              T::CompleteUpload, {}, {}, ErrorKind::Conflict, kCannotTransitionText),
      refused("StartUploadWithAWorkId", record_at(S::Pending, P::StartUploadPending, T::StartUpload, 3), T::StartUpload, {},
              4, ErrorKind::Invalid, kIdsDoNotFitText),
      refused("PublishWorkWithoutAWorkId", publish_pending, T::PublishWork, {}, {}, ErrorKind::Invalid, kIdsDoNotFitText),
      refused("CreateUploadWithoutAFileId", record_at(S::Pending, P::CreateUploadPending, T::CreateUpload, {}),
              T::CreateUpload, {}, {}, ErrorKind::Invalid, kIdsDoNotFitText),
      refused("AZeroFileId", putpart_done, T::PutPart, 0, {}, ErrorKind::Invalid, kRemoteIdsNotPositiveText),
      refused("NoConsentComesBeforeTheStep", record_at(S::Intended, P::Prepared, {}, {}, false), T::PublishWork, {}, 1,
              ErrorKind::Denied, kNoConsentText),
      refused("AResultOfAnotherStep", putpart_done, T::StartUpload, {}, {}, ErrorKind::Conflict, kOtherStepText),
      refused("AnotherFileId", created_twice, T::CreateUpload, 8, {}, ErrorKind::Conflict, kFileIdentityChangedText));
}

// The generator uses the case's name as the test's name, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, RemoteStepResult, cases(), [](const auto& info) { return info.param.name; });

// Fixture for the stored form of the rule, with a fresh database inside a transaction context for
// each test.
class ReconciledStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().display();
    storage_location::ManagedRoots roots;
    roots.data_root = dir_.path();
    // The context takes over the opened database, so tests reach it through ctx_->db from here on.
    // The hooks are a default-constructed set.
    ctx_.emplace(transaction::TransactionContext{
        .db = std::move(*opened), .paths = roots, .hooks = std::make_shared<transaction::TransactionHooks>()});
  }
  records::PluginPublicationRecord seed(const PublicationRow& row) {
    {
      // The lock lives in this block alone, so it is released before the loader below is given the
      // whole database.
      auto locked = ctx_->db.lock();
      insert_publication(locked.conn(), row);
    }
    // Reading the record through the real loader gives it the stored updated_at, which the later
    // check for a changed row compares.
    return vlm::testing::checked_value(load_plugin_publication_locked(ctx_->db, row.id), "the publication's record");
  }

  vlm::testing::TempDir dir_;
  std::optional<transaction::TransactionContext> ctx_;
};

TEST_F(ReconciledStore, StoresTheStepResultWithOneEvent) {
  // An upload completion whose outcome is unknown. The step and the file id come from the record
  // itself, so no further id is passed to the call below.
  const auto read = seed(PublicationRow{.id = publication_id(1),
                                        .preview = demo_preview("One"),
                                        .state = "unknown",
                                        .phase = "completeUploadPending",
                                        .last_step = "completeUpload",
                                        .file_id = 3});
  auto stored = reconcile_publication_phase(*ctx_, read, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->phase, PublicationPhase::UploadReady);
  auto locked = ctx_->db.lock();
  const StoredState now = stored_state(locked.conn(), publication_id(1));
  EXPECT_EQ(now.state, "intended");
  EXPECT_EQ(now.phase, "uploadReady");
  // The returned record carries the new timestamp, so a caller can go on with it without reading
  // the row again.
  EXPECT_EQ(now.updated_at, stored->updated_at);
  EXPECT_NE(now.updated_at, read.updated_at);
  EXPECT_EQ(event_count(locked.conn(), publication_id(1)), 1);
}

TEST_F(ReconciledStore, RefusesARecordChangedSinceItWasReadAndKeepsTheOtherChange) {
  const auto read = seed(PublicationRow{.id = publication_id(2),
                                        .preview = demo_preview("Two"),
                                        .state = "unknown",
                                        .phase = "publishWorkPending",
                                        .last_step = "publishWork",
                                        .file_id = 3});
  // Plays another writer that touches the row after it was read. State and phase stay the same, so
  // updated_at alone reveals the change.
  ASSERT_TRUE(ctx_->db.lock()->execute("UPDATE plugin_publications SET updated_at='2026-12-05T00:00:00.000Z'", {}));
  // Work id 11 would fit this step and complete the publication, as the publishWork case in the
  // table shows; the refusal is therefore due to the changed row and not to the ids.
  auto stored = reconcile_publication_phase(*ctx_, read, 11);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(stored.error().text(), kRecordChangedText);
  auto locked = ctx_->db.lock();
  const StoredState now = stored_state(locked.conn(), publication_id(2));
  EXPECT_EQ(now.updated_at, "2026-12-05T00:00:00.000Z");
  // The refused call must leave nothing behind: no new state, no work id, no event, and the other
  // writer's timestamp still in place.
  EXPECT_EQ(now.state, "unknown");
  EXPECT_EQ(now.work_id, std::nullopt);
  EXPECT_EQ(event_count(locked.conn(), publication_id(2)), 0);
}

TEST_F(ReconciledStore, RefusesARecordThatIsNotOpen) {
  // A createUpload result needs a file id, but this record holds none and the call takes just a
  // work id, so there is nothing to reconcile it with. The state is unknown as in the tests above,
  // which leaves the phase as the difference.
  const auto read = seed(PublicationRow{.id = publication_id(3),
                                        .preview = demo_preview("Three"),
                                        .state = "unknown",
                                        .phase = "createUploadPending",
                                        .last_step = "createUpload"});
  auto stored = reconcile_publication_phase(*ctx_, read, std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), kNotReconcilableText);
}

}  // namespace
}  // namespace vlm::plugin_publish::testing
