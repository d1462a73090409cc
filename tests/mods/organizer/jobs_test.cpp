// Organisation jobs: creation at commit (in a savepoint), backfill, back-off and stored results.
#include "mods/organizer/jobs.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "mods/installs/install_status.hpp"
#include "mods/organizer/tags.hpp"
#include "storage/schema/open.hpp"

namespace vlm::mod_organizer {
namespace {

using nlohmann::json;

// Runs on a real database file with the full schema, one game and an English app locale.
// `add_install` writes the rows a finished install leaves behind, and `schedule` then does the
// organisation step of the commit.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().debug();
    db_ = std::make_unique<db::ManagerDb>(std::move(*opened));
    ASSERT_TRUE(db_->lock()->execute(
        "INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES ('g','Skyrim','s','/g','t','t')"));
    // Setting values are JSON text, so the inner quotes are part of the stored value. This locale
    // is the one the jobs are expected to carry.
    ASSERT_TRUE(db_->lock()->execute("INSERT INTO settings(key,value) VALUES ('app_locale','\"en\"')"));
  }
  // An install of the game with an install transaction of `status`.
  void add_install(const std::string& id, const std::string& name, const json& metadata,
                   const std::string& status = "committed", const json& files = json::array()) {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO installs(id,game_id,name,source,status,metadata_json,files_json,installed_at,updated_at) VALUES "
        "(?1,'g',?2,'modrinth','enabled',?3,?4,'t','t')",
        {id, name, metadata.dump(), files.dump()}));
    // `finished_at` rises by one second per install, so later installs count as newer. The counter
    // fills a single digit, which limits a test to nine installs. The id "txn-" plus the install
    // id is what `schedule` uses to find the transaction again.
    ASSERT_TRUE(
        conn->execute("INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at,finished_at) VALUES "
                      "(?1,'files',?2,'g','{}','t',?3)",
                      {"txn-" + id, status, "2026-01-01T00:00:0" + std::to_string(++clock_) + "Z"}));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES (?1,?2,'install','t')",
        {id, "txn-" + id}));
    // Runs last because it works from the stored rows: the transaction and its link to the install
    // must already be there.
    ASSERT_TRUE(installs::refresh_install_statuses(conn.conn()));
  }
  // Creates the job inside a write transaction and commits it, as the function under test expects
  // to run within a commit. True means a job was added, false that there was nothing to add.
  Result<bool> schedule(const std::string& install) {
    auto conn = db_->lock();
    auto tx = db::begin_immediate_transaction(conn.conn());
    auto out = schedule_install_organization(conn.conn(), "txn-" + install);
    EXPECT_TRUE(tx->commit());
    return out;
  }
  // Names come back sorted, so the expected lists are alphabetical whatever the order in which the
  // tags were attached.
  std::vector<std::string> tag_names(const std::string& install) {
    return *db_->lock()->query_all(
        "SELECT t.name FROM install_mod_tags l JOIN mod_tags t ON t.id=l.tag_id WHERE l.install_id=?1 ORDER BY t.name",
        {install}, [](const db::Row& r) { return r.get<std::string>(0); });
  }
  // This helper, like `number` and `tag_names`, takes the database lock itself. A test that
  // already holds a guard queries through that guard instead.
  std::string column(const std::string& sql) { return *db_->lock()->query_scalar<std::string>(sql); }
  std::int64_t number(const std::string& sql) { return *db_->lock()->query_scalar<std::int64_t>(sql); }
  // Builds by hand the job a worker would have selected. `attempts` is the count seen at
  // selection, which lets a test present an outdated one.
  OrganizationJob job(const std::string& install, std::int64_t attempts = 0) {
    return OrganizationJob{install, "g", "en", json{{"originalTitle", "Lush Forests"}}, attempts};
  }

  // Declared before `db_`, so it is destroyed after it: the database is closed before its folder
  // is removed.
  vlm::testing::TempDir dir_;
  std::unique_ptr<db::ManagerDb> db_;
  int clock_ = 0;
};

TEST_F(Jobs, ACommittedInstallGetsJobFirstNameAndTags) {
  add_install("i1", "lush.zip",
              {{"organization", {{"displayName", "Lush Forests"}, {"locale", "en"}, {"tags", {"Trees", "Visuals"}}}}});
  ASSERT_EQ(schedule("i1"), true);
  EXPECT_EQ(column("SELECT status||'|'||locale||'|'||attempts FROM mod_organization_jobs"), "pending|en|0");
  EXPECT_EQ(column("SELECT display_name FROM install_organizations WHERE install_id='i1'"), "Lush Forests");
  EXPECT_EQ(tag_names("i1"), (std::vector<std::string>{"Trees", "Visuals"}));
  EXPECT_EQ(schedule("i1"), false);  // a second commit record adds nothing
}

TEST_F(Jobs, WithoutAProposalDerivedCategoriesAreAttachedAndOtherIsLeftOut) {
  // "Texture" in the name gives Visuals and the .ogg file gives Audio, so both sources contribute.
  add_install("i1", "HD Texture", json::object(), "committed", json::array({{{"path", "a.ogg"}}}));
  ASSERT_EQ(schedule("i1"), true);
  EXPECT_EQ(tag_names("i1"), (std::vector<std::string>{"Audio", "Visuals"}));
  add_install("i2", "Something", json::object());
  ASSERT_EQ(schedule("i2"), true);
  // Nothing matches, so the only derived category would be Other. It is not stored as a tag, yet
  // the job itself is still created.
  EXPECT_TRUE(tag_names("i2").empty());
}

TEST_F(Jobs, AnUpdateCopiesUserEditedTagsWhole) {
  // The shared `sourceModId` is what ties the later install to this one as its update.
  add_install("old", "Mod", {{"sourceModId", "M1"}});
  ASSERT_EQ(schedule("old"), true);
  const auto other = mod_organizer::store_mod_tag(*db_, "g", std::nullopt, "Other", "#000000");
  const auto mine = mod_organizer::store_mod_tag(*db_, "g", std::nullopt, "Mine", "#000000");
  // Replacing the tags through this call counts as a user edit. That makes the update take the old
  // tags over, including Other, and ignore its own proposed tag; the edited mark is carried along
  // too.
  ASSERT_TRUE(mod_organizer::replace_install_tags(*db_, "g", "old", {other->id, mine->id}));
  add_install("new", "Mod v2",
              {{"sourceModId", "M1"}, {"organization", {{"displayName", "X"}, {"locale", "en"}, {"tags", {"Proposed"}}}}});
  ASSERT_EQ(schedule("new"), true);
  EXPECT_EQ(tag_names("new"), (std::vector<std::string>{"Mine", "Other"}));
  EXPECT_EQ(number("SELECT tags_edited FROM install_organizations WHERE install_id='new'"), 1);
}

TEST_F(Jobs, TheSkillSwitchedOffStillCreatesTheJobButNoNameOrTags) {
  // The test creates the preference table if it is absent, then stores 0 to switch the skill off.
  // Two statements need `execute_batch`.
  ASSERT_TRUE(db_->lock()->execute_batch(
      "CREATE TABLE IF NOT EXISTS system_skill_preferences(name TEXT PRIMARY KEY, enabled INTEGER NOT NULL);"
      "INSERT OR REPLACE INTO system_skill_preferences VALUES ('system-mod-organize',0);"));
  add_install("i1", "lush.zip", {{"organization", {{"displayName", "Lush Forests"}, {"locale", "en"}, {"tags", {"T"}}}}});
  ASSERT_EQ(schedule("i1"), true);
  // The organisation row exists but its name is null, so switching the skill off drops the
  // proposal and not the row.
  EXPECT_EQ(number("SELECT display_name IS NULL FROM install_organizations"), 1);
  EXPECT_TRUE(tag_names("i1").empty());
}

TEST_F(Jobs, AFailingJobInsertLeavesTheCommitStandingAndTheBackfillAddsTheJob) {
  add_install("i1", "Lush Forests", json::object());
  // The trigger makes each insert into the job table fail, which forces the error path inside the
  // hook without touching the rest of the schema.
  ASSERT_TRUE(db_->lock()->execute_batch(
      "CREATE TEMP TRIGGER no_jobs BEFORE INSERT ON mod_organization_jobs BEGIN SELECT RAISE(ABORT,'no'); END;"));
  const auto hook = organization_commit_hook();
  {
    auto conn = db_->lock();
    auto tx = db::begin_immediate_transaction(conn.conn());
    // An unrelated write in the same transaction serves as a witness: if the hook rolled back more
    // than its own savepoint, this value would be lost.
    ASSERT_TRUE(conn->execute("UPDATE file_transactions SET journal_json='[1]' WHERE id='txn-i1'"));
    // The hook must report success even though the job insert failed; an error here would put the
    // file transaction at risk over a mere naming job.
    auto outcome = hook(conn.conn(), {"txn-i1", "files", "committed", std::nullopt});
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_FALSE(outcome->install_recorded);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(column("SELECT journal_json FROM file_transactions WHERE id='txn-i1'"), "[1]");
  EXPECT_EQ(column("SELECT status FROM file_transactions WHERE id='txn-i1'"), "committed");
  EXPECT_EQ(number("SELECT count(*) FROM mod_organization_jobs"), 0);
  // No organisation row is left either, so the hook's own work is undone as a whole and the
  // backfill can start from a clean state.
  EXPECT_EQ(number("SELECT count(*) FROM install_organizations"), 0);
  ASSERT_TRUE(db_->lock()->execute_batch("DROP TRIGGER no_jobs;"));
  ASSERT_TRUE(backfill_organization_jobs(*db_));
  EXPECT_EQ(number("SELECT count(*) FROM mod_organization_jobs WHERE install_id='i1'"), 1);
}

// "named" is skipped for its existing name and edited mark, "gone" because its transaction was
// rolled back. The concatenated ids equal "plain" only if exactly one job was added.
TEST_F(Jobs, BackfillSkipsInstallsTheUserAlreadyOrganised) {
  add_install("named", "named.zip", json::object());
  add_install("plain", "plain.zip", json::object());
  add_install("gone", "gone.zip", json::object(), "rolled_back");
  ASSERT_TRUE(db_->lock()->execute(
      "INSERT INTO install_organizations(install_id,display_name,tags_edited) VALUES ('named','Lush Forests',1)"));
  ASSERT_TRUE(backfill_organization_jobs(*db_));
  EXPECT_EQ(column("SELECT group_concat(install_id) FROM mod_organization_jobs"), "plain");
}

// The delay is 15 seconds doubled once per attempt: 6 attempts give 15 * 64 = 960. At 8 the result
// would be 3840 and is capped at 3600. A negative count is treated as 0.
struct DelayCase {
  std::int64_t attempts;
  std::int64_t delay;
};
class RescheduleDelay : public ::testing::TestWithParam<DelayCase> {};
TEST_P(RescheduleDelay, DoublesFromFifteenSecondsUpToAnHour) {
  EXPECT_EQ(reschedule_delay_seconds(GetParam().attempts), GetParam().delay);
}
// One is added because test names may hold only letters, digits and underscores, so the minus sign
// of -1 cannot appear: -1 becomes "Attempts0".
INSTANTIATE_TEST_SUITE_P(Cases, RescheduleDelay,
                         ::testing::Values(DelayCase{-1, 15}, DelayCase{0, 15}, DelayCase{1, 30}, DelayCase{2, 60},
                                           DelayCase{6, 960}, DelayCase{7, 1920}, DelayCase{8, 3600}, DelayCase{9, 3600}),
                         [](const auto& info) { return "Attempts" + std::to_string(info.param.attempts + 1); });

TEST_F(Jobs, ReschedulingIsGuardedByTheSelectedAttemptsAndNeverGivesUp) {
  add_install("i1", "Lush Forests", json::object());
  ASSERT_EQ(schedule("i1"), true);
  {
    auto conn = db_->lock();
    // The first call raises the stored count from 0 to 1. The second still carries 0, no longer
    // matches the row and changes nothing, but it is not an error.
    ASSERT_TRUE(reschedule_organization_job(conn.conn(), job("i1", 0)));
    ASSERT_TRUE(reschedule_organization_job(conn.conn(), job("i1", 0)));  // stale: changes nothing
  }
  EXPECT_EQ(number("SELECT attempts FROM mod_organization_jobs"), 1);
  // The delay for 0 attempts is 15 seconds; 14 allows for the clock moving on between the update
  // and this query.
  EXPECT_EQ(number("SELECT ready_at-unixepoch() BETWEEN 14 AND 15 FROM mod_organization_jobs"), 1);
  // The ninth failed pass and every one after it: still pending, due again in an hour.
  ASSERT_TRUE(db_->lock()->execute("UPDATE mod_organization_jobs SET attempts=8, ready_at=0"));
  // The first round raises 8 to 9. After that the count stays at 9, so a job selected with 9 still
  // matches the row and can be rescheduled without end.
  for (std::int64_t selected : {8, 9, 9}) {
    {
      auto conn = db_->lock();
      ASSERT_TRUE(reschedule_organization_job(conn.conn(), job("i1", selected)));
    }
    EXPECT_EQ(column("SELECT status||'/'||attempts FROM mod_organization_jobs"), "pending/9") << selected;
    EXPECT_EQ(number("SELECT ready_at-unixepoch() BETWEEN 3590 AND 3600 FROM mod_organization_jobs"), 1) << selected;
    // Makes the job due again, so the next round passes only if the call really sets a new time.
    ASSERT_TRUE(db_->lock()->execute("UPDATE mod_organization_jobs SET ready_at=0"));
  }
}

TEST_F(Jobs, AStoredResultNamesAndTagsTheInstall) {
  add_install("i1", "lush.zip", json::object());
  ASSERT_EQ(schedule("i1"), true);
  auto conn = db_->lock();
  // The name is stored trimmed. "visuals" repeats "Visuals" apart from case, so it is dropped and
  // the first spelling stays.
  auto stored = store_organizer_result(conn.conn(), job("i1"), {"  Lush Forests  ", {"Visuals", "visuals", "Trees"}});
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_TRUE(*stored);
  EXPECT_EQ(*conn->query_scalar<std::string>("SELECT display_name FROM install_organizations"), "Lush Forests");
  // The inner query sorts the tags first because `group_concat` joins rows in the order they
  // arrive. Name and colour are joined, so the colour given to each new tag is checked as well.
  EXPECT_EQ(*conn->query_scalar<std::string>(
                "SELECT group_concat(t.name||t.color,',') FROM (SELECT * FROM mod_tags ORDER BY name) t"),
            "Trees#7E22CE,Visuals#BE185D");
  EXPECT_EQ(*conn->query_scalar<std::string>("SELECT status FROM mod_organization_jobs"), "done");
  // The job is finished: a late pass stores nothing.
  EXPECT_EQ(store_organizer_result(conn.conn(), job("i1"), {"Other Name", {"X"}}), false);
}

// A result that must be refused as a whole, with the message that tells the reasons apart.
struct RefusalCase {
  const char* name;
  std::string display;
  std::vector<std::string> tags;
  std::string message;
};
class RefusedResult : public Jobs, public ::testing::WithParamInterface<RefusalCase> {};
TEST_P(RefusedResult, LeavesNoTrace) {
  add_install("i1", "lush.zip", json::object());
  ASSERT_EQ(schedule("i1"), true);
  auto conn = db_->lock();
  EXPECT_EQ(store_organizer_result(conn.conn(), job("i1"), {GetParam().display, GetParam().tags}).error(),
            AppError::invalid(GetParam().message));
  // The refused result leaves the job pending, so a later pass can still complete it.
  EXPECT_EQ(*conn->query_scalar<std::string>("SELECT status FROM mod_organization_jobs"), "pending");
}
// Four tags are too many and an empty list is too few. "lush.zip" is still the archive's name and
// not a title. "OTHER" is recognised as Other whatever its case, and is not enough as the only
// tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedResult,
    ::testing::Values(RefusalCase{"FourTags", "Lush Forests", {"a", "b", "c", "d"}, "整理结果缺少可信名称或有效标签"},
                      RefusalCase{"NoTags", "Lush Forests", {}, "整理结果缺少可信名称或有效标签"},
                      RefusalCase{"ArchiveName", "lush.zip", {"Trees"}, "整理结果缺少可信名称或有效标签"},
                      RefusalCase{"TagWithSlash", "Lush Forests", {"a/b"}, "整理结果包含无效标签"},
                      RefusalCase{"OnlyOther", "Lush Forests", {"OTHER"}, "仅有其他分类时缺少有效整理信息"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Jobs, TheInputKeepsSafeRelativePathsOnly) {
  json files = json::array();
  // With `C:\Games\X` as root, the first two spellings become one `Data/Textures/tree.dds`. The
  // path on D: lies outside the root, and `.ssh`, `.env.local`, `Secrets.JSON` and `Private` are
  // left out by name. `.git/HEAD` is kept, as the expected list shows.
  for (const char* path : {"C:\\Games\\X\\Data\\Textures\\tree.dds", "C:/Games/X/Data/Textures/tree.dds", "D:\\Other\\a.esp",
                           "C:\\Games\\X\\.ssh\\id", "C:\\Games\\X\\.env.local", "C:\\Games\\X\\Secrets.JSON",
                           "C:\\Games\\X\\Private\\a.txt", "C:\\Games\\X\\.git\\HEAD"}) {
    files.push_back({{"path", path}});
  }
  add_install("i1", "Lush Forests",
              {{"organization", {{"displayName", "Lush Forests HD"}, {"locale", "de"}, {"tags", json::array()}}}},
              "committed", files);
  // The helper sets no install root, and without one the absolute paths could not be made
  // relative, so it is stored before the job is scheduled and read.
  ASSERT_TRUE(db_->lock()->execute("UPDATE installs SET install_root='C:\\Games\\X'"));
  ASSERT_EQ(schedule("i1"), true);
  auto conn = db_->lock();
  auto next = next_due_organization_job(conn.conn());
  ASSERT_TRUE(next && *next) << (next ? "none" : next.error().debug());
  const json& input = (*next)->input;
  EXPECT_EQ(input["relativeFilePaths"], json({".git/HEAD", "Data/Textures/tree.dds"}));
  EXPECT_EQ(input["suggestedDisplayName"], nullptr);  // proposed in another locale
  EXPECT_EQ(input["libraryEntry"], nullptr);
  EXPECT_EQ(input["gameName"], "Skyrim");
  EXPECT_EQ(input["originalTitle"], "Lush Forests");
  EXPECT_EQ(input["existingTags"], json({"Visuals"}));  // derived from the .dds file at commit
  EXPECT_EQ(input["assignedTags"], json({"Visuals"}));
  // The exact size makes this test fail when a field is added to or removed from the input.
  EXPECT_EQ(input.size(), 12u);
  // The JSON object keeps its keys sorted, so the serialised input starts with this key and has a
  // stable order.
  EXPECT_EQ(input.begin().key(), "assignedTags");
}

TEST_F(Jobs, OnlyTheFirst256FileRecordsAreExamined) {
  json files = json::array();
  // These 256 records are all left out by name, yet they use up the limit. The ordinary file at
  // position 257 is therefore not reached: the limit counts records examined, not paths kept.
  for (int i = 0; i < 256; ++i) files.push_back({{"path", ".ssh/key" + std::to_string(i)}});
  files.push_back({{"path", "Data/tree.dds"}});
  add_install("i1", "Lush Forests", json::object(), "committed", files);
  ASSERT_EQ(schedule("i1"), true);
  auto conn = db_->lock();
  auto next = next_due_organization_job(conn.conn());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->input["relativeFilePaths"], json::array());
}

TEST_F(Jobs, TheDueJobIsTheEarliestOfAPresentInstall) {
  add_install("a", "A mod", json::object());
  add_install("b", "B mod", json::object());
  add_install("c", "C mod", json::object());
  ASSERT_EQ(schedule("a"), true);
  ASSERT_EQ(schedule("b"), true);
  ASSERT_EQ(schedule("c"), true);
  // "a" is due only in 100 seconds and "b" is listed as removed, so each is passed over for a
  // different reason and "c" remains.
  ASSERT_TRUE(db_->lock()->execute("UPDATE mod_organization_jobs SET ready_at=unixepoch()+100 WHERE install_id='a'"));
  ASSERT_TRUE(db_->lock()->execute("INSERT INTO removed_mod_items(game_id,kind,item_id) VALUES ('g','install','b')"));
  auto conn = db_->lock();
  auto next = next_due_organization_job(conn.conn());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->install_id, "c");
  ASSERT_TRUE(conn->execute("UPDATE mod_organization_jobs SET status='done' WHERE install_id='c'"));
  // Having no due job is a successful result that holds an empty value, so the two checks are
  // separate. The waiting job of "a" and the removed "b" still do not count.
  auto none = next_due_organization_job(conn.conn());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vlm::mod_organizer
