// Preparing the agent's file-changing host tools on a real data root, game folder and
// manager.db: the arguments each tool reads, the plan it stores or loads, and the effect class
// judged from the plan's reach.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/host_file_tools/host_file_tools.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/engine_fixture.hpp"
#include "files/transaction/plan.hpp"

namespace vlm::host_file_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using transaction::testing::copy_op;
using transaction::testing::Engine;
using transaction::testing::kGameId;
using vlm::testing::write_file;

// A generic plan stored for the desktop agent, prepared as `apply_file_ops`.
Result<PreparedHostFileTool> prepare_stored(const Engine& engine, std::vector<records::FileOp> ops) {
  // The plan is stored first and then named only by its id, so preparing it has to load it again.
  // Both calls use the same desktop context.
  auto plan = transaction::create_generic_file_plan(engine.desktop(), std::move(ops), "ops");
  if (!plan) return fail(std::move(plan.error()));
  return prepare_host_file_tool("apply_file_ops", json{{"plan_id", plan->id}}, engine.desktop());
}

struct ReachCase {
  std::string name;
  // A function and not a ready list, because the paths depend on an engine that exists only once
  // the test runs.
  std::function<std::vector<records::FileOp>(const Engine&)> ops;
  EffectClass expected;
};

class PlanReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(PlanReach, GivesTheEffectClass) {
  Engine engine;
  // Both source files exist for every case, so a copy can be planned from whichever one the case
  // picks.
  write_file(engine.game() / "a.txt", "a");
  write_file(engine.downloads() / "mod.esp", "m");
  const auto& c = GetParam();
  auto prepared = prepare_stored(engine, c.ops(engine));
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->effect, c.expected);
  ASSERT_TRUE(prepared->plan);
  // The JSON handed on describes the same plan as the struct, so whoever reads either one sees the
  // same id.
  EXPECT_EQ(json::parse(prepared->json)["id"], prepared->plan->id);
}

// Both ends of an operation count towards its reach. The copy from downloads writes only into the
// game folder but is still ManagerData because of its source, and a destination outside all roots
// makes the plan Outside although its source is in the game.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanReach,
    ::testing::Values(
        ReachCase{"InsideTheGameRoot",
                  [](const Engine& e) { return std::vector{copy_op(e.game() / "a.txt", e.game() / "b.txt")}; },
                  EffectClass::GameRootsOnly},
        ReachCase{"CopyingFromDownloads",
                  [](const Engine& e) { return std::vector{copy_op(e.downloads() / "mod.esp", e.game() / "mod.esp")}; },
                  EffectClass::ManagerData},
        ReachCase{"OutsideEveryRoot",
                  [](const Engine& e) { return std::vector{copy_op(e.game() / "a.txt", e.temp() / "elsewhere.txt")}; },
                  EffectClass::Outside}),
    [](const auto& info) { return info.param.name; });

TEST(PrepareHostFileTool, TrashingFromAGameRootReachesTheDataRoot) {
  Engine engine;
  write_file(engine.game() / "a.txt", "a");
  // The arguments are given by position here: the list of paths, the game id and the reason. Other
  // tests pass the same tool an object with named keys.
  auto prepared = prepare_host_file_tool(
      "trash_paths", json::array({json::array({(engine.game() / "a.txt").string()}), kGameId, "why"}), engine.ctx());
  ASSERT_TRUE(prepared) << prepared.error().display();
  // The source is a game file, but trashing moves it under the data root, so the plan does not
  // count as staying in the game roots.
  EXPECT_EQ(prepared->effect, EffectClass::ManagerData);
  EXPECT_EQ(engine.status(prepared->plan->id), "planned");

  // A bare number is neither a list nor an object of arguments, so it fails as a JSON error before
  // a plan exists.
  auto not_a_request = prepare_host_file_tool("trash_paths", json(5), engine.ctx());
  ASSERT_FALSE(not_a_request);
  EXPECT_EQ(not_a_request.error().kind(), ErrorKind::Json);
}

TEST(PrepareHostFileTool, AToolItDoesNotHandleIsHandedBackUntouched) {
  Engine engine;
  const json args{{"path", "/x"}, {"n", 1}};
  auto prepared = prepare_host_file_tool("read_file", args, engine.ctx());
  ASSERT_TRUE(prepared);
  // An unknown tool name is a success with its own effect class, not an error, so the caller can
  // tell "not mine" from "refused". There is no plan, and the arguments come back with equal
  // values.
  EXPECT_EQ(prepared->effect, EffectClass::NotHandled);
  EXPECT_FALSE(prepared->plan);
  EXPECT_EQ(json::parse(prepared->json), args);
}

// An empty text means that only the kind of error is compared, for messages whose exact wording
// the test leaves open.
struct ArgumentCase {
  std::string name;
  std::string tool;
  json args;
  ErrorKind kind;
  std::string text;
};

class ToolArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ToolArguments, AreRefusedBeforeAnythingIsPlanned) {
  Engine engine;
  const auto& c = GetParam();
  auto prepared = prepare_host_file_tool(c.tool, c.args, engine.ctx());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), c.kind);
  if (!c.text.empty()) {
    EXPECT_EQ(prepared.error().text(), c.text);
  }
}

// A required string that is missing or of another type gives the same Invalid error naming the
// key, so the plan id 7 is reported as missing. Ids that do not form a list of strings fail as
// Json instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolArguments,
    ::testing::Values(ArgumentCase{"PlanIdAsNumber", "apply_file_ops", json{{"plan_id", 7}}, ErrorKind::Invalid,
                                   "缺少字符串参数: plan_id"},
                      ArgumentCase{"SnapshotWithoutLabel", "snapshot_create", json{{"game_id", "g"}}, ErrorKind::Invalid,
                                   "缺少字符串参数: label"},
                      ArgumentCase{"SnapshotWithoutGame", "snapshot_create", json{{"label", "l"}}, ErrorKind::Invalid,
                                   "缺少字符串参数: game_id"},
                      ArgumentCase{"RestoreWithoutIds", "restore_trash", json{{"ids", nullptr}}, ErrorKind::Json, {}},
                      ArgumentCase{
                          "RestoreWithNumberIds", "restore_trash", json{{"ids", json::array({1})}}, ErrorKind::Json, {}}),
    [](const auto& info) { return info.param.name; });

TEST(PrepareHostFileTool, AnOverwriteThatIsNotABooleanCountsAsOff) {
  Engine engine;
  write_file(engine.game() / "a.txt", "a");
  auto trashed = prepare_host_file_tool("trash_paths", json{{"paths", {(engine.game() / "a.txt").string()}}}, engine.ctx());
  ASSERT_TRUE(trashed) << trashed.error().display();
  // The plan has to be applied and not just prepared, because only then is there something in the
  // trash to restore.
  ASSERT_TRUE(transaction::apply_plan(engine.ctx(), trashed->plan->id));
  // The trashed file lies in a folder named after its trash id, so the id is the name of the
  // parent of the move's destination.
  const std::string id =
      fs::path(std::get<records::MoveOp>(trashed->plan->entries[0].operation).dst).parent_path().filename();
  // Puts a new file at the original path, so that restoring depends on the overwrite flag.
  write_file(engine.game() / "a.txt", "occupied");
  // The string "true" is not converted and raises no error about its type. It counts as off, and
  // the occupied target is what stops the restore; the same request with a real boolean then
  // succeeds.
  auto refused = prepare_host_file_tool("restore_trash", json{{"ids", {id}}, {"overwrite", "true"}}, engine.ctx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "目标已存在: " + (engine.game() / "a.txt").string());
  auto prepared = prepare_host_file_tool("restore_trash", json{{"ids", {id}}, {"overwrite", true}}, engine.ctx());
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->effect, EffectClass::ManagerData);  // the source lies in the trash
}

// The plan is stored before its reach is judged: when judging fails, the plan is marked failed
// instead of staying planned with nobody to approve it.
TEST(PrepareHostFileTool, APlanStoredBeforeTheStepFailedIsMarkedFailed) {
  Engine engine;
  write_file(engine.game() / "a.txt", "a");
  {
    // The guard is limited to this block, so the database is released before the tool is prepared
    // through the same context.
    auto guard = engine.ctx().db.lock();
    // The trigger adds a root whose path is a blob instead of text, in the same statement that
    // stores the plan. Roots read before that moment are still good, so the plan is stored and
    // only the step after it fails, with a database error.
    ASSERT_TRUE(guard->execute_batch(
        "CREATE TRIGGER break_roots AFTER INSERT ON file_transactions BEGIN INSERT INTO game_user_roots "
        "(game_id,root_id,path,created_at) VALUES ('" +
        std::string(kGameId) + "','r',X'00','t'); END"));
  }
  auto prepared = prepare_host_file_tool("snapshot_create", json{{"game_id", kGameId}, {"label", "x"}}, engine.ctx());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), ErrorKind::Db);
  auto guard = engine.ctx().db.lock();
  auto statuses = guard->query_all("SELECT status FROM file_transactions", {},
                                   [](const db::Row& row) { return row.get<std::string>(0); });
  ASSERT_TRUE(statuses);
  // One row exists, which shows that the plan was really stored, and its status is failed, not
  // planned.
  EXPECT_EQ(*statuses, std::vector<std::string>{"failed"});
}

}  // namespace
}  // namespace vlm::host_file_tools
