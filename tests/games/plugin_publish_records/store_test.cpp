// The publication store on a real manager.db: every load check in its order, the JSON form the
// front end receives, and the pages of the list.
#include "games/plugin_publish_records/store.hpp"

#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "games/plugin_publish_records/publication_rows.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::plugin_publish::testing {
namespace {

using Json = nlohmann::json;

// Fixture with a new manager.db for each test. Rows go in through insert(), which puts a row in as
// the test describes it, even a combination the loader must refuse. The tests then read through
// the store's own functions and compare what comes back, or which error does.
class PublicationStore : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test dereferences an empty
  // db_.
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  // The lock object lives only for this call, so a test can insert in a loop and then hand *db_ to
  // the store.
  void insert(const PublicationRow& row) {
    auto locked = db_->lock();
    insert_publication(locked.conn(), row);
  }
  // ASSERT_TRUE returns only from this helper. A failed statement marks the test as failed, but
  // the calling test still runs on to its next line.
  void execute(const std::string& sql) { ASSERT_TRUE(db_->lock()->execute(sql, {})) << sql; }

  // Declared before db_ on purpose: members are destroyed in reverse order, so the database goes
  // before the folder that holds its file.
  vlm::testing::TempDir dir_;
  std::optional<db::ManagerDb> db_;
};

// A row that passes the load checks: state and phase agree, the last step is publishWork and both
// ids are set. n goes into the id and the title, so rows made in a loop stay distinct.
PublicationRow completed_row(int n) {
  return PublicationRow{.id = publication_id(n),
                        .preview = demo_preview("Demo adapter " + std::to_string(n)),
                        .state = "completed",
                        .phase = "completed",
                        .last_step = "publishWork",
                        .file_id = 5,
                        .work_id = 9};
}

TEST_F(PublicationStore, LoadsAStoredRecordWithEveryFieldAndWritesItsFrontEndForm) {
  insert(completed_row(1));
  auto loaded = load_plugin_publication_locked(*db_, publication_id(1));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->state, records::PublicationState::Completed);
  EXPECT_EQ(loaded->phase, records::PublicationPhase::Completed);
  EXPECT_EQ(loaded->last_step, records::PublicationStep::PublishWork);
  EXPECT_EQ(loaded->file_id, 5);
  EXPECT_EQ(loaded->work_id, 9);
  // An approved row carries the digest of the very preview it stores, which ties the consent to
  // that content.
  EXPECT_EQ(loaded->approved_digest, loaded->preview.digest);
  EXPECT_EQ(loaded->preview, demo_preview("Demo adapter 1"));

  const Json form = Json::parse(json::write(*loaded));
  std::vector<std::string> keys;
  // The plain Json type sorts its keys by name, so the order in which the store writes them shows
  // only through ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(json::write(*loaded));
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "preview", "approvedDigest", "state", "phase", "lastStep", "fileId",
                                            "workId", "createdAt", "updatedAt"}));
  EXPECT_EQ(form["state"], "completed");
  EXPECT_EQ(form["lastStep"], "publishWork");
  EXPECT_EQ(form["fileId"], 5);
  EXPECT_EQ(form["createdAt"], "2026-12-01T08:00:00.000Z");
  // contains() looks at the top level only: the table's digest column gets no key of its own
  // beside approvedDigest.
  EXPECT_FALSE(form.contains("digest"));
}

// Step, file id and work id are left unset and consent is off. The form must still carry these
// keys with null: form is const, so its [] needs a key that exists.
TEST_F(PublicationStore, APreparedRecordWithoutConsentLoadsWithNullsInItsForm) {
  insert(PublicationRow{.id = publication_id(2), .preview = demo_preview("Fresh"), .approved = false});
  auto loaded = load_plugin_publication_locked(*db_, publication_id(2));
  ASSERT_TRUE(loaded) << loaded.error().display();
  const Json form = Json::parse(json::write(*loaded));
  EXPECT_EQ(form["approvedDigest"], nullptr);
  EXPECT_EQ(form["lastStep"], nullptr);
  EXPECT_EQ(form["workId"], nullptr);
}

// Ids of the wrong form are refused before any query: on a database without the table, a query
// would fail with a database error instead.
TEST(PublicationId, IsRefusedBeforeAnyQuery) {
  vlm::testing::TempDir dir;
  // A bare connection without the schema step, so the file has no tables at all.
  auto conn = db::Connection::open(dir / "empty.db");
  ASSERT_TRUE(conn);
  const std::string hex31(31, 'a');
  // Each id breaks one rule of the form: 31 digits, 33 digits, an upper-case digit in the 32nd
  // place, a capital in the prefix, another prefix, a dash for the underscore, and the empty
  // string.
  for (const std::string& id :
       {"publish_" + hex31, "publish_" + hex31 + "aa", "publish_" + hex31 + "A", "Publish_" + hex31 + "a",
        "manager_" + hex31 + "a", "publish-" + hex31 + "a", std::string()}) {
    auto loaded = load_plugin_publication_state(*conn, id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Invalid) << id;
    EXPECT_EQ(loaded.error().text(), kBadPublicationIdText) << id;
  }
  // The counterpart that gives the loop its meaning: a well-formed id does reach the query and
  // fails with Db, so the Invalid errors above came from the form check alone.
  auto well_formed = load_plugin_publication_state(*conn, publication_id(3));
  ASSERT_FALSE(well_formed);
  EXPECT_EQ(well_formed.error().kind(), ErrorKind::Db);
}

// The id passes the form check and the table exists, so the missing row is reported as NotFound,
// apart from both Invalid and Db.
TEST_F(PublicationStore, AWellFormedIdWithoutARowIsNotFound) {
  auto loaded = load_plugin_publication_locked(*db_, publication_id(4));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(loaded.error().text(), kPublicationRecordSubject);
}

// A row changed behind the program's back, one way per case, and the check that refuses it.
struct DamageCase {
  std::string name;
  // Inserted as it stands. In the cases with an empty sql this row is already the damage.
  PublicationRow row;
  std::string sql;  // run after the insert, when not empty
  ErrorKind kind;
  std::string text;  // empty: only the kind is compared
  // Without it GoogleTest would print the parameter as raw bytes. It is found by argument lookup,
  // so it must stay a friend or sit in the same namespace.
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the database fixture to the parameter, so each case runs on a new database with only its
// own row.
class DamagedRow : public PublicationStore, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedRow, IsRefusedByItsCheck) {
  const auto& c = GetParam();
  insert(c.row);
  if (!c.sql.empty()) execute(c.sql);
  auto loaded = load_plugin_publication_locked(*db_, c.row.id);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), c.kind) << loaded.error().display();
  // The Json cases leave text empty, which keeps the wording of a parse error out of the test.
  if (!c.text.empty()) {
    EXPECT_EQ(loaded.error().text(), c.text);
  }
}

// Consent defaults to given, so that a case about ids or phases is not refused for a missing
// approval instead. An empty optional leaves its column null.
PublicationRow row_at(int n, std::string state, std::string phase, std::optional<std::string> step,
                      std::optional<std::int64_t> file_id, std::optional<std::int64_t> work_id, bool approved = true) {
  return PublicationRow{.id = publication_id(n),
                        .preview = demo_preview("Damaged " + std::to_string(n)),
                        .state = std::move(state),
                        .phase = std::move(phase),
                        .last_step = std::move(step),
                        .file_id = file_id,
                        .work_id = work_id,
                        .approved = approved};
}

// Begins with a space because it is appended straight to an UPDATE. The id is written into the
// text since execute() binds no parameters.
std::string where(int n) { return " WHERE id='" + publication_id(n) + "'"; }

// The first two cases break the digest: an edited preview no longer matches it, and a changed
// digest column no longer matches the preview. Two more hold text that cannot be read, 'Intended'
// differing from 'intended' by case alone. The rest are readable values that contradict each
// other: createUploadPending must not have a file id yet, so 3 is refused there, while
// partPutPending needs one and is refused without it. Each case has its own n for the row and its
// WHERE clause.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedRow,
    ::testing::Values(
        DamageCase{"OneTagEditedInThePreview", row_at(10, "intended", "prepared", {}, {}, {}),
                   "UPDATE plugin_publications SET preview_json=replace(preview_json,'\"tags\":[\"pak\"]',"
                   "'\"tags\":[\"paks\"]')" +
                       where(10),
                   ErrorKind::Conflict, std::string(kPreviewAlteredText)},
        DamageCase{"TheDigestColumnAlone", row_at(11, "intended", "prepared", {}, {}, {}, false),
                   "UPDATE plugin_publications SET digest='0000'" + where(11), ErrorKind::Conflict,
                   std::string(kDigestDiffersText)},
        DamageCase{"UnreadablePreviewJson", row_at(12, "intended", "prepared", {}, {}, {}),
                   "UPDATE plugin_publications SET preview_json='{'" + where(12), ErrorKind::Json, ""},
        DamageCase{"AStateTextInOtherCase", row_at(13, "Intended", "prepared", {}, {}, {}), "", ErrorKind::Json, ""},
        DamageCase{"UploadCreatedWithoutConsent", row_at(14, "intended", "uploadCreated", "createUpload", 3, {}, false), "",
                   ErrorKind::Conflict, std::string(kInconsistentText)},
        DamageCase{"PreparedWithAFileId", row_at(15, "intended", "prepared", {}, 3, {}), "", ErrorKind::Conflict,
                   std::string(kInconsistentText)},
        DamageCase{"CompletedWithoutAWorkId", row_at(16, "completed", "completed", "publishWork", 5, {}), "",
                   ErrorKind::Conflict, std::string(kInconsistentText)},
        DamageCase{"CompletedPhaseInStateIntended", row_at(17, "intended", "completed", "publishWork", 5, 9), "",
                   ErrorKind::Conflict, std::string(kInconsistentText)},
        DamageCase{"FirstStepPendingWithAFileId", row_at(18, "pending", "createUploadPending", "createUpload", 3, {}), "",
                   ErrorKind::Conflict, std::string(kInconsistentText)},
        DamageCase{"LaterStepPendingWithoutAFileId", row_at(19, "unknown", "partPutPending", "putPart", {}, {}), "",
                   ErrorKind::Conflict, std::string(kInconsistentText)},
        DamageCase{"IntendedAtAPendingPhase", row_at(20, "intended", "completeUploadPending", "completeUpload", 3, {}), "",
                   ErrorKind::Conflict, std::string(kInconsistentText)},
        DamageCase{"AStepThatIsNotThePhasesStep", row_at(21, "intended", "uploadStarted", "putPart", 3, {}), "",
                   ErrorKind::Conflict, std::string(kInconsistentText)}),
    [](const auto& info) { return info.param.name; });

TEST_F(PublicationStore, ListsNewestFirstInPagesOfAHundred) {
  // One row more than a page holds, so the first page is full and ends at 2, and row 1 is left for
  // the second.
  for (int n = 1; n <= 101; ++n) insert(completed_row(n));
  auto first = list_plugin_publication_records(*db_, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->size(), 100u);
  EXPECT_EQ(first->front().id, publication_id(101));
  EXPECT_EQ(first->back().id, publication_id(2));

  // The cursor is the last id of the page before and is not repeated: after 2 comes only 1.
  auto second = list_plugin_publication_records(*db_, first->back().id);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().id, publication_id(1));

  // A cursor that matches no row gives an empty page, neither an error nor the first page again.
  auto unknown = list_plugin_publication_records(*db_, publication_id(999));
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_TRUE(unknown->empty());
}

TEST_F(PublicationStore, OneInconsistentRowFailsTheWholePage) {
  insert(completed_row(1));
  // Completed without a work id, placed between two good rows: the list must fail rather than
  // leave the row out.
  insert(row_at(2, "completed", "completed", "publishWork", 5, {}));
  insert(completed_row(3));
  auto page = list_plugin_publication_records(*db_, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), kInconsistentText);
}

TEST_F(PublicationStore, AnUpdateWritesTheRowAndOneEventStampedWithItsTime) {
  insert(row_at(30, "pending", "partPutPending", "putPart", 4, {}));
  // Held to the end of the test. The calls below work on this connection and do not take the
  // database itself.
  auto locked = db_->lock();
  auto record = load_plugin_publication_state(locked.conn(), publication_id(30));
  ASSERT_TRUE(record) << record.error().display();
  // Only the state and the time change, so phase, step and file id must come out of the update as
  // they were loaded.
  record->state = records::PublicationState::Unknown;
  record->updated_at = "2026-12-02T09:10:11.123Z";
  ASSERT_TRUE(update_plugin_publication_state(locked.conn(), *record));

  const StoredState stored = stored_state(locked.conn(), publication_id(30));
  EXPECT_EQ(stored.state, "unknown");
  EXPECT_EQ(stored.phase, "partPutPending");
  EXPECT_EQ(stored.updated_at, "2026-12-02T09:10:11.123Z");
  // The columns are joined into one string so that a single comparison covers the whole event. Its
  // created_at must equal the record's updated_at, and a null work id becomes the word null.
  auto event = locked->query_one(
      "SELECT state,phase,last_step,file_id,work_id,created_at FROM plugin_publication_events WHERE publication_id=?1",
      {publication_id(30)}, [](const db::Row& r) -> Result<std::string> {
        return *r.get<std::string>(0) + "|" + *r.get<std::string>(1) + "|" + *r.get<std::string>(2) + "|" +
               std::to_string(*r.get<std::int64_t>(3)) + "|" +
               (r.get<std::optional<std::int64_t>>(4)->has_value() ? "work" : "null") + "|" + *r.get<std::string>(5);
      });
  ASSERT_TRUE(event) << event.error().display();
  EXPECT_EQ(*event, "unknown|partPutPending|putPart|4|null|2026-12-02T09:10:11.123Z");
  // Exactly one also shows that neither the insert nor the load left an event behind.
  EXPECT_EQ(event_count(locked.conn(), publication_id(30)), 1);
}

}  // namespace
}  // namespace vlm::plugin_publish::testing
