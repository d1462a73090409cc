// Databases written by earlier releases reach the current schema version with their rows kept and
// every fix-up applied; a failed migration leaves them as they were.
#include <gtest/gtest.h>

#include "storage/db/manager_db.hpp"
#include "storage/schema/migrate.hpp"
#include "storage/schema/schema_support.hpp"
#include "storage/schema/open.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::schema {
namespace {

using db::Connection;
using db::ManagerDb;
using db::Row;
using test::rows_of;
using test::text_of;
using vlm::testing::ScopedEnv;
using vlm::testing::TempDir;

// Columns as a set: an upgraded table holds its later columns at the end.
std::map<std::string, std::set<std::string>> column_sets(Connection& conn) {
  // The strings keep type, NOT NULL, default and key position, so only the order of columns is
  // lost. Two tables still differ here when a column has another default or is missing.
  std::map<std::string, std::set<std::string>> out;
  for (auto& [table, columns] : test::table_columns(conn)) out[table] = {columns.begin(), columns.end()};
  return out;
}

std::vector<std::string> columns_of(Connection& conn, const std::string& table) {
  return conn
      .query_all("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table},
                 [](const Row& row) { return row.get<std::string>(0); })
      .value();
}

// Every row of every table, reading only the given columns of each table, each cell quoted.
using TableRows = std::map<std::string, std::vector<std::string>>;
// The caller passes the same column map before and after an upgrade, so columns added in between
// never enter the comparison. Each table needs at least one name, or the SELECT list would be
// empty. For {"id", "title"} of conversations the statement is SELECT quote("id"), quote("title")
// FROM "conversations" ORDER BY rowid.
TableRows rows_of_columns(Connection& conn, const std::map<std::string, std::vector<std::string>>& columns) {
  TableRows out;
  for (const auto& [table, names] : columns) {
    std::string select;
    for (const auto& name : names) select += (select.empty() ? "" : ", ") + ("quote(\"" + name + "\")");
    out[table] = rows_of(conn, "SELECT " + select + " FROM \"" + table + "\" ORDER BY rowid");
  }
  return out;
}

// The fix-ups rewrite these columns; their new values are checked case by case.
const std::map<std::string, std::set<std::string>> kFixedUpColumns = {
    {"mcp_servers", {"name", "transport", "command", "args_json", "url", "env_json", "secret_ref", "startup_digest"}},
    {"conversations", {"game_id"}},
};

// One upgrade case: the fixture's SQL file and the user_version that SQL must leave behind. The
// version is checked before the upgrade and also names the case, so two cases can't share one.
struct Fixture {
  std::string file;
  std::int64_t version;
};

class EarlierRelease : public ::testing::TestWithParam<Fixture> {
 protected:
  // This must come before the first open. The upgrade looks for an earlier Playwright folder, and
  // one found in the real home folder would change the command stored for the playwright preset.
  void SetUp() override { test::isolate_legacy_folders(env_, tmp_.path()); }

  // Isolating the folders doesn't create "data". A test that writes a fixture creates it first,
  // since SQLite creates a missing file but not a missing folder.
  std::filesystem::path db_path() const { return tmp_ / "data" / "manager.db"; }

  TempDir tmp_;
  ScopedEnv env_;
};

// Reads the old rows through a plain connection, upgrades the file by opening it as manager.db,
// then reads the same columns again. The resulting schema is compared with that of a database
// created from nothing, so the two ways of reaching the current version can't drift apart.
TEST_P(EarlierRelease, ReachesTheCurrentSchemaWithItsRowsKept) {
  std::filesystem::create_directories(db_path().parent_path());
  test::write_fixture_db(db_path(), GetParam().file);

  // Filled from the old file's columns and reused after the upgrade. Reading the columns afresh
  // would add the new ones to each row's text, and no old row would match.
  std::map<std::string, std::vector<std::string>> kept_columns;
  TableRows before;
  {
    auto conn = Connection::open(db_path()).value();
    // Stops a fixture whose stored version is wrong from passing while it exercises a different
    // set of steps.
    ASSERT_EQ(test::user_version(conn), GetParam().version);
    for (const auto& [table, columns] : test::table_columns(conn)) {
      for (const auto& name : columns_of(conn, table)) {
        auto fixed = kFixedUpColumns.find(table);
        // A table missing from kFixedUpColumns keeps all its columns. conversations loses only
        // game_id from the comparison, so its title and the rest must still match exactly.
        if (fixed == kFixedUpColumns.end() || !fixed->second.contains(name)) kept_columns[table].push_back(name);
      }
    }
    before = rows_of_columns(conn, kept_columns);
  }

  auto db = open_manager_db(db_path());
  ASSERT_TRUE(db) << db.error().display();
  auto guard = db->lock();
  auto& conn = guard.conn();
  EXPECT_EQ(test::user_version(conn), kManagerSchemaVersion);
  // Every row is still there; only the back-fills add rows (agent drafts).
  auto after = rows_of_columns(conn, kept_columns);
  for (const auto& [table, rows] : before) {
    // Rows are looked up by value, not by position, so rows added by a back-fill can't shift the
    // old ones out of step.
    const std::multiset<std::string> now(after[table].begin(), after[table].end());
    for (const auto& row : rows) {
      EXPECT_TRUE(now.contains(row)) << table << ": " << row;
    }
    // The version 13 fixture, for example, starts with the single draft d6 and ends with d1, d2
    // and d6. For the other tables an equal size also rules out added rows.
    if (table != "agent_plugin_drafts") {
      EXPECT_EQ(after[table].size(), rows.size()) << table;
    }
  }

  TempDir fresh_dir;
  auto fresh = open_manager_db(fresh_dir / "manager.db").value();
  auto fresh_guard = fresh.lock();
  EXPECT_EQ(test::schema_objects(conn), test::schema_objects(fresh_guard.conn()));
  // Compared as sets because ALTER TABLE ADD COLUMN appends, while a new table has the same column
  // at its place in the CREATE statement.
  EXPECT_EQ(column_sets(conn), column_sets(fresh_guard.conn()));
  EXPECT_EQ(test::foreign_keys(conn), test::foreign_keys(fresh_guard.conn()));
}

// The first open does the upgrade, and its handle is closed at the end of the block. The second
// open therefore starts from the finished file, as a later start of the program would.
TEST_P(EarlierRelease, OpeningASecondTimeChangesNothing) {
  std::filesystem::create_directories(db_path().parent_path());
  test::write_fixture_db(db_path(), GetParam().file);
  TableRows first_rows;
  std::set<std::string> first_objects;
  {
    auto db = open_manager_db(db_path()).value();
    auto guard = db.lock();
    first_rows = test::table_rows(guard.conn());
    first_objects = test::schema_objects(guard.conn());
  }
  auto db = open_manager_db(db_path());
  ASSERT_TRUE(db) << db.error().display();
  auto guard = db->lock();
  // total_changes() counts the rows this connection has inserted, updated or deleted since it was
  // opened. Zero also excludes an UPDATE that writes back the same value, which the row comparison
  // below couldn't see. It is per connection, so it has to be asked through the manager's own.
  EXPECT_EQ(guard->query_scalar<std::int64_t>("SELECT total_changes()").value(), 0);
  EXPECT_EQ(test::table_rows(guard.conn()), first_rows);
  EXPECT_EQ(test::schema_objects(guard.conn()), first_objects);
  EXPECT_EQ(test::user_version(guard.conn()), kManagerSchemaVersion);
}

// The generated names are Version0 to Version23. GoogleTest accepts only unique names made of
// letters, digits and underscores, so the file name with its dot would not do.
INSTANTIATE_TEST_SUITE_P(Versions, EarlierRelease,
                         ::testing::Values(Fixture{"manager_v0.sql", 0}, Fixture{"manager_v3.sql", 3},
                                           Fixture{"manager_v13.sql", 13}, Fixture{"manager_v20.sql", 20},
                                           Fixture{"manager_v23.sql", 23}),
                         [](const auto& info) { return "Version" + std::to_string(info.param.version); });

class Migration : public ::testing::Test {
 protected:
  void SetUp() override { test::isolate_legacy_folders(env_, tmp_.path()); }

  std::filesystem::path db_path() const { return tmp_ / "data" / "manager.db"; }

  // Returns the database already upgraded, so its callers see only the result. A test that needs
  // the state before the upgrade writes the fixture itself. The caller must keep the returned
  // object for as long as it uses a guard taken from it.
  ManagerDb open_fixture(const std::string& file) {
    std::filesystem::create_directories(db_path().parent_path());
    test::write_fixture_db(db_path(), file);
    return vlm::testing::checked_value(open_manager_db(db_path()), "the fixture's database");
  }

  TempDir tmp_;
  ScopedEnv env_;
};

// The expected strings below list their cells in this order, joined with "|". Ordering by rowid
// fixes the sequence of the rows as well.
constexpr std::string_view kServerColumns =
    "SELECT id, name, transport, command, args_json, url, env_json, secret_ref, credential_url, description,"
    " startup_digest FROM mcp_servers ORDER BY rowid";

TEST_F(Migration, FromVersion0CarriesEveryPresetForwardAndLeavesEditedRowsAlone) {
  auto db = open_fixture("manager_v0.sql");
  auto guard = db.lock();
  const std::vector<std::string> expected = {
      "marrowick_http|Marrowick|streamable_http|NULL|[]|https://www.marrowick.com/api/v1/mcp|{}|"
      "mcp.marrowick_http.api_key|https://www.marrowick.com/creator/ai|搜索 Marrowick 的模组，查看项目与下载信息。|NULL",
      "marrowick_oruvo|Oruvo MCP|streamable_http|NULL|[]|https://www.oruvo.com/mcp|{}|mcp.marrowick_oruvo.api_key|"
      "https://www.oruvo.com/Workshop/Api|搜索 Oruvo Mod 站的模组，查看项目与下载信息。|NULL",
      // No earlier Playwright folder on this machine: the preset stays on npx.
      "playwright|Playwright MCP|stdio|npx.cmd|"
      R"(["--yes","@playwright/mcp@latest","--headless","--isolated","--no-webmcp","--browser=msedge"])"
      "|NULL|{}|NULL|NULL|在独立的浏览器会话中打开、浏览和操作网页。|NULL",
      R"(markitdown|MarkItDown MCP|stdio|uvx|["--prerelease","allow","markitdown-mcp@latest"]|NULL|{}|NULL|NULL|)"
      "将 PDF、Office 文档和网页等内容转换为 Markdown 文本。|NULL",
      R"(modio|mod.io MCP|stdio|uvx|["modio-mcp@latest"]|NULL|)"
      R"({"MODIO_API_BASE_URL":"mcp.modio.api_base_url","MODIO_API_KEY":"mcp.modio.api_key"}|NULL|NULL|)"
      "查找 mod.io 上的游戏与模组，查看模组和文件详情。|NULL",
      // Edited by the user: its arguments stay; only the missing description is filled in.
      R"(curseforge|CurseForge MCP|stdio|uvx|["curseforge-mcp==0.9.0","--verbose"]|NULL|)"
      R"({"CURSEFORGE_API_KEY":"mcp.curseforge.api_key"}|NULL|NULL|)"
      "搜索 CurseForge 模组，查询项目、版本与文件信息。|NULL",
      R"(gamebanana|GameBanana MCP|stdio|uvx|["gamebanana-mcp@latest"]|NULL|{}|NULL|NULL|)"
      "浏览和搜索 GameBanana 模组，查看条目与下载文件。|NULL",
      R"(nexusmods|Nexus Mods MCP|stdio|uvx|["--upgrade","--from","marrowick-nexusmods-mcp","nexusmods-mcp"]|NULL|)"
      R"({"NEXUSMODS_API_KEY":"mcp.nexusmods.api_key"}|NULL|NULL|)"
      "查找 Nexus Mods 模组，查看项目和文件信息。|NULL",
      R"(my_files|My files|stdio|npx|["--yes","@example/files-mcp"]|NULL|{}|NULL|NULL|NULL|NULL)",
  };
  // Compares count, order and content at once. my_files is not a preset, so even its missing
  // description stays NULL, while the edited curseforge row gets one.
  EXPECT_EQ(rows_of(guard.conn(), std::string(kServerColumns)), expected);
}

// Covers the sources of a category in turn: the first user message, then the title, then none. The
// workspace value separates two cases: NULL for a conversation without a game, and [] for c5,
// whose game_id is also cleared because the game no longer exists.
TEST_F(Migration, FromVersion0CategorisesConversationsAndFillsWorkspaces) {
  auto db = open_fixture("manager_v0.sql");
  auto guard = db.lock();
  EXPECT_EQ(rows_of(guard.conn(),
                    "SELECT id, category, game_id, workspace_game_ids_json, auto_title_pending"
                    " FROM conversations ORDER BY id"),
            (std::vector<std::string>{
                "c1|install|NULL|NULL|0",      // first user message asks to install a mod
                "c2|adapter|NULL|NULL|0",      // no message; the title names the adapter package
                "c3|NULL|NULL|NULL|0",         // nothing to go by
                "c4|uninstall|g1|[\"g1\"]|0",  // first user message says nothing; the title does
                "c5|NULL|NULL|[]|0",           // its game is gone
            }));
}

TEST_F(Migration, FromVersion0FollowsAnEarlierPlaywrightFolderToTheDataRoot) {
  // The folder has to exist before the fixture is opened, because the look-up happens during the
  // upgrade. Without it the preset stays on npx.cmd, as the version 0 test above expects.
  std::filesystem::create_directories(tmp_ / "home" / "Velmora" / "Playwright");
  auto db = open_fixture("manager_v0.sql");
  auto guard = db.lock();
  // The path is compared as text, so symbolic links in the temporary folder's path are resolved
  // first. Only the existing root goes through canonical(), which throws for a path that doesn't
  // exist.
  const auto output_dir = (std::filesystem::canonical(tmp_.path()) / "data" / "downloads" / "Playwright").string();
  EXPECT_EQ(text_of(guard.conn(),
                    "SELECT command, args_json, description, startup_digest FROM mcp_servers"
                    " WHERE id='playwright'"),
            "vlm-playwright|"
            R"(["--browser=chromium","--headless","--sandbox","--isolated","--no-webmcp","--file-paths=absolute",)"
            R"("--output-dir",")" +
                output_dir +
                "\"]|在独立的浏览器会话中打开、浏览和操作网页。首次连接时自动下载 Chromium（若尚未安装），后续复用。|NULL");
}

TEST_F(Migration, FromVersion3ClearsTheDigestsOfNpxAndUvxServers) {
  auto db = open_fixture("manager_v3.sql");
  auto guard = db.lock();
  // quote() keeps a NULL digest apart from a blob. Three digests are cleared and X'04' to X'06'
  // survive, so a step that cleared the whole column would fail here.
  EXPECT_EQ(rows_of(guard.conn(), "SELECT id, quote(startup_digest) FROM mcp_servers ORDER BY rowid"),
            (std::vector<std::string>{"npx_upper|NULL", "npx_cmd|NULL", "uvx|NULL", "node|X'04'", "npx_like|X'05'",
                                      "http|X'06'"}));
}

TEST_F(Migration, FromVersion13MarksTheAgentsCommittedDraftsOnly) {
  auto db = open_fixture("manager_v13.sql");
  auto guard = db.lock();
  // d6 is already marked in the fixture; d1 and d2 come from the back-fill.
  EXPECT_EQ(rows_of(guard.conn(), "SELECT draft_id FROM agent_plugin_drafts ORDER BY draft_id"),
            (std::vector<std::string>{"d1", "d2", "d6"}));
}

TEST_F(Migration, FromVersion13AddsLaterColumnsAndKeepsTheCheckpointTriggers) {
  auto db = open_fixture("manager_v13.sql");
  auto guard = db.lock();
  auto& conn = guard.conn();
  for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
           {"mod_library_entries", "author_hint"}, {"plugins", "package_updated_at"}, {"messages", "origin_json"}}) {
    EXPECT_TRUE(column_exists(conn, table, column).value()) << table << "." << column;
  }
  EXPECT_EQ(rows_of(conn, "SELECT id, category, workspace_game_ids_json FROM conversations ORDER BY id"),
            (std::vector<std::string>{"k1|remove|NULL", "k2|adapter|NULL", "k3|NULL|[\"g1\"]"}));
  // The plug-in's declared server still goes with its plug-in.
  ASSERT_TRUE(conn.execute("DELETE FROM plugins WHERE slug='skyrim'"));
  // Relies on the manager's connection having foreign keys switched on, since SQLite ignores ON
  // DELETE CASCADE otherwise.
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM mcp_servers WHERE id='skyrim_tools'"), "0");
  // Editing the message before the checkpoint still drops the summary.
  ASSERT_TRUE(conn.execute("UPDATE messages SET content='x' WHERE id='n1'"));
  EXPECT_EQ(text_of(conn, "SELECT task_summary, context_summary_through_message_id FROM conversations WHERE id='k1'"),
            "NULL|NULL");
}

TEST_F(Migration, FromVersion20FillsWorkspacesButDoesNotCategoriseAgain) {
  auto db = open_fixture("manager_v20.sql");
  auto guard = db.lock();
  // w2 keeps its NULL category, which shows that the category step is not repeated from this
  // version on, while the workspace column is still filled.
  EXPECT_EQ(rows_of(guard.conn(),
                    "SELECT id, category, game_id, workspace_game_ids_json FROM conversations"
                    " ORDER BY id"),
            (std::vector<std::string>{"w1|install|g1|[\"g1\"]", "w2|NULL|NULL|[]", "w3|NULL|NULL|NULL"}));
  EXPECT_TRUE(column_exists(guard.conn(), "messages", "origin_json").value());
}

TEST_F(Migration, FromVersion23OnlyRecordsTheNewVersion) {
  auto db = open_fixture("manager_v23.sql");
  auto guard = db.lock();
  // The number is written out, so this test has to be revisited when the schema version is raised.
  EXPECT_EQ(test::user_version(guard.conn()), 24);
  // The workspace back-fill belongs to an earlier step and does not run again.
  EXPECT_EQ(rows_of(guard.conn(), "SELECT id, game_id, workspace_game_ids_json FROM conversations ORDER BY id"),
            (std::vector<std::string>{"w1|g1|[\"g1\"]", "w2|deleted-game|NULL"}));
  EXPECT_EQ(text_of(guard.conn(), "SELECT origin_json FROM messages WHERE id='x1'"), R"({"kind":"composer"})");
}

TEST_F(Migration, ADatabaseAboveTheCurrentVersionRunsNoVersionedStep) {
  {
    // Builds the file with the current schema first, so the changes below are the only differences
    // from a normal database.
    auto db = open_manager_db(db_path()).value();
    auto guard = db.lock();
    ASSERT_TRUE(guard->execute(
        "INSERT INTO mcp_servers(id, name, transport, command, args_json, builtin, created_at)"
        " VALUES ('playwright', 'Playwright MCP', 'stdio', 'npx.cmd',"
        " '[\"--yes\",\"@playwright/mcp@0.0.85\",\"--headless\",\"--isolated\",\"--no-webmcp\"]', 1, 'now')"));
    // 25 is one above the current version and has to stay above it, or the second open would run
    // versioned steps and the test would prove nothing. The dropped table shows whether later
    // tables are created regardless of the version.
    ASSERT_TRUE(guard->execute_batch("DROP TABLE game_identity_searches; PRAGMA user_version = 25;"));
  }
  auto db = open_manager_db(db_path());
  ASSERT_TRUE(db) << db.error().display();
  auto guard = db->lock();
  EXPECT_EQ(test::user_version(guard.conn()), 25);
  // The pinned 0.0.85 is the probe: upgraded presets end up with @latest, so a step that ran would
  // be visible here.
  EXPECT_EQ(text_of(guard.conn(), "SELECT args_json FROM mcp_servers WHERE id='playwright'"),
            R"(["--yes","@playwright/mcp@0.0.85","--headless","--isolated","--no-webmcp"])");
  // The tables that came after the versioned steps are still created.
  EXPECT_TRUE(column_exists(guard.conn(), "game_identity_searches", "id").value());
}

TEST_F(Migration, AFailedStepLeavesTheDatabaseAsItWasAndFailsTheOpen) {
  std::filesystem::create_directories(db_path().parent_path());
  test::write_fixture_db(db_path(), "manager_v13.sql");
  std::set<std::string> objects_before;
  std::map<std::string, std::vector<std::string>> columns_before;
  TableRows rows_before;
  {
    // Something the category back-fill cannot get past, after the steps before it have run.
    auto conn = Connection::open(db_path()).value();
    ASSERT_TRUE(
        conn.execute_batch("CREATE TRIGGER refuse_category BEFORE UPDATE ON conversations"
                           " BEGIN SELECT RAISE(ABORT, 'conversations are read-only'); END;"));
    // Taken after the trigger is created, so the trigger itself is among the objects that must
    // survive.
    objects_before = test::schema_objects(conn);
    columns_before = test::table_columns(conn);
    rows_before = test::table_rows(conn);
  }

  auto db = open_manager_db(db_path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), ErrorKind::Db);
  // The trigger's own message must reach the caller, which proves that the open failed at the
  // intended statement and not somewhere else.
  EXPECT_NE(db.error().text().find("conversations are read-only"), std::string::npos) << db.error().display();
  EXPECT_EQ(app_error_to_native_message(db.error()).key, "error.db");

  // A plain connection, because opening through open_manager_db would try the migration again
  // before anything could be checked.
  auto conn = Connection::open(db_path()).value();
  EXPECT_EQ(test::user_version(conn), 13);
  // The base schema may have created tables this release did not have; everything the database
  // held before is untouched: no column added by a versioned step, no row changed.
  auto objects_after = test::schema_objects(conn);
  // Checked in one direction only, since additional tables are allowed.
  for (const auto& object : objects_before) EXPECT_TRUE(objects_after.contains(object)) << object;
  auto columns_after = test::table_columns(conn);
  auto rows_after = test::table_rows(conn);
  for (const auto& [table, columns] : columns_before) {
    EXPECT_EQ(columns_after[table], columns) << table;
    EXPECT_EQ(rows_after[table], rows_before[table]) << table;
  }
  // A successful upgrade of this fixture also marks d1 and d2. Finding d6 alone shows that no part
  // of that back-fill was kept.
  EXPECT_EQ(rows_of(conn, "SELECT draft_id FROM agent_plugin_drafts"), std::vector<std::string>{"d6"});
}

}  // namespace
}  // namespace vlm::schema
