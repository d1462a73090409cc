// The journal as manager.db holds it: the active count and its rows while a transaction runs,
// the frozen array afterwards, and the refusal of a damaged journal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/steps.hpp"
#include "records/journal.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::transaction::testing {
namespace {

using vlm::testing::write_file;

// Takes a three-entry transaction through its states on a real engine database and compares what
// each state leaves behind. The entries are built in memory first; record_transaction_state writes
// them as a whole, persist_journal_entry writes one of them, and the row helpers read the result
// back with SQL of their own. Each helper holds the database lock only for its own call. The
// damaged journals are made by inserting rows by hand, so that the stored count and the rows
// disagree before read_journal_entries sees them.
struct Stored {
  std::string id;
  std::vector<records::JournalEntry> entries;
};

// The order of the operations fixes the sequence numbers that the tests index by: 0 is the copy, 1
// the mkdir, 2 the move. The sources must be on disk before the plan is made, because planning
// refuses a missing source.
Stored three_entry_transaction(const Engine& engine) {
  for (const char* name : {"a", "b", "c"}) write_file(engine.game() / name, name);
  auto plan = create_generic_file_plan(engine.ctx(),
                                       {copy_op(engine.game() / "a", engine.game() / "x"), mkdir_op(engine.game() / "d"),
                                        move_op(engine.game() / "c", engine.game() / "y")},
                                       "three");
  const auto& planned = vlm::testing::checked_value(plan, "the plan");
  return {planned.id, vlm::testing::checked_value(build_journal_entries(engine.ctx(), planned), "the journal")};
}

// Sorting by seq makes the position in the returned vector equal to the sequence number here, so
// entry_rows(...)[1] is the row of the mkdir.
std::vector<std::pair<std::int64_t, std::string>> entry_rows(const Engine& engine, std::string_view id) {
  auto guard = engine.ctx().db.lock();
  auto rows = guard->query_all("SELECT seq,result FROM file_transaction_entries WHERE transaction_id=?1 ORDER BY seq", {id},
                               [](const db::Row& row) -> Result<std::pair<std::int64_t, std::string>> {
                                 return std::pair{*row.get<std::int64_t>(0), *row.get<std::string>(1)};
                               });
  return *rows;
}

// Counts the per-entry JSON rows, which exist only while the journal is active; entry_rows reads
// another table whose rows outlive the commit. count(*) yields a row even when nothing matches, so
// an emptied journal reads as 0.
std::int64_t journal_rows(const Engine& engine, std::string_view id) {
  auto guard = engine.ctx().db.lock();
  return *guard->query_scalar<std::int64_t>("SELECT count(*) FROM file_transaction_journal WHERE transaction_id=?1", {id});
}

TEST(RecordTransactionState, ActiveJournalIsACountWithRowsAndAFinalOneIsTheWholeArray) {
  Engine engine;
  auto stored = three_entry_transaction(engine);
  ASSERT_TRUE(record_transaction_state(engine.ctx(), stored.id, "applying", stored.entries));
  EXPECT_EQ(engine.journal_json(stored.id), R"({"entry_count":3})");
  EXPECT_EQ(journal_rows(engine, stored.id), 3);
  // The result column repeats the state of each entry, and seq starts at zero.
  EXPECT_EQ(entry_rows(engine, stored.id),
            (std::vector<std::pair<std::int64_t, std::string>>{{0, "pending"}, {1, "pending"}, {2, "pending"}}));
  EXPECT_TRUE(engine.column(stored.id, "finished_at").empty());
  {
    // The inner block gives the lock back before the calls below use the database again.
    auto guard = engine.ctx().db.lock();
    // Asking for an optional string keeps a NULL column apart from the outcome of the query: the
    // arrow steps through the query's result, has_value looks at the column.
    auto src = guard->query_scalar<std::optional<std::string>>(
        "SELECT src FROM file_transaction_entries WHERE transaction_id=?1 AND seq=1", {stored.id});
    EXPECT_FALSE(src->has_value());  // a mkdir has no source
  }

  // Only entry 1 is written, without recording a transaction state again, and its result row must
  // follow at once.
  stored.entries[1].state = "intent";
  ASSERT_TRUE(persist_journal_entry(engine.ctx().db, stored.id, 1, stored.entries[1]));
  EXPECT_EQ(entry_rows(engine, stored.id)[1].second, "intent");

  // The final array is written from the entries passed in, so their states have to be brought up
  // to date in memory first.
  for (auto& entry : stored.entries) entry.state = "done";
  ASSERT_TRUE(record_transaction_state(engine.ctx(), stored.id, "committed", stored.entries));
  // On the final state the three rows fold into one JSON array in sequence order: the table goes
  // from 3 rows to 0 while the array has 3 elements.
  EXPECT_EQ(journal_rows(engine, stored.id), 0);
  const auto journal = nlohmann::json::parse(engine.journal_json(stored.id));
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[2]["state"], "done");
  EXPECT_FALSE(engine.column(stored.id, "finished_at").empty());
  EXPECT_EQ(entry_rows(engine, stored.id)[0].second, "done");
}

TEST(RecordTransactionState, AFailingCommitHookLeavesTheTransactionApplying) {
  Engine engine;
  auto stored = three_entry_transaction(engine);
  ASSERT_TRUE(record_transaction_state(engine.ctx(), stored.id, "applying", stored.entries));
  // The hook is added after "applying" has been recorded and refuses only "committed", so it is
  // the second state change that fails.
  engine.ctx().hooks->add_commit_hook([](db::Connection&, const StatusChange& change) -> Result<CommitOutcome> {
    if (change.status == "committed") return fail(AppError::conflict("organiser refused"));
    return CommitOutcome{};
  });
  auto committed = record_transaction_state(engine.ctx(), stored.id, "committed", stored.entries);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "organiser refused");
  // Status and rows are checked together: a commit that had folded the rows before the hook
  // refused would show 0 rows here instead of 3.
  EXPECT_EQ(engine.status(stored.id), "applying");
  EXPECT_EQ(journal_rows(engine, stored.id), 3);
}

TEST(RecordTransactionState, ACommitThatRecordedAnInstallWakesTheOrganiserAndQueuesTheEvent) {
  Engine engine;
  auto stored = three_entry_transaction(engine);
  // Static variables can be reached by lambdas without a capture. They outlive the test body, so
  // they are reset in case the test is repeated in the same process.
  static std::vector<std::string> events;
  static int wakes = 0;
  events.clear();
  wakes = 0;
  engine.ctx().hooks->add_commit_hook([](db::Connection&, const StatusChange& change) -> Result<CommitOutcome> {
    // install_recorded is false for "applying", which is why the wake count must still be 0 after
    // the first state change and 1 after the second.
    return CommitOutcome{.install_recorded = change.status == "committed", .plugin_change = std::nullopt};
  });
  engine.ctx().hooks->set_usage_event_sink([](std::string_view name) { events.emplace_back(name); });
  engine.ctx().hooks->set_organizer_wake([] { ++wakes; });
  ASSERT_TRUE(record_transaction_state(engine.ctx(), stored.id, "applying", stored.entries));
  EXPECT_EQ(wakes, 0);
  ASSERT_TRUE(record_transaction_state(engine.ctx(), stored.id, "committed", stored.entries));
  EXPECT_EQ(events, std::vector<std::string>{"mod_installed"});
  EXPECT_EQ(wakes, 1);
}

// One disagreement between count and rows: journal_json is the stored count, rows are the sequence
// numbers to insert, and text is the exact message expected.
struct DamagedJournal {
  std::string name;
  std::string journal_json;
  std::vector<std::int64_t> rows;
  std::string text;
};

class ReadJournalEntries : public ::testing::TestWithParam<DamagedJournal> {};

TEST_P(ReadJournalEntries, RefusesAnInconsistentActiveJournal) {
  Engine engine;
  auto stored = three_entry_transaction(engine);
  {
    auto guard = engine.ctx().db.lock();
    for (auto seq : GetParam().rows) {
      // Every row carries the same well-formed entry, so the numbering is the only thing that can
      // be refused.
      ASSERT_TRUE(guard->execute("INSERT INTO file_transaction_journal (transaction_id,seq,entry_json) VALUES (?1,?2,?3)",
                                 {stored.id, seq, records::write_journal_entry(stored.entries[0])}));
    }
  }
  // The lock is taken again because read_journal_entries works on the bare connection, and it has
  // to be held for the whole read.
  auto guard = engine.ctx().db.lock();
  auto entries = read_journal_entries(guard.conn(), stored.id, GetParam().journal_json);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(entries.error().text(), GetParam().text);
}

// Two rows against a count of 3 give different messages. Rows 0 and 2 break the sequence where 1
// is due, which is an inconsistency; rows 0 and 1 are in order but end early, so an entry is
// missing. With a count of 1 only row 0 fits, and row 1 is one too many. A count of 0 is refused
// as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJournalEntries,
    ::testing::Values(DamagedJournal{"GapInRows", R"({"entry_count":3})", {0, 2}, "文件事务日志条目不一致"},
                      DamagedJournal{"RowBeyondCount", R"({"entry_count":1})", {0, 1}, "文件事务日志条目不一致"},
                      DamagedJournal{"RowsMissing", R"({"entry_count":3})", {0, 1}, "文件事务日志缺少条目"},
                      DamagedJournal{"EmptyCount", R"({"entry_count":0})", {}, "文件事务日志缺少条目"}),
    [](const auto& info) { return info.param.name; });

// An array is the final form and may be empty, unlike an active count of 0. No transaction of this
// id was created, so the text alone decides the result.
TEST(ReadJournalEntriesText, AnEmptyArrayIsAnEmptyJournal) {
  Engine engine;
  auto guard = engine.ctx().db.lock();
  auto entries = read_journal_entries(guard.conn(), "txn_none", "[]");
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST(BuildJournalEntry, NamesItsPlacesAfterTheSequenceNumber) {
  Engine engine;
  for (const char* name : {"a", "b", "c", "d"}) write_file(engine.game() / name, name);
  records::FilePlan plan;
  plan.id = "txn_fixed";
  // Validating directly, without storing a plan, lets the test choose the id and so predict every
  // path. The desktop context is needed because the plain one refuses write_text.
  auto validated = validate_file_plan(engine.desktop(),
                                      {copy_op(engine.game() / "a", engine.game() / "n1"),
                                       write_op(engine.game() / "w", "secret"),
                                       move_op(engine.game() / "b", engine.game() / "d")},
                                      "s", false, std::nullopt);
  ASSERT_TRUE(validated) << validated.error().display();
  plan.entries = validated->entries;
  auto entries = build_journal_entries(engine.ctx(), plan);
  ASSERT_TRUE(entries) << entries.error().display();
  // The move of b onto the existing d is the richest entry: it has a source to park and an
  // original to park, so all four places are filled.
  const auto& third = (*entries)[2];
  const auto retained = engine.game() / ".vlm-retained/txn_fixed";
  EXPECT_EQ(third.backup, (engine.data_root() / "backups/txn_fixed/2.original").native());
  EXPECT_EQ(third.undo, (retained / "2-undone").native());
  EXPECT_EQ(third.source_park, (retained / "2-source").native());
  EXPECT_EQ(third.overwrite_park, (retained / "2-original").native());
  EXPECT_EQ(third.state, "pending");
  // The list of renames must be present but empty, which is not the same as an absent one.
  EXPECT_TRUE(third.renames && third.renames->empty());
  // A copy leaves its source where it is, so there is no place to park it.
  EXPECT_FALSE((*entries)[0].source_park.has_value());
  // The operation stays in the journal entry but its text is blanked: "secret" must not be found
  // there.
  EXPECT_EQ(std::get<records::WriteTextOp>((*entries)[1].entry.operation).content, "");
}

}  // namespace
}  // namespace vlm::transaction::testing
