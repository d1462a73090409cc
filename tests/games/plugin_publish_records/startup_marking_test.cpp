// The start-up marking of publications whose request was still out, on a real manager.db.
#include "games/plugin_publish_records/startup_marking.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "games/plugin_publish_records/publication_rows.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::plugin_publish::testing {
namespace {

// Checks what the start-up marking does to rows seeded in a fresh database. A test inserts rows
// through insert(), which holds the database lock for that one insert, then runs the marking and
// takes the lock again to compare states, timestamps and event counts. Together the tests fix the
// rule that pending rows become unknown with one event each, that resting and damaged rows stay
// untouched, and that a database error undoes the whole run.
class StartupMarking : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_ / "manager.db");
    // A fatal failure in SetUp keeps the test body from running, so db_ holds a value wherever a
    // test uses it.
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  void insert(const PublicationRow& row) {
    auto locked = db_->lock();
    insert_publication(locked.conn(), row);
  }

  // Declared before db_, so the database is destroyed first and the folder it lives in after it.
  vlm::testing::TempDir dir_;
  std::optional<db::ManagerDb> db_;
};

TEST_F(StartupMarking, MarksEveryPendingRowUnknownAndKeepsItsPhaseAndIds) {
  insert(pending_row(1, "createUploadPending", "createUpload", {}));
  insert(pending_row(2, "partPutPending", "putPart", 6));
  // The control row: it has a last step and a file id like the others, but it is not pending, so
  // it must get neither a new state nor an event.
  insert(PublicationRow{.id = publication_id(3),
                        .preview = demo_preview("Resting"),
                        .state = "intended",
                        .phase = "uploadCreated",
                        .last_step = "createUpload",
                        .file_id = 4});
  auto marked = mark_pending_plugin_publications_unknown(*db_);
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_EQ(marked->size(), 2u);

  auto locked = db_->lock();
  const StoredState first = stored_state(locked.conn(), publication_id(1));
  EXPECT_EQ(first.state, "unknown");
  EXPECT_EQ(first.phase, "createUploadPending");
  EXPECT_EQ(first.last_step, "createUpload");
  // Marking does not invent an id: the upload was still being created, so none was known.
  EXPECT_EQ(first.file_id, std::nullopt);
  EXPECT_NE(first.updated_at, "2026-12-01T08:00:00.000Z");
  const StoredState second = stored_state(locked.conn(), publication_id(2));
  EXPECT_EQ(second.state, "unknown");
  EXPECT_EQ(second.phase, "partPutPending");
  EXPECT_EQ(second.file_id, 6);
  EXPECT_EQ(event_count(locked.conn(), publication_id(1)), 1);
  EXPECT_EQ(event_count(locked.conn(), publication_id(2)), 1);
  EXPECT_EQ(stored_state(locked.conn(), publication_id(3)).state, "intended");
  EXPECT_EQ(event_count(locked.conn(), publication_id(3)), 0);
}

TEST_F(StartupMarking, WithoutPendingRowsChangesNothing) {
  insert(PublicationRow{.id = publication_id(1), .preview = demo_preview("Resting")});
  auto marked = mark_pending_plugin_publications_unknown(*db_);
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_TRUE(marked->empty());
  auto locked = db_->lock();
  EXPECT_EQ(locked->query_scalar<std::int64_t>("SELECT COUNT(*) FROM plugin_publication_events").value_or(-1), 0);
}

// One damaged legacy row must not keep the program from starting: it stays as it is, the others
// are still marked in the same run.
TEST_F(StartupMarking, LeavesADamagedPendingRowAndMarksTheOthers) {
  insert(pending_row(1, "completeUploadPending", "completeUpload", 3));
  insert(pending_row(2, "publishWorkPending", "publishWork", 3));
  insert(pending_row(3, "startUploadPending", "startUpload", 5));
  // Changes the summary inside the stored preview but leaves the digest column alone, so the text
  // and its digest no longer agree. The row is still pending and would otherwise be marked.
  ASSERT_TRUE(db_->lock()->execute(
      "UPDATE plugin_publications SET preview_json=replace(preview_json,'Installs pak mods','Installs other mods') "
      "WHERE id=?1",
      {publication_id(3)}));
  auto marked = mark_pending_plugin_publications_unknown(*db_);
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_EQ(marked->size(), 2u);
  auto locked = db_->lock();
  EXPECT_EQ(stored_state(locked.conn(), publication_id(1)).state, "unknown");
  EXPECT_EQ(stored_state(locked.conn(), publication_id(2)).state, "unknown");
  const StoredState damaged = stored_state(locked.conn(), publication_id(3));
  EXPECT_EQ(damaged.state, "pending");
  // The timestamp shows that the damaged row was not rewritten at all, not even with its old
  // state.
  EXPECT_EQ(damaged.updated_at, "2026-12-01T08:00:00.000Z");
  EXPECT_EQ(event_count(locked.conn(), publication_id(3)), 0);
}

// A database failure is not a damaged row: it ends the run and nothing of it stays.
TEST_F(StartupMarking, ADatabaseFailureRollsBackEveryChange) {
  insert(pending_row(1, "completeUploadPending", "completeUpload", 3));
  insert(pending_row(2, "publishWorkPending", "publishWork", 3));
  // The trigger lets the first event in and aborts the second, so the failure comes when one row
  // has already been marked. RAISE(ABORT) undoes just the failing statement and leaves the
  // transaction open, so the earlier changes disappear only if the marking rolls back itself.
  ASSERT_TRUE(db_->lock()->execute(
      "CREATE TRIGGER refuse_second_event BEFORE INSERT ON plugin_publication_events "
      "WHEN (SELECT COUNT(*) FROM plugin_publication_events) >= 1 BEGIN SELECT RAISE(ABORT, 'disk full'); END",
      {}));
  auto marked = mark_pending_plugin_publications_unknown(*db_);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().kind(), ErrorKind::Db);
  auto locked = db_->lock();
  EXPECT_EQ(stored_state(locked.conn(), publication_id(1)).state, "pending");
  EXPECT_EQ(stored_state(locked.conn(), publication_id(2)).state, "pending");
  EXPECT_EQ(locked->query_scalar<std::int64_t>("SELECT COUNT(*) FROM plugin_publication_events").value_or(-1), 0);
  // An open transaction would still hide behind correct-looking rows, so its end is checked
  // separately.
  EXPECT_FALSE(locked->in_transaction());
}

}  // namespace
}  // namespace vlm::plugin_publish::testing
