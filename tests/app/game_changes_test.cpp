// The game edits, the adapter binding, the blocking conflicts and the removal through the
// dispatcher, over seeded plans, approvals, installs and conversations in manager.db.
#include <fstream>

#include "core/json/record.hpp"
#include "core/util/digest.hpp"
#include "games/registry/binding.hpp"
#include "games_fixture.hpp"
#include "mods/game_changes/game_changes.hpp"
#include "records/adapter.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// Exercises game edits, adapter binding, conflict handling and removal, mostly as dispatcher
// commands whose replies are compared with the rows left in the database. SetUp registers one game
// with a matching package already present, so each test starts with a bound game whose id is in
// id_. Tests then seed plans, installs or conversations by SQL and issue the command that must
// respect them. The last tests call the registry and binding functions directly, where the
// database lock is taken by the test itself.
class GameChanges : public GameCommands {
 protected:
  void SetUp() override {
    GameCommands::SetUp();
    // The package has to be there before register_game runs, because registration matches it and
    // binds the game. Tests below rely on that, for instance when an online identity is refused.
    add_adapter(sample_adapter());
    game_root_ = make_game(root_ / "Games" / "Sample");
    vlm::testing::write_file(game_root_ / "Data" / "base.pak", "base");
    const Reply reply = call("register_game", {{"directory", game_root_.string()}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // id_.
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    id_ = reply.value["id"];
  }
  // Holds the database lock for one statement and releases it on return. A test that already holds
  // the lock runs its SQL through its own handle instead of calling this.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    auto done = locked->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug();
  }
  // Reads one scalar as a string, so queries turn other types into text themselves, as
  // count(*)||'' does.
  std::string text(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    return locked->query_scalar<std::string>(sql, params).value();
  }
  // Inserts a plan of kind 'files' directly, in whatever status the test needs. A null game_id
  // makes it unscoped, and the default plan_json of {} carries no operations.
  void seed_plan(const std::string& tx, const std::string& status, const std::optional<std::string>& game_id,
                 const std::string& plan_json = "{}") {
    exec(
        "INSERT INTO file_transactions(id,kind,status,game_id,summary,plan_json,created_at) "
        "VALUES (?1,'files',?2,?3,'plan summary',?4,'2026-01-01T00:00:00.000Z')",
        {tx, status, game_id, plan_json});
  }
  // Every file under the folder with its content digest.
  std::map<std::string, std::string> tree(const fs::path& folder) {
    // The map is ordered by relative path, so two snapshots compare equal whatever order the
    // directory iterator yields.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      // Directories are kept too, with the digest of empty input, so a folder that appears or
      // vanishes changes the snapshot even when it holds no files.
      if (entry.is_regular_file()) bytes << in.rdbuf();
      out[fs::relative(entry.path(), folder).string()] = util::sha256_hex_of_reader_range(bytes.str());
    }
    return out;
  }
  std::string id_;
  fs::path game_root_;
};

TEST_F(GameChanges, AnEditWithoutLaunchPathOrWithNullOrBlankClearsIt) {
  const fs::path program = game_root_ / "run-game";
  vlm::testing::write_file(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  // The padded name is stored trimmed, and a name given by the user drops automaticName from the
  // metadata.
  const Reply set = call("update_game", {{"id", id_}, {"name", "  My Game "}, {"launchPath", program.string()}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  EXPECT_EQ(set.value["name"], "My Game");
  EXPECT_EQ(set.value["metadata"]["launchPath"], program.string());
  EXPECT_FALSE(set.value["metadata"].contains("automaticName"));

  const Reply renamed = call("update_game", {{"id", id_}, {"name", "Renamed"}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  EXPECT_EQ(renamed.value["name"], "Renamed");
  EXPECT_FALSE(renamed.value["metadata"].contains("launchPath")) << "an edit without the key clears the launcher";

  // The launcher is set again before each clearing case. Without this the blank and null checks
  // would pass on a path that was already gone.
  ASSERT_TRUE(call("update_game", {{"id", id_}, {"name", "Renamed"}, {"launchPath", program.string()}}).ok);
  const Reply blank = call("update_game", {{"id", id_}, {"name", "Renamed"}, {"launchPath", "  "}});
  EXPECT_FALSE(blank.value["metadata"].contains("launchPath"));
  ASSERT_TRUE(call("update_game", {{"id", id_}, {"name", "Renamed"}, {"launchPath", program.string()}}).ok);
  const Reply null = call("update_game", {{"id", id_}, {"name", "Renamed"}, {"launchPath", nullptr}});
  EXPECT_FALSE(null.value["metadata"].contains("launchPath"));

  // A name of only whitespace is empty after trimming and gets a keyed error.
  const Reply bad = call("update_game", {{"id", id_}, {"name", " \t"}});
  EXPECT_EQ(bad.value["key"], "game.name_invalid");
  const Reply missing_name = call("update_game", {{"id", id_}});
  // Leaving the name out fails differently from a blank one: the reply is a plain string and not
  // an object with a key, so only its type is checked.
  EXPECT_TRUE(missing_name.value.is_string());
}

TEST_F(GameChanges, APlannedPlanDismissedEndsFailedAndCannotBeDismissedTwice) {
  seed_plan("txn_1", "planned", id_);
  const Reply listed = call("list_game_conflicts", {{"gameId", id_}, {"change", "remove"}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["kind"], "file_plan");
  EXPECT_EQ(listed.value[0]["canResolve"], true);
  EXPECT_EQ(listed.value[0]["detail"], "计划类型：files");

  // One open plan blocks both binding and unbinding, each with its own wording.
  const Reply blocked = call("set_game_adapter", {{"id", id_}, {"adapterSlug", "sample-game"}});
  EXPECT_EQ(blocked.value["args"]["detail"], "该游戏仍有待审批或待执行的计划，请处理后再选择适配包");
  EXPECT_EQ(call("remove_game_adapter", {{"id", id_}}).value["args"]["detail"],
            "该游戏仍有待审批或待执行的计划，请处理后再解绑适配包");

  const Reply dismissed = call("resolve_game_conflict", {{"gameId", id_}, {"conflictId", "txn_1"}, {"change", "remove"}});
  ASSERT_TRUE(dismissed.ok) << dismissed.value.dump();
  // Dismissal keeps the row and closes it as failed with a reason. Both columns are joined in one
  // query, and a NULL error would turn the whole result NULL.
  EXPECT_EQ(text("SELECT status||'|'||error FROM file_transactions WHERE id='txn_1'"),
            "failed|用户解除文件计划，未执行文件操作");
  // The plan is no longer open, so the same id now counts as not found instead of being dismissed
  // a second time.
  const Reply again = call("resolve_game_conflict", {{"gameId", id_}, {"conflictId", "txn_1"}, {"change", "remove"}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value["key"], "error.not_found");
  EXPECT_EQ(again.value["args"]["detail"], "冲突不属于此游戏、已处理或不存在");
  // The binding that was refused above now succeeds, which shows that the plan was the only thing
  // in its way.
  EXPECT_TRUE(call("set_game_adapter", {{"id", id_}, {"adapterSlug", "sample-game"}}).ok);
}

TEST_F(GameChanges, AnApprovedPlanNeedsTheConfirmation) {
  seed_plan("txn_a", "approved", id_);
  const json args = {{"gameId", id_}, {"conflictId", "txn_a"}, {"change", "select_adapter"}};
  EXPECT_EQ(call("resolve_game_conflict", args).value["args"]["detail"], "计划已批准，必须明确确认后才能解除");
  // Only the confirmation is added to the same arguments. The second call can succeed only if the
  // refused first one left the plan open.
  json confirmed = args;
  confirmed["confirmApproved"] = true;
  EXPECT_TRUE(call("resolve_game_conflict", confirmed).ok);
}

TEST_F(GameChanges, AnInterruptedTransactionIsListedButNotDismissed) {
  // The plan belongs to another game and is half applied. It is still listed for this game,
  // because an unfinished recovery blocks removal across games.
  seed_plan("txn_r", "applying", std::string("game_other"));
  const Reply listed = call("list_game_conflicts", {{"gameId", id_}, {"change", "remove"}});
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["kind"], "recovery");
  EXPECT_EQ(listed.value[0]["summary"], "其他文件事务的恢复尚未完成，暂时不能移除游戏。");
  EXPECT_EQ(listed.value[0]["paths"], json::array());
  // Unlike a planned or approved plan, this one has no way out through dismissal; it has to be
  // recovered first, and remove_game refuses for the same reason.
  const Reply refused = call("resolve_game_conflict", {{"gameId", id_}, {"conflictId", "txn_r"}, {"change", "remove"}});
  EXPECT_EQ(refused.value["args"]["detail"], "待恢复的文件事务不能解除，请先恢复事务");
  EXPECT_EQ(call("remove_game", {{"id", id_}}).value["args"]["detail"], "存在待恢复的文件事务，请先恢复后再移除游戏");
}

TEST_F(GameChanges, AnUnscopedPlanCountsOnlyWhenItTouchesTheGame) {
  // A plan with a single mkdir under the game root. Its path alone ties it to the game, since the
  // row is seeded without a game_id.
  const std::string touching = json{
      {"id", "txn_t"},
      {"summary", "s"},
      {"entries",
       {{{"operation", {{"op", "mkdir"}, {"dst", (game_root_ / "New").string()}}},
         {"before", nullptr},
         {"source", nullptr},
         {"impact", "add"}}}},
      {"total_bytes", 0},
      {"created_at", "t"},
      {"requires_review", false}}.dump();
  std::string elsewhere = touching;
  // The copy differs in its id and in its target, which becomes Other/New. Each replace alters the
  // first occurrence only, and a text that is not found would make std::string::replace throw
  // instead of leaving the plan unchanged.
  elsewhere.replace(elsewhere.find("txn_t"), 5, "txn_e");
  elsewhere.replace(elsewhere.find(game_root_.string()), game_root_.string().size(), (root_ / "Other").string());
  seed_plan("txn_t", "planned", std::nullopt, touching);
  seed_plan("txn_e", "planned", std::nullopt, elsewhere);
  const Reply listed = call("list_game_conflicts", {{"gameId", id_}, {"change", "remove"}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  // Two unscoped plans are stored and one is listed: New under the game root counts, New under
  // Other does not.
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["id"], "txn_t");
  EXPECT_EQ(listed.value[0]["paths"], json({(game_root_ / "New").string()}));
  // The detail is built from the plan's operations, grouped with a count, so one mkdir reads as
  // ×1.
  EXPECT_EQ(listed.value[0]["detail"], "计划操作：新建目录 (mkdir) ×1");
  // A plain file plan without a game does not concern an adapter change.
  EXPECT_EQ(call("list_game_conflicts", {{"gameId", id_}, {"change", "select_adapter"}}).value, json::array());
  // An unsupported change value is rejected with a plain string, not answered with an empty list.
  EXPECT_TRUE(call("list_game_conflicts", {{"gameId", id_}, {"change", "rename"}}).value.is_string());
}

TEST_F(GameChanges, ARemovalWithAnEnabledInstallIsRefused) {
  exec(
      "INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at) VALUES ('txn_i','install','committed',?1,'{}','t')",
      {id_});
  // The install's own status is still 'planned', yet the refusal below counts it as one installed
  // mod. The linked transaction is a committed install.
  exec("INSERT INTO installs(id,game_id,name,status,installed_at,updated_at) VALUES ('inst_1',?1,'m','planned','t','t')",
       {id_});
  // Inserted last because it joins the two rows above by their ids.
  exec(
      "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES ('inst_1','txn_i','install','t')");
  const Reply refused = call("remove_game", {{"id", id_}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["key"], "error.conflict");
  EXPECT_EQ(refused.value["args"]["detail"], "该游戏仍有 1 个已安装的 Mod，请先在游戏详情中卸载后再移除");
  // The refusal must leave the game registered.
  EXPECT_TRUE(call("get_game", {{"id", id_}}).ok);
}

TEST_F(GameChanges, ARemovalLeavesWorkspacesAndFilesAsTheySay) {
  const Reply other = call("register_game", {{"directory", make_game(root_ / "Games" / "B").string()}});
  const Reply third = call("register_game", {{"directory", make_game(root_ / "Games" / "C").string()}});
  const std::string b = other.value["id"];
  const std::string c = third.value["id"];
  const std::string a = id_;
  // Seeds a conversation with its current game, which may be null, and the list of games in its
  // workspace; removal has to keep the two in step.
  auto conversation = [&](const std::string& cid, const std::optional<std::string>& game, const json& workspace) {
    exec("INSERT INTO conversations(id,game_id,workspace_game_ids_json,created_at,updated_at) VALUES (?1,?2,?3,'t','t')",
         {cid, game, workspace.dump()});
  };
  // Four cases: the current game goes while another remains, the only game goes, there is no
  // current game but the removed one is in the list, and the removed game is not involved at all.
  conversation("conv_ab", a, {a, b});
  conversation("conv_a", a, {a});
  conversation("conv_abc", std::nullopt, {a, b, c});
  conversation("conv_b", b, {b});
  fs::create_directories(root_ / "profile");
  exec("INSERT INTO game_user_roots(game_id,root_id,path,created_at) VALUES (?1,'r',?2,'t')",
       {a, (root_ / "profile").string()});
  // Covers the game folders only. The profile folder lies outside this tree and is checked by
  // itself at the end.
  const auto before = tree(root_ / "Games");

  const Reply removed = call("remove_game", {{"id", a}});
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  EXPECT_EQ(removed.value, nullptr);
  auto row = [&](const std::string& cid) {
    // COALESCE is needed because joining a NULL game_id with || would make the whole row text
    // NULL.
    return text("SELECT COALESCE(game_id,'null')||' '||workspace_game_ids_json FROM conversations WHERE id=?1", {cid});
  };
  // From [a, b] with a as current game, the list becomes [b] and b takes over as current.
  EXPECT_EQ(row("conv_ab"), b + " " + json({b}).dump());
  // With no game left to take over, the current game becomes NULL and the list empty.
  EXPECT_EQ(row("conv_a"), "null []");
  // The list shrinks from [a, b, c] to [b, c], but a conversation that had no current game is not
  // given one.
  EXPECT_EQ(row("conv_abc"), "null " + json({b, c}).dump());
  EXPECT_EQ(row("conv_b"), b + " " + json({b}).dump());
  // Removal forgets the record of the user folder, while the folder itself stays on disk, as
  // checked below.
  EXPECT_EQ(text("SELECT count(*)||'' FROM game_user_roots"), "0");
  EXPECT_EQ(call("get_game", {{"id", a}}).value["key"], "error.not_found");
  EXPECT_EQ(tree(root_ / "Games"), before);
  EXPECT_TRUE(fs::exists(root_ / "profile"));
}

TEST_F(GameChanges, BindingIsIdempotentAndUnbindingKeepsTheRest) {
  // The game was bound at registration, so this is a real unbinding. Only the adapter's slug and
  // version are cleared; the identity learned from the package stays.
  const Reply unbound = call("remove_game_adapter", {{"id", id_}});
  ASSERT_TRUE(unbound.ok) << unbound.value.dump();
  EXPECT_EQ(unbound.value["adapterSlug"], nullptr);
  EXPECT_EQ(unbound.value["adapterVersion"], nullptr);
  EXPECT_EQ(unbound.value["slug"], "sample-game");
  EXPECT_EQ(unbound.value["platform"], "windows");
  EXPECT_EQ(unbound.value["steamAppId"], "440");
  // Whole replies are compared, updatedAt included, so unbinding an unbound game must not touch
  // the row.
  EXPECT_EQ(call("remove_game_adapter", {{"id", id_}}).value, unbound.value);

  const Reply bound = call("set_game_adapter", {{"id", id_}, {"adapterSlug", "sample-game"}});
  ASSERT_TRUE(bound.ok) << bound.value.dump();
  EXPECT_EQ(bound.value["adapterSlug"], "sample-game");
  EXPECT_EQ(bound.value["adapterVersion"], "1.2.0");
  const Reply again = call("set_game_adapter", {{"id", id_}, {"adapterSlug", "sample-game"}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["updatedAt"], bound.value["updatedAt"]) << "the same binding writes nothing";

  // A registered folder without any marker file: an enabled package is not enough, at least one of
  // its markers has to match on disk.
  const fs::path empty = root_ / "Games" / "Empty";
  fs::create_directories(empty);
  const Reply other = call("register_game", {{"directory", empty.string()}});
  const Reply refused = call("set_game_adapter", {{"id", other.value["id"]}, {"adapterSlug", "sample-game"}});
  EXPECT_EQ(refused.value, invalid_reply("所选适配包没有任何实际匹配的磁盘标记"));
}

TEST_F(GameChanges, AutomaticNamesFollowThePackageAndUserNamesStay) {
  const Reply second = call("register_game", {{"directory", make_game(root_ / "Games" / "Second").string()}});
  // This edit removes the second game's automaticName, which later shields it from the package's
  // new name although both games were made alike.
  ASSERT_TRUE(call("update_game", {{"id", second.value["id"]}, {"name", "Mine"}}).ok);
  json renamed = sample_adapter();
  renamed["gameName"] = "Sample Game Remastered";
  auto package = vlm::json::record_from_value<records::GameAdapter>(renamed);
  ASSERT_TRUE(package);
  {
    // The lock lives in this inner block so that it is released before the commands below go
    // through the dispatcher.
    auto locked = state().db.lock();
    ASSERT_TRUE(games::rename_game(locked.conn(), *package));
  }
  const Reply first = call("get_game", {{"id", id_}});
  EXPECT_EQ(first.value["name"], "Sample Game Remastered");
  // The mark moves along with the name. If it kept the old value, the next package rename would
  // take the name for one chosen by the user.
  EXPECT_EQ(first.value["metadata"]["automaticName"], "Sample Game Remastered");
  EXPECT_EQ(call("get_game", {{"id", second.value["id"]}}).value["name"], "Mine");
}

TEST_F(GameChanges, AnOnlineIdentityNeverReplacesAnAdapterAndCapsConfidence) {
  // Held for the whole test, so the calls below work on the locked connection and the SQL does not
  // go through exec.
  auto locked = state().db.lock();
  auto refused = games::register_identified_game(locked.conn(), game_root_.string(), "Other", json{{"x", 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Online identity cannot replace an adapter-confirmed game");
  // Removing the binding lifts the refusal, and 0.9 is set above the cap on purpose: the result
  // below must come down to 0.6.
  ASSERT_TRUE(locked->execute("UPDATE games SET adapter_slug=NULL,adapter_version=NULL,confidence=0.9 WHERE id=?1", {id_}));
  auto renamed = games::register_identified_game(locked.conn(), game_root_.string(), "Other", json{{"x", 1}});
  ASSERT_TRUE(renamed) << renamed.error().debug();
  // The directory is already registered, so the existing row is renamed and no second game
  // appears.
  EXPECT_EQ(renamed->id, id_);
  EXPECT_EQ(renamed->name, "Other");
  EXPECT_EQ(renamed->confidence, 0.6);
}

// The binding preview's digest covers the exact bits of the stored confidence.
TEST_F(GameChanges, TheBindingDigestFollowsTheSmallestStepOfConfidence) {
  // Takes the database itself and not a locked connection, so it runs before any lock is held
  // here.
  auto target = games::apply_adapter_match(state().db, game_root_.string(), "sample-game");
  ASSERT_TRUE(target) << target.error().debug();
  // Loads the row afresh on each call, so the digest reflects what is stored now, and gives the
  // lock back on return so that exec can take it in between.
  auto digest = [&]() {
    auto locked = state().db.lock();
    auto game = games::load_registered_game(locked.conn(), id_);
    const auto& registered = vlm::testing::checked_value(game, "the game's record");
    auto binding = game_changes::validate_game_adapter_binding(locked.conn(), registered, game_root_.string(), *target,
                                                               std::nullopt);
    return vlm::testing::checked_value(binding, "the binding").state_sha256;
  };
  const std::string first = digest();
  EXPECT_EQ(first.size(), 64u);
  // An unchanged row must give the same digest again; otherwise the inequality at the end would
  // prove nothing.
  EXPECT_EQ(digest(), first);
  // nextafter gives the largest double below 1.0, about 0.99999999999999989. Rounded to 15 digits
  // it would read as 1, so a digest made from shortened text could miss the step. No other column
  // is written, which leaves confidence as the only cause of a new digest.
  exec("UPDATE games SET confidence=?1 WHERE id=?2", {std::nextafter(1.0, 0.0), id_});
  EXPECT_NE(digest(), first);
}

}  // namespace
}  // namespace vlm::app::testing
