// The adapter package publication commands through the dispatcher over a real start-up, and the
// start-up marking of unfinished publications: rows of manager.db, their event rows and the
// maker platform fake's log of what was asked.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/setup.hpp"
#include "core/logging/logging.hpp"
#include "command_answers.hpp"
#include "dispatcher_fixture.hpp"
#include "fakes/maker_platform_fake.hpp"
#include "manager_publication_replies.hpp"
#include "games/plugin_publish_records/publication_rows.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plugin_publish::testing::demo_preview;
using plugin_publish::testing::event_count;
using plugin_publish::testing::insert_publication;
using plugin_publish::testing::pending_row;
using plugin_publish::testing::publication_id;
using plugin_publish::testing::PublicationRow;
using plugin_publish::testing::stored_state;
using plugin_publish::testing::upload_status;
using vlm::testing::MakerPlatformFake;

// The platform fake is built with this key and SetUp stores the same one, so the two have to stay
// equal for requests to be accepted.
const std::string kKey = "mk_live_0123456789abcdef";
// Compared in full with the message of an error.raw answer. The other refusals here are checked by
// their key and args.detail instead.
const std::string kUncertain = "Marrowick请求失败或结果不确定，请核对发布记录后继续；不会自动重发";

// manager.db made in the data root before the program starts, holding `rows`.
void seed_before_start(const fs::path& data_root, const std::vector<PublicationRow>& rows,
                       const std::vector<std::string>& statements = {}) {
  // The folder has to exist before the database can be opened in it. The handle and its lock are
  // local, so both are released on return, before the test starts the program on the same file.
  fs::create_directories(data_root);
  auto db = schema::open_manager_db(data_root / db::kManagerDbFileName);
  ASSERT_TRUE(db) << db.error().display();
  auto locked = db->lock();
  for (const auto& row : rows) insert_publication(locked.conn(), row);
  // Runs after the rows are in, so a statement can alter a row that was first stored in good
  // order.
  for (const auto& sql : statements) ASSERT_TRUE(locked->execute(sql, {})) << sql;
}

TEST(PublicationStartup, MarksThePendingRowsUnknownAndKeepsTheirPhasesAndIds) {
  vlm::testing::TempDir dir;
  // The two rows stop at different steps: the first already has file 3, the second stopped before
  // it had a file id. Both have to be marked, and the missing id must stay missing.
  seed_before_start(dir / "app", {pending_row(1, "completeUploadPending", "completeUpload", 3),
                                  pending_row(2, "createUploadPending", "createUpload", std::nullopt)});
  TestApp app(dir / "app");
  // The marking happens during setup_app; no command is sent before the rows are read back.
  ASSERT_TRUE(setup_app(app));
  auto locked = app.try_state<AppState>()->db.lock();
  const auto first = stored_state(locked.conn(), publication_id(1));
  EXPECT_EQ(first.state, "unknown");
  EXPECT_EQ(first.phase, "completeUploadPending");
  EXPECT_EQ(first.last_step, "completeUpload");
  EXPECT_EQ(first.file_id, 3);
  // Differs from the time the row was seeded with, which shows that the marking also renews the
  // timestamp.
  EXPECT_NE(first.updated_at, "2026-12-01T08:00:00.000Z");
  const auto second = stored_state(locked.conn(), publication_id(2));
  EXPECT_EQ(second.state, "unknown");
  EXPECT_EQ(second.phase, "createUploadPending");
  EXPECT_EQ(second.file_id, std::nullopt);
  // One event for each of the two marked rows. A failed query gives -1, which cannot pass for a
  // count.
  EXPECT_EQ(locked->query_scalar<std::int64_t>("SELECT COUNT(*) FROM plugin_publication_events").value_or(-1), 2);
}

TEST(PublicationStartup, AnAlteredPendingRowStaysAsItIsIsLoggedAndTheProgramStarts) {
  vlm::testing::TempDir dir;
  // Two sound rows and a third whose preview text is replaced after it was stored, so the rest of
  // that row still belongs to the old text. SQL replace changes nothing when the phrase is absent,
  // so the preview has to contain it.
  seed_before_start(dir / "app",
                    {pending_row(1, "completeUploadPending", "completeUpload", 3),
                     pending_row(2, "publishWorkPending", "publishWork", 3),
                     pending_row(3, "startUploadPending", "startUpload", 5)},
                    {"UPDATE plugin_publications SET preview_json=replace(preview_json,'A demo adapter','Altered') "
                     "WHERE id='" +
                     publication_id(3) + "'"});
  TestApp app(dir / "app");
  ASSERT_TRUE(setup_app(app));
  const auto& state = *app.try_state<AppState>();
  {
    // The scope frees the lock before the command further down, which reads the same database.
    auto locked = state.db.lock();
    // The altered row does not stop the other two from being marked.
    EXPECT_EQ(stored_state(locked.conn(), publication_id(1)).state, "unknown");
    EXPECT_EQ(stored_state(locked.conn(), publication_id(2)).state, "unknown");
    const auto altered = stored_state(locked.conn(), publication_id(3));
    // Still pending, with its seeded time and no event: the row was skipped as a whole and not
    // partly updated.
    EXPECT_EQ(altered.state, "pending");
    EXPECT_EQ(altered.updated_at, "2026-12-01T08:00:00.000Z");
    EXPECT_EQ(event_count(locked.conn(), publication_id(3)), 0);
  }
  // The start's own log, in its data root.
  ASSERT_TRUE(state.log_guard) << "this process's log belongs to another test's app";
  // Flushed first, because lines still in the logger's buffer would be missing from the file read
  // next.
  state.log_guard->flush();
  // The file name is worked out from the current time, so this looks for the log being written
  // now.
  const auto log = vlm::testing::read_file(state.roots.logs_dir() /
                                           logging::log_file_name(std::chrono::system_clock::now()));
  EXPECT_NE(log.find(publication_id(3)), std::string::npos);
  // The program serves its commands; the altered row itself still fails its own read.
  auto runtime = std::make_shared<AsyncRuntime>(1);
  // This test builds its app by hand, without the dispatcher fixture, so it has to provide the
  // runtime that commands run on before it dispatches one.
  app.state().manage(CommandRuntime{runtime});
  const Answer refused = dispatch_and_wait(app, "get_plugin_publication", {{"id", publication_id(3)}});
  ASSERT_FALSE(refused.ok) << refused.json;
  // Indexing a parsed value by key throws when it is not an object, so this is made sure of first.
  ASSERT_TRUE(json::parse(refused.json).is_object()) << refused.json;
  EXPECT_EQ(json::parse(refused.json)["args"]["detail"],
            "Stored publication preview, destination, archive or digest was altered");
  // Stops the runtime while the app whose state the command used still exists.
  runtime->shutdown();
}

// Tests refer to records by a small number, which publication_id turns into a full id. Each helper
// that reads or writes rows takes the database lock for its own call and frees it on return, so no
// lock is held while a command runs.
class PublicationCommands : public DispatcherTest {
 protected:
  const AppState& state() { return *app_->try_state<AppState>(); }
  void insert(const PublicationRow& row) {
    auto locked = state().db.lock();
    insert_publication(locked.conn(), row);
  }
  void store_key(const std::string& key) { store_platform_api_key(*app_, key); }
  json ok(const std::string& command, const json& args) { return expect_answer(*app_, command, args); }
  // Returns the parsed error so that callers can check its key and args.detail. It uses EXPECT
  // because the function returns a value, and an unexpected success is still parsed and handed
  // back.
  json refusal(const std::string& command, const json& args) {
    const Answer answer = call(command, args.dump());
    EXPECT_FALSE(answer.ok) << command << ": " << answer.json;
    return json::parse(answer.json);
  }
  // Returns the stored state by value, so it can be compared after the lock is gone, but it is a
  // snapshot and has to be read again after another command.
  plugin_publish::testing::StoredState stored(int n) {
    auto locked = state().db.lock();
    return stored_state(locked.conn(), publication_id(n));
  }
  std::int64_t events(int n) {
    auto locked = state().db.lock();
    return event_count(locked.conn(), publication_id(n));
  }
};

TEST_F(PublicationCommands, ReadsOneRecordInItsFrontEndForm) {
  // A record halfway through: it has a file but no work yet, so fileId is 3 and workId comes out
  // as null instead of being left out.
  insert(PublicationRow{.id = publication_id(1),
                        .preview = demo_preview("One"),
                        .state = "intended",
                        .phase = "uploadCreated",
                        .last_step = "createUpload",
                        .file_id = 3});
  const json record = ok("get_plugin_publication", {{"id", publication_id(1)}});
  EXPECT_EQ(record["id"], publication_id(1));
  EXPECT_EQ(record["phase"], "uploadCreated");
  EXPECT_EQ(record["fileId"], 3);
  EXPECT_EQ(record["workId"], nullptr);
  EXPECT_EQ(record["preview"]["package"]["title"], "One");
}

TEST_F(PublicationCommands, AnIdOfThirtyOneDigitsIsInvalidAndAnUnknownOneNotFound) {
  // A malformed id gets error.invalid, while a well-formed one without a record gets
  // error.not_found, so the front end can tell the two apart.
  const json invalid = refusal("get_plugin_publication", {{"id", "publish_" + std::string(31, 'a')}});
  EXPECT_EQ(invalid["key"], "error.invalid");
  EXPECT_EQ(invalid["args"]["detail"], "Publication/provenance ID is invalid");
  const json missing = refusal("get_plugin_publication", {{"id", publication_id(77)}});
  EXPECT_EQ(missing["key"], "error.not_found");
  EXPECT_EQ(missing["args"]["detail"], "Publication record");
}

TEST_F(PublicationCommands, ListsNewestFirstAndBeforeAnUnknownIdNothing) {
  // The record with the higher number goes in first. Newest first then gives 2 before 5, which an
  // order by descending id would turn round.
  insert(PublicationRow{.id = publication_id(5), .preview = demo_preview("Older")});
  insert(PublicationRow{.id = publication_id(2), .preview = demo_preview("Newer")});
  const json page = ok("list_plugin_publications", {{"before", nullptr}});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], publication_id(2));
  EXPECT_EQ(page[1]["id"], publication_id(5));
  // The given record is itself left out: before number 2 there is just number 5.
  EXPECT_EQ(ok("list_plugin_publications", {{"before", publication_id(2)}}).size(), 1u);
  // An unknown starting point gives an empty page, neither an error nor the first page again.
  EXPECT_EQ(ok("list_plugin_publications", {{"before", publication_id(99)}}), json::array());
}

// A work as the platform lists it, filled from the preview so that title, summary, version,
// archive name and size all agree with the record. Two works made from one preview differ just in
// the ids passed in, which lets a test check that the file id decides.
json published_work(const records::PublicationPreview& preview, std::int64_t id, std::int64_t file_id) {
  const auto& p = preview.package;
  return {{"id", id},
          {"status", "published"},
          {"title", p.title},
          {"summary", p.summary},
          {"mod_version", p.version},
          {"files",
           {{{"file_id", file_id},
             {"name", p.archive_name},
             {"size_bytes", p.archive_size},
             {"visibility", "public"},
             {"version_type", "latest"}}}}};
}

// A test here seeds a record, sets what the platform will answer, reconciles, and then checks
// three things: the answer, the stored row with its events, and what the platform was asked.
class PublicationReconcile : public PublicationCommands {
 protected:
  void SetUp() override {
    PublicationCommands::SetUp();
    store_key(kKey);
  }
  // A record at `phase` in `state` holding file 3, seeded and answered ready and clean.
  records::PublicationPreview seed(int n, std::string state, std::string phase, std::string step) {
    // The number is part of the title, so the keyword of a later search can be predicted, such as
    // Reconciled 6.
    auto preview = demo_preview("Reconciled " + std::to_string(n));
    insert(PublicationRow{.id = publication_id(n),
                          .preview = preview,
                          .state = std::move(state),
                          .phase = std::move(phase),
                          .last_step = std::move(step),
                          .file_id = 3});
    // The default is an upload that passes. A test that needs another outcome calls answer again
    // for the same tool before it reconciles.
    platform_.answer("get_upload_status", upload_status(preview, 3).dump());
    return preview;
  }
  // The tool names in the order they were called, so a test can check the sequence as well as the
  // set.
  std::vector<std::string> tools_called() {
    std::vector<std::string> tools;
    for (const auto& c : platform_.calls()) tools.push_back(c.tool);
    return tools;
  }

  // As a member it is built before SetUp runs and is still there during TearDown.
  MakerPlatformFake platform_{kKey};
};

TEST_F(PublicationReconcile, AnUnknownCompleteUploadWithAReadyCleanUploadIsVerified) {
  seed(1, "unknown", "completeUploadPending", "completeUpload");
  EXPECT_EQ(ok("reconcile_plugin_publication", {{"id", publication_id(1)}}), "verified");
  const auto now = stored(1);
  // The ready upload settles the open step, so unknown becomes intended and completeUploadPending
  // becomes uploadReady. The record is ready for its next step, but reconciling does not take that
  // step.
  EXPECT_EQ(now.state, "intended");
  EXPECT_EQ(now.phase, "uploadReady");
  EXPECT_EQ(now.file_id, 3);
  EXPECT_EQ(events(1), 1);
  const auto calls = platform_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "get_upload_status");
  EXPECT_EQ(json::parse(calls[0].arguments_json), json({{"file_id", 3}}));
  // Reconciling asks about the upload and does not send the archive again.
  EXPECT_TRUE(platform_.uploads().empty());
}

TEST_F(PublicationReconcile, AnUnknownFirstStepIsUnconfirmedWithoutAnyRequest) {
  // No file id is given, as the first step never reported one. Without it there is no upload to
  // ask about, so the record stays unknown and the platform gets no request.
  insert(PublicationRow{.id = publication_id(2),
                        .preview = demo_preview("First step"),
                        .state = "unknown",
                        .phase = "createUploadPending",
                        .last_step = "createUpload"});
  EXPECT_EQ(ok("reconcile_plugin_publication", {{"id", publication_id(2)}}), "unconfirmed");
  EXPECT_EQ(platform_.request_count(), 0u);
  EXPECT_EQ(stored(2).state, "unknown");
  EXPECT_EQ(events(2), 0);
}

TEST_F(PublicationReconcile, AnUploadStillWaitingForItsScanIsUnconfirmedAndUnchanged) {
  auto preview = seed(3, "intended", "awaitingScan", "completeUpload");
  auto status = upload_status(preview, 3);
  // Just the file's status is changed, so the upload still matches the record in all else and the
  // wait for the scan alone keeps it unconfirmed.
  status["file"]["status"] = "pending";
  platform_.answer("get_upload_status", status.dump());
  EXPECT_EQ(ok("reconcile_plugin_publication", {{"id", publication_id(3)}}), "unconfirmed");
  EXPECT_EQ(stored(3).phase, "awaitingScan");
  // An unconfirmed result writes no event, so repeated checks do not fill the record's history.
  EXPECT_EQ(events(3), 0);
}

TEST_F(PublicationReconcile, ABlockedUploadIsRefusedAndTheRecordKept) {
  auto preview = seed(4, "unknown", "completeUploadPending", "completeUpload");
  auto status = upload_status(preview, 3);
  // The file's own status stays ready; the blocked flag by itself is enough for a refusal.
  status["safety"]["blocked"] = true;
  platform_.answer("get_upload_status", status.dump());
  const json error = refusal("reconcile_plugin_publication", {{"id", publication_id(4)}});
  EXPECT_EQ(error["key"], "error.denied");
  EXPECT_EQ(error["args"]["detail"], "Marrowick安全扫描阻止此适配包发布");
  // The refusal goes to the caller and is not written to the record, which can be reconciled again
  // later.
  EXPECT_EQ(stored(4).state, "unknown");
  EXPECT_EQ(events(4), 0);
}

TEST_F(PublicationReconcile, AnUploadUnderAnotherNameIsUncertainAndNothingIsStored) {
  auto preview = seed(5, "unknown", "completeUploadPending", "completeUpload");
  auto status = upload_status(preview, 3);
  // The file id still matches but the archive name does not, so the answer cannot be taken as
  // being about this record's upload.
  status["file"]["original_name"] = "other-1.0.0.zip";
  platform_.answer("get_upload_status", status.dump());
  const json error = refusal("reconcile_plugin_publication", {{"id", publication_id(5)}});
  EXPECT_EQ(error["key"], "error.raw");
  EXPECT_EQ(error["message"], kUncertain);
  const auto now = stored(5);
  EXPECT_EQ(now.state, "unknown");
  // The unchanged time shows that the row was not written at all, not even with the same values.
  EXPECT_EQ(now.updated_at, "2026-12-01T08:00:00.000Z");
  EXPECT_EQ(events(5), 0);
}

TEST_F(PublicationReconcile, APublishedWorkFoundOnAShortPageCompletesTheRecord) {
  auto preview = seed(6, "unknown", "publishWorkPending", "publishWork");
  // This work agrees in all its texts and holds file 99, while the record holds file 3. Work 41
  // has file 3 and is the one stored, although 40 comes first in the list.
  auto other = published_work(preview, 40, 99);
  platform_.answer("list_works", json{{"items", {other, published_work(preview, 41, 3)}}}.dump());
  EXPECT_EQ(ok("reconcile_plugin_publication", {{"id", publication_id(6)}}), "verified");
  const auto now = stored(6);
  EXPECT_EQ(now.state, "completed");
  EXPECT_EQ(now.phase, "completed");
  EXPECT_EQ(now.work_id, 41);
  EXPECT_EQ(events(6), 1);
  // The upload is checked before the works are searched, so the order of the two calls matters
  // here.
  EXPECT_EQ(tools_called(), (std::vector<std::string>{"get_upload_status", "list_works"}));
  // The search is narrowed to the user's own published works with the record's title, and asks for
  // at most 20. Two came back, so the page is known to be complete.
  EXPECT_EQ(json::parse(platform_.calls()[1].arguments_json),
            json({{"scope", "mine"}, {"status", "published"}, {"keyword", "Reconciled 6"}, {"limit", 20}}));
}

TEST_F(PublicationReconcile, AFullPageOfTwentyWorksIsUnconfirmedEvenWithTheRightWork) {
  auto preview = seed(7, "unknown", "publishWorkPending", "publishWork");
  json items = json::array();
  // Nineteen works with file ids 500 to 518, and then the right one with file 3, make 20. That
  // equals the limit asked for, so there may be more works than the page shows, and the match is
  // not accepted.
  for (int i = 0; i < 19; ++i) items.push_back(published_work(preview, 100 + i, 500 + i));
  items.push_back(published_work(preview, 41, 3));
  platform_.answer("list_works", json{{"items", items}}.dump());
  EXPECT_EQ(ok("reconcile_plugin_publication", {{"id", publication_id(7)}}), "unconfirmed");
  EXPECT_EQ(stored(7).state, "unknown");
  EXPECT_EQ(events(7), 0);
  EXPECT_EQ(tools_called(), (std::vector<std::string>{"get_upload_status", "list_works"}));
}

// The record changes while the platform is being asked: the store step sees it, refuses, and the
// other writer's change stays.
TEST_F(PublicationReconcile, ARecordChangedByAnotherWriterMeanwhileIsRefusedAndTheOtherChangeKept) {
  auto preview = seed(8, "unknown", "completeUploadPending", "completeUpload");
  // The scripted answer is held back until release_held, which keeps the command waiting in the
  // middle of its work. The script takes the full result with its structuredContent.
  platform_.script("get_upload_status",
                   json{{"hold", true}, {"result", {{"structuredContent", upload_status(preview, 3)}}}}.dump());
  Answers answers;
  // Dispatched without waiting for the answer, because the test itself has to act while the
  // command is still running.
  ASSERT_TRUE(dispatch_command(*app_, request("reconcile_plugin_publication", json{{"id", publication_id(8)}}.dump()),
                               answers.sink()));
  // Once the request is held the command is past its start and waiting for the platform, so the
  // update below falls between its read and its store step.
  ASSERT_EQ(platform_.wait_until_held(), "get_upload_status");
  // The lock is a temporary and is freed at the end of the statement. The command needs it for its
  // store step after the release.
  ASSERT_TRUE(state().db.lock()->execute("UPDATE plugin_publications SET updated_at='2026-12-09T10:00:00.000Z' WHERE id=?1",
                                         {publication_id(8)}));
  platform_.release_held();
  const Answer answer = answers.wait_first();
  ASSERT_FALSE(answer.ok) << answer.json;
  const json error = json::parse(answer.json);
  EXPECT_EQ(error["key"], "error.conflict");
  EXPECT_EQ(error["args"]["detail"], "发布记录已变更，请刷新后重新核对");
  const auto now = stored(8);
  // The other writer's time is still there, so the refused store step wrote nothing over it.
  EXPECT_EQ(now.updated_at, "2026-12-09T10:00:00.000Z");
  EXPECT_EQ(now.state, "unknown");
  EXPECT_EQ(events(8), 0);
}

TEST_F(PublicationReconcile, WithoutAStoredKeyNothingIsAsked) {
  seed(9, "unknown", "completeUploadPending", "completeUpload");
  // Replaces the key from SetUp with one containing a tab. Such a key is treated as if none were
  // configured, and the command is refused before a request goes out.
  store_key("bad\tkey");
  const json error = refusal("reconcile_plugin_publication", {{"id", publication_id(9)}});
  EXPECT_EQ(error["key"], "error.denied");
  EXPECT_EQ(error["args"]["detail"], "请先在设置中配置 Marrowick API Key");
  EXPECT_EQ(platform_.request_count(), 0u);
}

}  // namespace
}  // namespace vlm::app::testing
