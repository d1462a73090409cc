// Start-up in a temporary fixed application folder, without a window: what a first start creates,
// which failing step ends it, and what the bootstrap state reports.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/runtime/runtime.hpp"
#include "app/app_state.hpp"
#include "app/bootstrap_state.hpp"
#include "app/runtime_services.hpp"
#include "app/setup.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/child_process.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/seven_zip.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/steps.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "games/adapter_packages/install.hpp"
#include "mcp/connections/connect.hpp"
#include "mods/installs/install_status.hpp"
#include "records/file_plan.hpp"
#include "skills/plans/plans.hpp"
#include "storage/db/connection.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/location/storage_location.hpp"
#include "storage/mcp_presets/seeding.hpp"
#include "storage/schema/open.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestApp;
using vlm::testing::TempDir;
using vlm::testing::write_file;

constexpr int kSchemaVersion = 24;

TEST(SetupApp, AFirstStartCreatesStorageCredentialsTheDataRootManagerDbAndTodaysLog) {
  TempDir dir;
  TestApp app(dir / "app");
  ASSERT_TRUE(setup_app(app));

  const fs::path root = fs::canonical(dir / "app");
  EXPECT_TRUE(fs::is_regular_file(root / "private" / "storage-location.db"));
  EXPECT_TRUE(fs::is_regular_file(root / "private" / ".env"));
  EXPECT_TRUE(fs::is_regular_file(root / "private" / "credentials.json"));
  for (std::string_view folder : storage_location::kStandardFolders) EXPECT_TRUE(fs::is_directory(root / folder)) << folder;

  auto conn = db::Connection::open(root / "manager.db");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_scalar<std::int64_t>("PRAGMA user_version", {}).value_or(-1), kSchemaVersion);

  const auto* state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->roots.data_root, root);
  EXPECT_FALSE(state->roots.app_folder.has_value());  // the fixed folder is the data root itself
  EXPECT_NE(app.try_state<storage_location::StorageLocation>(), nullptr);
  EXPECT_NE(app.try_state<RuntimeServices>(), nullptr);
  // The start's own log (each test application takes an earlier one's away).
  ASSERT_TRUE(state->log_guard) << "this process's log belongs to another test's app";
  EXPECT_TRUE(fs::is_regular_file(root / "logs" / logging::log_file_name(std::chrono::system_clock::now())));
}

// What start-up builds holds nothing in a ring: releasing the managed state, as the program's end
// does, destroys all of it, so manager.db is closed and its write-ahead log is gone.
TEST(SetupApp, ReleasingTheManagedStateEndsEverythingStartUpBuilt) {
  TempDir dir;
  TestApp app(dir / "app");
  ASSERT_TRUE(setup_app(app));
  const auto* state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  const auto* runtime = app.try_state<agent::AgentRuntime>();
  ASSERT_NE(runtime, nullptr);
  const std::weak_ptr<const void> database = state->db.identity();
  const std::weak_ptr<transaction::TransactionHooks> hooks = state->transaction_hooks;
  const std::weak_ptr<agent::ToolRegistry> tools = runtime->tool_registry;
  const std::weak_ptr<mcp::McpConnections> connections = app.state().watch<mcp::McpConnections>();
  ASSERT_FALSE(connections.expired());

  {
    // An apply runs the steps the hooks hold after every command, the skills' among them.
    const auto ctx = transaction_context(*state);
    write_file(state->roots.staging_dir() / "a.txt", "a");
    auto planned = transaction::plan_file_ops(
        ctx,
        {records::CopyOp{(state->roots.staging_dir() / "a.txt").string(), (state->roots.staging_dir() / "b.txt").string()}},
        "copy");
    ASSERT_TRUE(planned) << planned.error().display();
    auto applied = transaction::apply_plan(ctx, records::read_file_plan(*planned)->id);
    ASSERT_TRUE(applied) << applied.error().display();
  }
  const fs::path wal = state->roots.data_root / "manager.db-wal";
  ASSERT_TRUE(fs::exists(wal));

  app.state().release_all();
  EXPECT_TRUE(database.expired());
  EXPECT_TRUE(hooks.expired());
  EXPECT_TRUE(tools.expired());
  EXPECT_TRUE(connections.expired());
  EXPECT_FALSE(fs::exists(wal));
}

TEST(SetupApp, NamesTheResourceFolderSoThatPlansPackWithTheProgramsOwn7Zip) {
  TempDir dir;
  // The program's own 7-Zip in the resource folder's "seven-zip" (the installed one, linked).
  const auto installed = platform::find_program_on_path("7zz");
  ASSERT_TRUE(installed) << "7zz is not installed; run bash scripts/setup";
  fs::create_directories(dir / "seven-zip");
  fs::create_symlink(*installed, dir / "seven-zip" / "7zz");
  TestApp app(dir / "app");
  ASSERT_EQ(app.resource_dir(), dir.path());
  archive::reset_resource_folder_for_tests();
  ASSERT_TRUE(setup_app(app));

  EXPECT_EQ(archive::resource_folder(), dir.path());
  auto command = archive::locate_7zip();
  ASSERT_TRUE(command) << command.error().display();
  EXPECT_EQ(command->program, (dir / "seven-zip" / "7zz").string());

  // The archive side of the engine is registered: a compress plan of the desktop agent runs.
  const auto* state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  const auto ctx = transaction_context(*state).with_desktop(true);
  const fs::path game = fs::canonical(dir.path()) / "game";
  fs::create_directories(game);
  {
    auto guard = state->db.lock();
    ASSERT_TRUE(guard->execute(
        "INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES ('g','Game','game',?1,'t','t')",
        {game.native()}));
  }
  const fs::path folder = game / "Packed";
  write_file(folder / "a.esp", "plugin");
  auto planned = transaction::plan_file_ops(ctx, {records::CompressOp{folder.native(), (game / "Packed.zip").native()}},
                                            "pack");
  ASSERT_TRUE(planned) << planned.error().display();
  auto applied = transaction::apply_plan(ctx, records::read_file_plan(*planned)->id);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_TRUE(fs::is_regular_file(game / "Packed.zip"));
}

struct FailureCase {
  std::string name;
  std::function<void(const fs::path& app_folder)> prepare;
  ErrorKind kind;
};

class SetupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SetupFailure, EndsStartUpWithTheStepsErrorAndRegistersNothing) {
  TempDir dir;
  GetParam().prepare(dir / "app");
  TestApp app(dir / "app");
  auto status = setup_app(app);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), GetParam().kind) << status.error().display();
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
  EXPECT_EQ(app.try_state<storage_location::StorageLocation>(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailure,
    ::testing::Values(
        FailureCase{"AppFolderIsAFile", [](const fs::path& p) { write_file(p, "not a folder"); }, ErrorKind::Io},
        FailureCase{"CorruptStorageLocationDb",
                    [](const fs::path& p) { write_file(p / "private" / "storage-location.db", std::string(4096, 'x')); },
                    ErrorKind::Db},
        FailureCase{"RecordedRootWithoutManagerDb",
                    [](const fs::path& p) {
                      fs::create_directories(p / "private");
                      auto location = storage_location::open_storage_location_db(p);
                      ASSERT_TRUE(location);
                      ASSERT_TRUE(location->lock()->execute("UPDATE location SET active=?1 WHERE id=1",
                                                            {(p.parent_path() / "gone").string()}));
                    },
                    ErrorKind::Io},
        FailureCase{"StandardFolderIsALink",
                    [](const fs::path& p) {
                      fs::create_directories(p / "elsewhere");
                      fs::create_directory_symlink(p / "elsewhere", p / "logs");
                    },
                    ErrorKind::Denied},
        FailureCase{"ManagerDbIsNotADatabase",
                    [](const fs::path& p) { write_file(p / "manager.db", std::string(4096, 'x')); }, ErrorKind::Db}),
    [](const auto& info) { return info.param.name; });

// A manager.db left damaged where the last steps of the start read it: the start ends with the
// error of that step (the same the step gives when it is run on the same file), and nothing is
// registered.
struct DamagedStepCase {
  std::string name;
  std::function<void(const fs::path& manager_db)> damage;
  std::function<Status(const db::ManagerDb& db)> step;
};

class DamagedStartUpStep : public ::testing::TestWithParam<DamagedStepCase> {};

TEST_P(DamagedStartUpStep, EndsTheStartWithTheStepsError) {
  TempDir dir;
  {
    TestApp first(dir / "app");
    ASSERT_TRUE(setup_app(first));
  }
  const fs::path manager_db = fs::canonical(dir / "app") / "manager.db";
  GetParam().damage(manager_db);

  TestApp second(dir / "app");
  auto started = setup_app(second);
  ASSERT_FALSE(started);
  EXPECT_EQ(second.try_state<AppState>(), nullptr);
  EXPECT_EQ(second.try_state<storage_location::StorageLocation>(), nullptr);

  auto db = schema::open_manager_db(manager_db);
  ASSERT_TRUE(db) << db.error().display();
  auto step = GetParam().step(*db);
  ASSERT_FALSE(step) << "the damage did not reach the step";
  EXPECT_EQ(started.error(), step.error()) << started.error().display();
}

// An install whose stored metadata is no longer JSON, hidden from the list together with its
// archive: deriving the statuses looks into that metadata to tell whether the archive mark goes.
void damage_install_metadata(const fs::path& manager_db) {
  auto conn = db::Connection::open(manager_db);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute_batch(
      "INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES ('g','Game','game','/games/g','t','t');"
      "INSERT INTO installs (id,game_id,name,metadata_json,installed_at,updated_at)"
      " VALUES ('i1','g','Mod','{\"libraryEntryId\":','t','t');"
      "INSERT INTO removed_mod_items (game_id,kind,item_id) VALUES ('g','install','i1'),('g','archive','a1');"));
}

// A preset row gone missing, and the pages of the table the seeding would put it back into
// overwritten on disk.
void damage_mcp_servers_table(const fs::path& manager_db) {
  std::int64_t page_size = 0;
  std::int64_t root_page = 0;
  {
    auto conn = db::Connection::open(manager_db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("DELETE FROM mcp_servers WHERE id='markitdown'"));
    // Every page in the file itself, none left in the write-ahead log to stand in for it.
    ASSERT_TRUE(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    page_size = conn->query_scalar<std::int64_t>("PRAGMA page_size", {}).value_or(0);
    root_page =
        conn->query_scalar<std::int64_t>("SELECT rootpage FROM sqlite_master WHERE name='mcp_servers'", {}).value_or(0);
  }
  ASSERT_GT(page_size, 0);
  ASSERT_GT(root_page, 0);
  std::fstream file(manager_db, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((root_page - 1) * page_size);
  const std::string garbage(static_cast<std::size_t>(page_size), '\xA5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(file.good());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DamagedStartUpStep,
    ::testing::Values(DamagedStepCase{"InstallStatuses", damage_install_metadata,
                                      [](const db::ManagerDb& db) { return installs::refresh_derived_install_status(db); }},
                      DamagedStepCase{"BuiltinMcpServers", damage_mcp_servers_table,
                                      [](const db::ManagerDb& db) { return mcp_presets::seed_builtin_mcp_servers(db); }}),
    [](const auto& info) { return info.param.name; });

// Onboarding as the first page decides it, from the two settings rows and the games table.
struct OnboardingCase {
  std::string name;
  std::vector<std::string> statements;
  bool completed, first_run, resume;
};

class BootstrapOnboarding : public ::testing::TestWithParam<OnboardingCase> {};

TEST_P(BootstrapOnboarding, FollowsTheStoredFlags) {
  TempDir dir;
  TestApp app(dir / "app");
  ASSERT_TRUE(setup_app(app));
  const auto& state = *app.try_state<AppState>();
  for (const auto& sql : GetParam().statements) ASSERT_TRUE(state.db.lock()->execute(sql, {})) << sql;
  auto loaded = load_bootstrap_state(state, state.db, *app.try_state<storage_location::StorageLocation>());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->onboarding_completed, GetParam().completed);
  EXPECT_EQ(loaded->is_first_run, GetParam().first_run);
  EXPECT_EQ(loaded->resume_onboarding, GetParam().resume);
}

const std::string kGame =
    "INSERT INTO games(id,name,slug,root_path,created_at,updated_at) "
    "VALUES('g1','Game','game','/games/g1','2026-01-01T00:00:00.000Z','2026-01-01T00:00:00.000Z')";
const std::string kInProgress = "INSERT INTO settings(key,value) VALUES('onboarding_in_progress','true')";

INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapOnboarding,
    ::testing::Values(OnboardingCase{"Fresh", {}, false, true, false},
                      OnboardingCase{"StartedWithAGame", {kInProgress, kGame}, false, false, true},
                      OnboardingCase{
                          "CompletedWithLeftoverProgress",
                          {kInProgress, "INSERT INTO settings(key,value) VALUES('onboarding_completed',' true ')"},
                          true,
                          false,
                          false},
                      OnboardingCase{"StoredFalseIsLikeNoRow",
                                     {"INSERT INTO settings(key,value) VALUES('onboarding_completed','false')"},
                                     false,
                                     true,
                                     false}),
    [](const auto& info) { return info.param.name; });

TEST(BootstrapState, AStoredOnboardingValueThatIsNoBooleanIsTheSerialisationError) {
  TempDir dir;
  TestApp app(dir / "app");
  ASSERT_TRUE(setup_app(app));
  const auto& state = *app.try_state<AppState>();
  ASSERT_TRUE(state.db.lock()->execute("INSERT INTO settings(key,value) VALUES('onboarding_completed','yes')", {}));
  auto reply = get_bootstrap_state(state, state.db, *app.try_state<storage_location::StorageLocation>());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::Json);
}

TEST(BootstrapState, AnswersTheSevenKeysWithTheRecordedMoveFailure) {
  TempDir dir;
  TestApp app(dir / "app");
  ASSERT_TRUE(setup_app(app));
  const auto& state = *app.try_state<AppState>();
  const auto& location = *app.try_state<storage_location::StorageLocation>();
  auto fresh = get_bootstrap_state(state, state.db, location);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(json::parse(*fresh), (json{{"dataRoot", fs::canonical(dir / "app").string()},
                                       {"storageMigrationError", nullptr},
                                       {"recoveredTransactions", json::array()},
                                       {"recoveryError", nullptr},
                                       {"onboardingCompleted", false},
                                       {"isFirstRun", true},
                                       {"resumeOnboarding", false}}));

  ASSERT_TRUE(location.lock()->execute("UPDATE location SET error=?1 WHERE id=1", {std::string("IO 错误: 磁盘已满")}));
  auto failed = get_bootstrap_state(state, state.db, location);
  ASSERT_TRUE(failed);
  EXPECT_EQ(json::parse(*failed)["storageMigrationError"], "IO 错误: 磁盘已满");
}

// A transaction a crash left applying is rolled back by the next start and reported; one whose
// journal cannot be read is reported as the recovery error and the start goes on.
TEST(BootstrapState, ReportsTheTransactionsTheStartRecoveredAndARecoveryFailure) {
  TempDir dir;
  std::string interrupted;
  std::string damaged;
  {
    TestApp first(dir / "app");
    ASSERT_TRUE(setup_app(first));
    const auto& state = *first.try_state<AppState>();
    const auto ctx = transaction_context(state);
    write_file(state.roots.staging_dir() / "a.txt", "a");
    std::vector<records::FilePlan> plans;
    for (const char* target : {"one.txt", "two.txt"}) {
      auto plan = transaction::create_generic_file_plan(
          ctx,
          {records::CopyOp{(state.roots.staging_dir() / "a.txt").string(), (state.roots.staging_dir() / target).string()}},
          "s");
      ASSERT_TRUE(plan) << plan.error().display();
      plans.push_back(*plan);
    }
    auto entries = transaction::build_journal_entries(ctx, plans[0]);
    ASSERT_TRUE(entries);
    ASSERT_TRUE(transaction::record_transaction_state(ctx, plans[0].id, "applying", *entries));
    interrupted = plans[0].id;
    damaged = plans[1].id;
  }
  {
    TestApp second(dir / "app");
    ASSERT_TRUE(setup_app(second));
    EXPECT_EQ(second.try_state<AppState>()->recovered_transactions, std::vector<std::string>{interrupted});
  }
  {
    // The other one is left applying with a journal whose rows are missing.
    auto conn = db::Connection::open(fs::canonical(dir / "app") / "manager.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(
        "UPDATE file_transactions SET status='applying',journal_json='{\"entry_count\":1}' WHERE id=?1", {damaged}));
  }
  TestApp third(dir / "app");
  ASSERT_TRUE(setup_app(third));
  const auto& state = *third.try_state<AppState>();
  auto reply = get_bootstrap_state(state, state.db, *third.try_state<storage_location::StorageLocation>());
  ASSERT_TRUE(reply);
  const auto bootstrap = json::parse(*reply);
  EXPECT_EQ(bootstrap["recoveredTransactions"], json::array());
  const std::string recovery_error = bootstrap["recoveryError"];
  EXPECT_NE(recovery_error.find("文件事务日志"), std::string::npos) << bootstrap.dump();
  // The failure is logged, in this start's own log, with the same display text the page is given.
  ASSERT_TRUE(state.log_guard);
  state.log_guard->flush();
  const std::string log = vlm::testing::read_file(state.roots.logs_dir() /
                                                  logging::log_file_name(std::chrono::system_clock::now()));
  EXPECT_NE(log.find("transaction recovery requires attention error=" + recovery_error), std::string::npos) << log;
}

// Start-up settles the plug-in side before it looks at the skills: an agent draft that its
// install used up is reclaimed (and kept here, since it was edited after its review) before a
// skill edited by hand while the program was stopped is reported. Both are told in the log, in
// the order they ran.
TEST(StartUpOrder, ReclaimsUsedUpAgentDraftsBeforeItReconcilesTheSkills) {
  TempDir dir;
  std::string draft_id;
  fs::path skill_document;
  {
    TestApp first(dir / "app");
    ASSERT_TRUE(setup_app(first));
    const auto& state = *first.try_state<AppState>();
    const auto ctx = transaction_context(state);
    const fs::path demo = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";
    auto written = adapter_packages::create_plugin_draft(ctx, "demo-game", vlm::testing::read_file(demo / "adapter.json"),
                                                         vlm::testing::read_file(demo / "SKILL.md"));
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_TRUE(transaction::apply_plan(ctx, written->plan.id));
    draft_id = written->draft.id;
    auto install = adapter_packages::plan_plugin_install(ctx, draft_id);
    ASSERT_TRUE(install) << install.error().display();
    auto installed = transaction::apply_plan(ctx, install->plan.id);
    ASSERT_TRUE(installed) << installed.error().display();
    // Marked as the agent's only now, so that the install's own clean-up left it alone.
    ASSERT_TRUE(adapter_packages::mark_agent_plugin_draft(ctx, draft_id));
    write_file(fs::path(written->draft.path) / "SKILL.md", vlm::testing::read_file(demo / "SKILL.md") + "Edited.\n");

    auto skill = skills::plan_install_skill(ctx, "notes", "---\nname: notes\ndescription: d\n---\nbody\n");
    ASSERT_TRUE(skill) << skill.error().display();
    ASSERT_TRUE(transaction::apply_plan(ctx, skill->plan.id));
    skill_document = state.roots.data_root / "skills" / "notes" / "SKILL.md";
  }
  write_file(skill_document, vlm::testing::read_file(skill_document) + "Edited while stopped.\n");

  TestApp second(dir / "app");
  ASSERT_TRUE(setup_app(second));
  // What this start logged, in its own log.
  const auto& log_guard = second.try_state<AppState>()->log_guard;
  ASSERT_TRUE(log_guard);
  log_guard->flush();
  std::ifstream in(second.try_state<AppState>()->roots.logs_dir() /
                   logging::log_file_name(std::chrono::system_clock::now()));
  std::vector<std::string> told;
  for (std::string line; std::getline(in, line);) {
    if (line.find("未能自动回收 Agent 草稿 draft_id=" + draft_id) != std::string::npos) told.push_back("draft");
    if (line.find("skill reconciliation name=notes") != std::string::npos) told.push_back("skill");
  }
  EXPECT_EQ(told, (std::vector<std::string>{"draft", "skill"}));
}

// Every apply and rollback ends with the program's own reconciliations in one order: the agent's
// drafts, then the skills (the install statuses and mod counts are stored by each commit itself).
// The order is the one in which the start-up added them, on the engine of the application state
// it built.
TEST(StartUpOrder, AddsTheStepsAfterAnApplyTheAgentsDraftsThenTheSkills) {
  TempDir dir;
  TestApp app(dir / "app");
  ASSERT_TRUE(setup_app(app));
  const auto* state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->transaction_hooks->after_apply_step_names(), (std::vector<std::string>{"agent drafts", "skills"}));
}

TEST(BootstrapDataRootText, DropsTheExtendedLengthPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/.local/share/com.marrowick.vlm", "/home/u/.local/share/com.marrowick.vlm"},
      {R"(\\?\D:\Velmora)", R"(D:\Velmora)"},
      {R"(\\?\UNC\server\share\Velmora)", R"(\\server\share\Velmora)"},
      {R"(\\?\unc\server\share)", R"(\\server\share)"},
      {R"(\\?\UNC\server)", R"(\\?\UNC\server)"},
      {R"(\\?\Volume{1234}\x)", R"(\\?\Volume{1234}\x)"},
      {R"(D:\plain)", R"(D:\plain)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bootstrap_data_root_text(in), out) << in;
}

}  // namespace
}  // namespace vlm::app
