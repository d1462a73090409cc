// The Modrinth dependency check through the dispatcher, on install records seeded in the real
// manager.db: every status and reason, the replaced install, the pending-transaction refusal and
// the registry of operation ids.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "dispatcher_fixture.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// Seeds games, installs and file transactions straight into manager.db with SQL, sends
// check_modrinth_dependencies through the dispatcher and compares the JSON answers. The helpers
// build on one another: modrinth() fills in install(), link() adds a transaction to an install
// already written, and check() wraps a request for the dispatcher. The seed helpers lock the
// database for one statement at a time, which matters in the last test, where the lock is held on
// purpose to keep a check in flight under this operation id.
constexpr std::string_view kOperationId = "6f1c1c2e-8a4b-4c39-9a57-0b7b2f0c1d11";

class DependencyCommands : public DispatcherTest {
 protected:
  // The helpers below write 'g1' into their rows, so this game has to exist before any of them is
  // used.
  void SetUp() override {
    DispatcherTest::SetUp();
    exec("INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES ('g1','Game','game',?1,'t','t')",
         {(dir_ / "game").string()});
  }
  const AppState& state() { return *app_->try_state<AppState>(); }

  // Takes the database lock itself, so it must not be called while a test holds it. A failed
  // statement ends this helper but not the test that called it.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    auto done = locked->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug() << "\n" << sql;
  }
  // One install row of the game; `metadata` as stored.
  void install(const std::string& id, const std::string& source, const std::string& status, const std::string& metadata) {
    // ?1 serves as both id and name. The metadata is not checked here, so a test can store text
    // that is not JSON.
    exec(
        "INSERT INTO installs (id,game_id,name,source,status,metadata_json,installed_at,updated_at) "
        "VALUES (?1,'g1',?1,?2,?3,?4,'t','t')",
        {id, source, status, metadata});
  }
  // Names Modrinth twice, in the source column and in downloadOrigin.sourceId. Rows where just one
  // of the two says so are written with install() directly.
  void modrinth(const std::string& id, const std::string& status, const std::string& project, const std::string& version) {
    install(id, "modrinth", status,
            json{{"downloadOrigin", {{"sourceId", "modrinth"}, {"projectId", project}, {"versionId", version}}}}.dump());
  }
  // A file transaction linked to the install, which then derives its status from it.
  void link(const std::string& install_id, const std::string& transaction_status) {
    // Derived from the install id, so an install can be linked once: a second call would reuse the
    // same transaction id.
    const std::string txn = "txn_" + install_id;
    exec(
        "INSERT INTO file_transactions (id,kind,status,game_id,plan_json,created_at) VALUES (?1,'install',?2,'g1','{}','t')",
        {txn, transaction_status});
    exec("INSERT INTO install_transactions (install_id,transaction_id,action,created_at) VALUES (?1,?2,'install','t')",
         {install_id, txn});
  }

  Answer check(const json& request, std::optional<std::string_view> operation_id = std::nullopt) {
    json args{{"request", request}};
    // Without an id the key is left out altogether, not sent as null.
    if (operation_id) args["operationId"] = *operation_id;
    return call("check_modrinth_dependencies", args.dump());
  }
  // An absent value is sent as an explicit null with its key still present, and the answer is
  // expected to echo it in that form.
  static json dep(const char* type, std::optional<std::string> project, std::optional<std::string> version,
                  std::optional<std::string> file = std::nullopt) {
    return json{{"dependency_type", type},
                {"project_id", project ? json(*project) : json()},
                {"version_id", version ? json(*version) : json()},
                {"file_name", file ? json(*file) : json()}};
  }
  // For refusals only: a successful answer has no args.detail to read.
  static std::string detail(const Answer& answer) { return json::parse(answer.json)["args"]["detail"]; }
};

// Dependencies and expected results are matched by position, 16 of each, so a new case needs an
// entry at the same index in both lists.
TEST_F(DependencyCommands, EveryStatusAndReasonInOneRequest) {
  modrinth("i01", "enabled", "AAA", "v1");
  modrinth("i02", "enabled", "BBB", "v2");
  modrinth("i03", "partially_restored", "CCC", "v3");
  // The request asks for DDD at v4a, which i04 has exactly. The second record of the same project,
  // i05 at v4b, still makes the result ambiguous, with a count of 2.
  modrinth("i04", "enabled", "DDD", "v4a");
  modrinth("i05", "enabled", "DDD", "v4b");
  // The request pairs version X1 with project FFF. The version id matches this record and the
  // project does not, hence inconsistent_ids and not a plain miss.
  modrinth("i06", "enabled", "EEE", "X1");
  // Inserted from i12 down to i07, while the answer lists i07 to i10: matches come in id order and
  // stop at four, and matchCount still says 6.
  for (const char* id : {"i12", "i11", "i10", "i09", "i08", "i07"}) modrinth(id, "enabled", "GGG", std::string("g") + id);
  // The metadata claims Modrinth but the source column says local, and that is enough for the
  // record not to count.
  install("i13", "local", "enabled", R"({"downloadOrigin":{"sourceId":"modrinth","projectId":"HHH","versionId":"h1"}})");
  modrinth("i14", "uninstalled", "JJJ", "j1");
  modrinth("i15", "enabled", "KKK", std::string(33, 'k'));
  modrinth("i16", "planned", "LLL", "l1");
  link("i16", "committed");  // derived: enabled, whatever the stored status says
  // No dependency refers to this row. It is here to show that unreadable metadata does not make
  // the whole request fail.
  install("i17", "modrinth", "enabled", "{not json");
  // The reverse of i16: the stored status says enabled, but the linked transaction was rolled
  // back, so the install does not count.
  modrinth("i18", "enabled", "MMM", "m1");
  link("i18", "rolled_back");
  modrinth("i19", "enabled", "NNN", "n-1");
  // The mirror of i13: the column says modrinth and the metadata names another site.
  install("i20", "modrinth", "enabled",
          R"({"downloadOrigin":{"sourceId":"curseforge","projectId":"PPP","versionId":"p1"}})");

  // Two entries reach installed files in unusual ways. The embedded one names AAA v1, which i01
  // holds, yet reports no matches. The incompatible one has no project and finds i02 by version v2
  // alone; recorded_exact there means present, not satisfied.
  const json request{
      {"gameId", "g1"},
      {"dependencies",
       {dep("required", "AAA", "v1"), dep("required", "BBB", "v9"), dep("optional", "CCC", std::nullopt),
        dep("required", "DDD", "v4a"), dep("required", "FFF", "X1"), dep("required", "GGG", std::nullopt),
        dep("required", "HHH", "h1"), dep("required", "JJJ", std::nullopt), dep("required", "KKK", std::nullopt),
        dep("required", "LLL", std::nullopt), dep("required", std::nullopt, std::nullopt, "lib.jar"),
        dep("embedded", "AAA", "v1"), dep("required", "MMM", std::nullopt), dep("required", "NNN", std::nullopt),
        dep("required", "PPP", std::nullopt), dep("incompatible", std::nullopt, "v2")}}};
  const Answer answer = check(request);
  ASSERT_TRUE(answer.ok) << answer.json;
  const json result = json::parse(answer.json);
  EXPECT_EQ(result["gameId"], "g1");
  EXPECT_TRUE(result["excludedInstallId"].is_null());
  const json& checks = result["checks"];
  // Fatal, because the loop below indexes checks by position.
  ASSERT_EQ(checks.size(), request["dependencies"].size());

  struct Expected {
    const char* status;
    // Held as json so that nullptr compares equal to a JSON null in the answer.
    json reason;
    // Kept apart from the ids, since the list can be shorter than the count, as with 6 matches and
    // 4 ids for GGG.
    std::uint64_t count;
    std::vector<std::string> ids;
  };
  const std::vector<Expected> expected = {
      {"recorded_exact", nullptr, 1, {"i01"}},
      {"different_version", nullptr, 1, {"i02"}},
      {"unconfirmed", "partial_install", 1, {"i03"}},
      {"unconfirmed", "ambiguous_records", 2, {"i04", "i05"}},
      {"unconfirmed", "inconsistent_ids", 1, {"i06"}},
      {"unconfirmed", "ambiguous_records", 6, {"i07", "i08", "i09", "i10"}},
      {"not_recorded", nullptr, 0, {}},  // installed from another source
      {"not_recorded", nullptr, 0, {}},  // uninstalled
      {"not_recorded", nullptr, 0, {}},  // version id over 32 characters
      {"recorded_project", nullptr, 1, {"i16"}},
      {"unconfirmed", "file_reference", 0, {}},
      {"embedded", nullptr, 0, {}},
      {"not_recorded", nullptr, 0, {}},  // rolled back
      {"not_recorded", nullptr, 0, {}},  // version id with a hyphen
      {"not_recorded", nullptr, 0, {}},  // another site's origin
      {"recorded_exact", nullptr, 1, {"i02"}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& got = checks[i];
    EXPECT_EQ(got["dependency"], request["dependencies"][i]) << i;
    EXPECT_EQ(got["status"], expected[i].status) << i;
    EXPECT_EQ(got["reason"], expected[i].reason) << i;
    EXPECT_EQ(got["matchCount"], expected[i].count) << i;
    std::vector<std::string> ids;
    for (const auto& match : got["matches"]) ids.push_back(match["installId"]);
    EXPECT_EQ(ids, expected[i].ids) << i;
  }
  // Compares the whole object, so an added or missing key fails as well as a wrong value.
  EXPECT_EQ(checks[0]["matches"][0],
            (json{{"installId", "i01"}, {"projectId", "AAA"}, {"versionId", "v1"}, {"status", "enabled"}}));
  EXPECT_EQ(checks[2]["matches"][0]["status"], "partially_restored");
}

TEST_F(DependencyCommands, NullDependenciesAnswerNullChecksWithoutLookingFurther) {
  // An applying transaction and a missing replaced install would each get a request refused. The
  // first two requests carry both and still succeed, since they have nothing to check.
  exec("INSERT INTO file_transactions (id,kind,status,plan_json,created_at) VALUES ('t','files','applying','{}','t')");
  const Answer none = check({{"gameId", "g1"}, {"dependencies", nullptr}, {"replaceInstallId", "missing"}});
  ASSERT_TRUE(none.ok) << none.json;
  // Compared as text to fix the key order and to tell null from an empty list. The excluded id is
  // null although the request named one.
  EXPECT_EQ(none.json, R"({"gameId":"g1","excludedInstallId":null,"checks":null})");

  const Answer empty = check({{"gameId", "g1"}, {"dependencies", json::array()}, {"replaceInstallId", "missing"}});
  ASSERT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(empty.json, R"({"gameId":"g1","excludedInstallId":null,"checks":[]})");

  // One dependency is enough to make the waiting transaction count, which shows that it was in
  // force for the two requests above.
  const Answer pending = check({{"gameId", "g1"}, {"dependencies", {dep("required", "AAA", std::nullopt)}}});
  ASSERT_FALSE(pending.ok);
  EXPECT_EQ(detail(pending), "有待处理的文件事务，暂不能核对依赖");
}

TEST_F(DependencyCommands, RefusalsOfTheRequestAndTheScope) {
  // The empty list does not help here: the game is looked up even when there is nothing to check.
  const Answer unknown_game = check({{"gameId", "nope"}, {"dependencies", json::array()}});
  ASSERT_FALSE(unknown_game.ok);
  EXPECT_EQ(detail(unknown_game), "目标游戏未登记");

  json many = json::array();
  // These entries are well formed, so it is their number, 129, that gets the request refused.
  for (int i = 0; i < 129; ++i) many.push_back(dep("required", "AAA", std::nullopt));
  // The other cases are an empty game id, a control character in it, a hyphen in a project id, a
  // slash in a file name, and a dependency that names no project, version or file. A hyphen in a
  // stored version id merely hides that record; in a request it refuses the whole call.
  for (const json& request :
       {json{{"gameId", "g1"}, {"dependencies", many}}, json{{"gameId", ""}, {"dependencies", json::array()}},
        json{{"gameId", "g\x01"}, {"dependencies", json::array()}},
        json{{"gameId", "g1"}, {"dependencies", {dep("required", "a-b", std::nullopt)}}},
        json{{"gameId", "g1"}, {"dependencies", {dep("required", std::nullopt, std::nullopt, "a/b")}}},
        json{{"gameId", "g1"}, {"dependencies", {dep("required", std::nullopt, std::nullopt)}}}}) {
    const Answer refused = check(request);
    ASSERT_FALSE(refused.ok) << request.dump();
    EXPECT_EQ(detail(refused), "游戏、替换项或依赖声明格式无效") << request.dump();
  }
  // The key is required even though null is allowed.
  EXPECT_FALSE(check({{"gameId", "g1"}}).ok);
}

// i01 would satisfy AAA, but it is the install being replaced, so AAA comes back as not recorded.
TEST_F(DependencyCommands, TheReplacedInstallIsLeftOutAndMustStillBeEnabled) {
  modrinth("i01", "enabled", "AAA", "v1");
  modrinth("i02", "partially_restored", "BBB", "v2");
  const json deps = {dep("required", "AAA", std::nullopt)};
  const Answer replaced = check({{"gameId", "g1"}, {"dependencies", deps}, {"replaceInstallId", "i01"}});
  ASSERT_TRUE(replaced.ok) << replaced.json;
  const json result = json::parse(replaced.json);
  EXPECT_EQ(result["excludedInstallId"], "i01");
  EXPECT_EQ(result["checks"][0]["status"], "not_recorded");

  // A partly restored install and one that does not exist get the same refusal, so the caller only
  // has to choose again.
  for (const char* id : {"i02", "missing"}) {
    const Answer refused = check({{"gameId", "g1"}, {"dependencies", deps}, {"replaceInstallId", id}});
    ASSERT_FALSE(refused.ok) << id;
    EXPECT_EQ(detail(refused), "待替换的版本已变化，需重新选择") << id;
  }
}

TEST_F(DependencyCommands, ABusyOperationIdIsRefusedWhileTheFirstCheckCompletes) {
  modrinth("i01", "enabled", "AAA", "v1");
  const json request{{"gameId", "g1"}, {"dependencies", {dep("required", "AAA", "v1")}}};
  // Declared outside the block because its answer arrives after the lock taken inside has been
  // released.
  Answers first;
  {
    // The first check waits for the database while its id is registered.
    auto locked = state().db.lock();
    json args{{"request", request}, {"operationId", kOperationId}};
    // This thread holds the database lock, so the command has to wait for it on another thread;
    // run on this one, it could never finish.
    ASSERT_TRUE(dispatch_command(*app_, DispatcherTest::request("check_modrinth_dependencies", args.dump()), first.sink()));
    // Polls for up to 500 times 10 ms, about five seconds. The id must be registered before the
    // check reaches the database, or this loop would run out.
    for (int waited = 0; !state().dependency_checks->contains(kOperationId) && waited < 500; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(state().dependency_checks->contains(kOperationId));
    Answers second;
    ASSERT_TRUE(dispatch_command(*app_, DispatcherTest::request("check_modrinth_dependencies", args.dump()), second.sink()));
    // Answered while the lock is still held, so the refusal comes from the registry and needs no
    // database access.
    const Answer busy = second.wait_first();
    ASSERT_FALSE(busy.ok);
    EXPECT_EQ(detail(busy), "依赖核对请求 ID 正在使用");
  }
  const Answer done = first.wait_first();
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(json::parse(done.json)["checks"][0]["status"], "recorded_exact");
  // Read right after the answer arrives, so the id has to be released before the answer is sent,
  // not some time later.
  EXPECT_FALSE(state().dependency_checks->contains(kOperationId));
  EXPECT_TRUE(check(request, kOperationId).ok);
  // The id was used and released by the checks above, so there is nothing left to cancel and the
  // answer is false.
  EXPECT_EQ(call("cancel_modrinth_dependency_graph", json{{"operationId", kOperationId}}.dump()).json, "false");
}

}  // namespace
}  // namespace vlm::app::testing
