// Taking plans, records and archives off a game's managed list, and bringing them back.
#include "mods/management/removal.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

#include "mods/installs/install_status.hpp"
#include "mods/library/belonging.hpp"
#include "mods/library/library_fixture.hpp"

namespace vlm::mod_management {
namespace {

// Drives removal from a game's list and reads the outcome from removed_mod_items, where a row
// hides an item without deleting its record. The helpers insert an install, its transaction and
// the link between them, and then refresh the install statuses, because an install's status
// follows from its transaction. Plans, records and archives have their own conditions for leaving
// the list, and the tests meet or break these by changing transaction status, journal or
// approvals. The last tests need no database and check how the command's target is read from JSON.
class Removal : public testing::LibraryFixture {
 protected:
  // The base goes first, since add_game needs the context that it creates.
  void SetUp() override {
    LibraryFixture::SetUp();
    add_game("g", "Skyrim");
  }
  // An install of the game from `archive`, linked to an install transaction with `status`.
  void add_install(const std::string& id, const std::string& txn_status, const std::string& archive = "e1",
                   const std::string& journal = "[]") {
    // One connection is used for all the inserts. The 'enabled' written first is just a starting
    // value: the refresh at the end works from the linked transaction, so it has to come after the
    // link row.
    auto conn = database().lock();
    ASSERT_TRUE(
        conn->execute("INSERT INTO installs(id,game_id,name,status,metadata_json,installed_at,updated_at) VALUES "
                      "(?1,'g','Mod','enabled',json_object('libraryEntryId',?2),'t','t')",
                      {id, archive}));
    ASSERT_TRUE(
        conn->execute("INSERT INTO file_transactions(id,kind,status,game_id,plan_json,journal_json,created_at) VALUES "
                      "(?1,'library_install',?2,'g','{}',?3,'t')",
                      {"txn-" + id, txn_status, journal}));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES (?1,?2,'install','t')",
        {id, "txn-" + id}));
    ASSERT_TRUE(installs::refresh_install_statuses(conn.conn()));
  }
  // The transaction is found by the naming used above, "txn-i1" for install "i1". An unknown
  // install would change no row and still succeed.
  void set_txn(const std::string& install, const std::string& status) {
    auto conn = database().lock();
    ASSERT_TRUE(conn->execute("UPDATE file_transactions SET status=?2 WHERE id=?1", {"txn-" + install, status}));
    ASSERT_TRUE(installs::refresh_install_statuses(conn.conn()));
  }
  transaction::TransactionContext context() const { return {database(), roots(), nullptr, false}; }
  // The game is fixed to "g"; the test for an unknown game calls the function directly.
  Status remove(TargetKind kind, const std::string& id) { return remove_managed_item(context(), "g", {kind, id}); }
  // Plans and records are both stored under the kind "install", archives under "archive". A count
  // is returned, not a yes or no, so that a doubled row would show up as 2.
  std::int64_t hidden(const std::string& kind, const std::string& id) {
    return *database().lock()->query_scalar<std::int64_t>(
        "SELECT count(*) FROM removed_mod_items WHERE game_id='g' AND kind=?1 AND item_id=?2", {kind, id});
  }
  // A failed listing fails the test and gives an empty list, so an expectation of emptiness cannot
  // hide the error.
  std::vector<std::string> library() {
    std::vector<std::string> ids;
    auto entries = mod_library::list_library_entries_for_game(database(), "g");
    EXPECT_TRUE(entries) << entries.error().debug();
    if (!entries) return ids;
    for (const auto& e : *entries) ids.push_back(e.id);
    return ids;
  }
};

TEST_F(Removal, AnEnabledRecordMustBeUninstalledOrRolledBackFirst) {
  add_entry("e1", "Skyrim", std::string("g"), "bytes");
  add_install("i1", "committed");
  EXPECT_EQ(remove(TargetKind::Record, "i1").error(), AppError::conflict("请先完成卸载或回滚，再从管理列表删除"));
  set_txn("i1", "rolled_back");
  ASSERT_TRUE(remove(TargetKind::Record, "i1"));
  // Removing the same record again succeeds and must not add a second hidden row.
  ASSERT_TRUE(remove(TargetKind::Record, "i1"));
  EXPECT_EQ(hidden("install", "i1"), 1);
  EXPECT_EQ(remove(TargetKind::Record, "nope").error(), AppError::not_found("此游戏没有这条安装记录"));
}

TEST_F(Removal, TheLastRecordOfAnArchiveHidesItTooAndReinstallingBringsBothBack) {
  add_entry("e1", "Skyrim", std::string("g"), "bytes");
  // Both installs come from archive "e1", the helper's default, so the archive has to stay listed
  // until the second of them is gone.
  add_install("i1", "rolled_back");
  add_install("i2", "rolled_back");
  ASSERT_TRUE(remove(TargetKind::Record, "i1"));
  EXPECT_EQ(hidden("archive", "e1"), 0);  // i2 is still listed
  ASSERT_TRUE(remove(TargetKind::Record, "i2"));
  EXPECT_EQ(hidden("archive", "e1"), 1);
  EXPECT_TRUE(library().empty());
  // Being hidden affects more than the listing: the archive cannot be bound to the game either.
  EXPECT_EQ(mod_library::bind_entry_to_game(*context_, "g", "e1").error(),
            AppError::not_found("此归档已从游戏的管理列表删除"));

  // No restoring call is made: the new status and the refresh bring back i2 and its archive. The
  // older record i1 has not been installed again and stays hidden.
  set_txn("i2", "committed");  // installed again
  EXPECT_EQ(hidden("install", "i2"), 0);
  EXPECT_EQ(hidden("archive", "e1"), 0);
  EXPECT_EQ(hidden("install", "i1"), 1);
  EXPECT_EQ(library(), std::vector<std::string>{"e1"});
}

TEST_F(Removal, APlanAwaitingApprovalStaysAndAnUnapprovedOneIsCancelled) {
  add_install("p1", "planned");
  // The approval points at the plan through the transaction id inside its payload, "txn-p1", not
  // through the install id.
  ASSERT_TRUE(
      database().lock()->execute("INSERT INTO approvals(id,kind,title,payload_json,status,created_at) VALUES "
                                 "('a1','plan','t',json_object('plan',json_object('id','txn-p1')),'pending','t')"));
  EXPECT_EQ(remove(TargetKind::Plan, "p1").error(),
            AppError::conflict("此计划仍在会话中等待审批，请先在对应会话拒绝，再删除记录"));
  // A refused removal must leave the plan as it was, still ready to be approved.
  EXPECT_EQ(*database().lock()->query_scalar<std::string>("SELECT status FROM file_transactions WHERE id='txn-p1'"),
            "planned");
  ASSERT_TRUE(database().lock()->execute("UPDATE approvals SET status='rejected'"));
  ASSERT_TRUE(remove(TargetKind::Plan, "p1"));
  // Removing the plan also closes its transaction as failed, so it cannot be applied later.
  // Joining both columns checks status and message in one query.
  EXPECT_EQ(*database().lock()->query_scalar<std::string>("SELECT status||'|'||error FROM file_transactions"),
            "failed|用户取消未执行的安装计划");
  EXPECT_EQ(hidden("install", "p1"), 1);
}

TEST_F(Removal, APlanWithJournalOrAnotherStatusIsRefused) {
  // The status is still planned, but a journal entry means that execution has begun, and that
  // alone is enough to refuse.
  add_install("p1", "planned", "e1", R"([{"op":"copy"}])");
  EXPECT_EQ(remove(TargetKind::Plan, "p1").error(), AppError::conflict("该计划已有执行记录，无法作为待审批项删除"));
  // Here the journal is empty, so the status is what gets refused.
  add_install("p2", "committed");
  EXPECT_EQ(remove(TargetKind::Plan, "p2").error(), AppError::conflict("安装计划状态已变化，请刷新列表"));
  EXPECT_EQ(remove(TargetKind::Plan, "nope").error(), AppError::conflict("无法核对该安装计划，请刷新列表"));
  // Neither count can be negative, so a sum of 0 means that both plans are still listed.
  EXPECT_EQ(hidden("install", "p1") + hidden("install", "p2"), 0);
}

TEST_F(Removal, AnArchiveLeavesOnlyWhenNoInstallOfItIsActive) {
  // The entry is bound to no game and belongs to "g" through its name, Skyrim.
  add_entry("e1", "Skyrim", std::nullopt, "bytes");
  add_install("p1", "planned");
  EXPECT_EQ(remove(TargetKind::Archive, "e1").error(),
            AppError::conflict("此归档仍有关联安装或待处理计划，请先卸载或取消计划"));
  ASSERT_TRUE(remove(TargetKind::Plan, "p1"));
  add_install("p2", "planned");
  // The plan p2 keeps its status and is merely hidden, and a hidden install no longer holds the
  // archive back.
  ASSERT_TRUE(database().lock()->execute("INSERT INTO removed_mod_items(game_id,kind,item_id) VALUES ('g','install','p2')"));
  ASSERT_TRUE(remove(TargetKind::Archive, "e1"));
  EXPECT_EQ(hidden("archive", "e1"), 1);
  EXPECT_EQ(remove(TargetKind::Archive, "other").error(), AppError::not_found("此游戏没有该归档"));
}

TEST_F(Removal, AnUnknownGameIsNotFound) {
  // Record "i1" does not exist either, so the error about the game shows that the game is checked
  // first.
  EXPECT_EQ(remove_managed_item(context(), "nope", {TargetKind::Record, "i1"}).error(), AppError::not_found("游戏: nope"));
}

// The command's "target" argument arrives as a parsed value.
Result<Target> read_target(std::string_view text) { return json::record_from_value<Target>(nlohmann::json::parse(text)); }

TEST(TargetRead, TakesTheThreeKindsAndSkipsOtherKeys) {
  // Spelling out std::pair turns the literals, which differ in length, into const char*, so that
  // all the elements have one type.
  for (const auto& [text, kind] :
       {std::pair{R"({"kind":"plan","id":"p1"})", TargetKind::Plan},
        std::pair{R"({"id":"p1","kind":"record"})", TargetKind::Record},
        std::pair{R"({"kind":"archive","id":"p1","gameId":"g","note":[1]})", TargetKind::Archive}}) {
    const auto target = read_target(text);
    ASSERT_TRUE(target) << text << ": " << target.error().text();
    EXPECT_EQ(target->kind, kind) << text;
    EXPECT_EQ(target->id, "p1") << text;
  }
}

// Kinds match by exact letter case, so "Plan" is as unknown as "installed". The whole error is
// compared, because the message lists the accepted values.
TEST(TargetRead, RefusesAnotherKindAndAMissingKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {
           Case{R"({"kind":"installed","id":"i1"})",
                "unknown variant `installed`, expected one of `plan`, `record`, `archive`"},
           Case{R"({"kind":"Plan","id":"i1"})", "unknown variant `Plan`, expected one of `plan`, `record`, `archive`"},
           Case{R"({"kind":"plan"})", "missing field `id`"},
           Case{R"({"id":"i1","extra":true})", "missing field `kind`"},
           Case{R"("plan")", R"(invalid type: string "plan", expected struct Target)"},
       }) {
    const auto target = read_target(c.text);
    ASSERT_FALSE(target) << c.text;
    EXPECT_EQ(target.error(), AppError::json(c.message)) << c.text;
  }
  // A key given twice can only come in text.
  EXPECT_TRUE(
      json::read<Target>(R"({"kind":"plan","id":"a","id":"b"})").error().display().starts_with("duplicate field `id`"));
}

}  // namespace
}  // namespace vlm::mod_management
