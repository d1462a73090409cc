/*
 * Covers the built-in MCP server presets, how servers are read from the manager database, and the
 * update of the stored Playwright row when its output folder changes. That update applies only
 * while the row still equals the default preset, so several tests compare a default row with one
 * changed in a single respect. Database tests open a real schema in a temporary folder and take
 * the database guard before using its connection. The remaining tests work on plain values and
 * need no database.
 */
#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/mcp_presets/definitions.hpp"
#include "storage/mcp_presets/stored_server.hpp"
#include "storage/mcp_presets/upgrades.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "storage/schema/open.hpp"

namespace vlm::mcp_presets {
namespace {

using vlm::testing::TempDir;

TEST(BuiltinDefinitions, AreTheEightPresetsInOrder) {
  const auto defs = builtin_mcp_server_definitions("/data/downloads/Playwright");
  std::vector<std::string> ids;
  for (const auto& def : defs) ids.push_back(def.id);
  // The order matters to the checks below, which pick presets by position.
  EXPECT_EQ(ids, (std::vector<std::string>{"marrowick_http", "marrowick_oruvo", "playwright", "markitdown", "modio",
                                           "curseforge", "gamebanana", "nexusmods"}));
  EXPECT_EQ(defs[0].transport, records::McpTransport::StreamableHttp);
  EXPECT_EQ(defs[0].url, std::string(kMarrowickMcpUrl));
  EXPECT_TRUE(defs[0].url->ends_with("/api/v1/mcp"));
  EXPECT_EQ(defs[1].bearer_secret_ref, "mcp.marrowick_oruvo.api_key");
  EXPECT_TRUE(defs[1].credential_url->ends_with("/Workshop/Api"));
  EXPECT_EQ(defs[2].command, "vlm-playwright");
  EXPECT_EQ(defs[2].args.back(), "/data/downloads/Playwright");
  EXPECT_EQ(defs[4].env_secret_refs, (std::map<std::string, std::string>{{"MODIO_API_BASE_URL", "mcp.modio.api_base_url"},
                                                                         {"MODIO_API_KEY", "mcp.modio.api_key"}}));
  for (const auto& def : defs) {
    EXPECT_FALSE(def.description.empty()) << def.id;
    // The two sides must agree: a stdio preset has a command to start, and a preset with any other
    // transport has none.
    EXPECT_EQ(def.transport == records::McpTransport::Stdio, def.command.has_value()) << def.id;
  }
}

TEST(WriteJsonStringArray, WritesCompactJsonWithTheStandardEscapes) {
  EXPECT_EQ(write_json_string_array({}).value(), "[]");
  // Quotes, backslashes and newlines are escaped, while the slash and the non-ASCII characters are
  // written as they are.
  EXPECT_EQ(write_json_string_array({"--yes", "a\"b", "c\\d", "e\nf", "文件/夹"}).value(),
            R"(["--yes","a\"b","c\\d","e\nf","文件/夹"])");
  // These bytes are not valid UTF-8, so the writer returns a JSON error instead of replacing them.
  auto invalid = write_json_string_array({std::string("\xff\xfe")});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::Json);
}

// Opens a fresh manager database for each test, with its tables in place, so rows can be inserted
// directly with SQL.
class StoredServers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = schema::open_manager_db(tmp_ / "data" / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    // The database is held in an optional because it can be opened only here, after the fixture
    // has been constructed; the result is moved in.
    db_.emplace(std::move(*db));
  }

  // Inserts the Playwright row with chosen arguments and a non-null startup digest, so a test can
  // tell a cleared digest from an untouched one. The helper takes its own guard, and the tests
  // call it before taking theirs.
  void insert_playwright(std::string_view args_json) {
    auto guard = db_->lock();
    ASSERT_TRUE(guard->execute(
        "INSERT INTO mcp_servers(id, name, transport, command, args_json, builtin, startup_digest, created_at)"
        " VALUES ('playwright', 'Playwright MCP', 'stdio', 'vlm-playwright', ?1, 1, X'AA', 't')",
        {args_json}));
  }

  std::string stored(std::string_view column) {
    auto guard = db_->lock();
    return guard
        ->query_scalar<std::string>("SELECT quote(" + std::string(column) + ") FROM mcp_servers WHERE id='playwright'")
        .value();
  }

  TempDir tmp_;
  std::optional<db::ManagerDb> db_;
};

// The text must match the compact JSON of the default arguments exactly; the constant after it
// differs only in the output folder.
constexpr std::string_view kDefaultForOld =
    R"(["--browser=chromium","--headless","--sandbox","--isolated","--no-webmcp","--file-paths=absolute","--output-dir","/old/downloads/Playwright"])";
constexpr std::string_view kDefaultForNew =
    R"(["--browser=chromium","--headless","--sandbox","--isolated","--no-webmcp","--file-paths=absolute","--output-dir","/new/downloads/Playwright"])";

TEST_F(StoredServers, TheDefaultPlaywrightRowFollowsItsOutputFolder) {
  insert_playwright(kDefaultForOld);
  auto guard = db_->lock();
  ASSERT_TRUE(playwright_args_with_output_dir(guard.conn(), "/old/downloads/Playwright", "/new/downloads/Playwright"));
  EXPECT_EQ(guard->query_scalar<std::string>("SELECT args_json FROM mcp_servers").value(), kDefaultForNew);
  // The digest was set on insert, so NULL shows that the update cleared it together with changing
  // the arguments.
  EXPECT_EQ(guard->query_scalar<bool>("SELECT startup_digest IS NULL FROM mcp_servers").value(), true);
}

TEST_F(StoredServers, AChangedPlaywrightRowIsLeftAlone) {
  // These arguments are not the default list for the old folder, so the row counts as changed by
  // the user. The call still succeeds, but both arguments and digest stay.
  insert_playwright(R"(["--browser=firefox"])");
  auto guard = db_->lock();
  ASSERT_TRUE(playwright_args_with_output_dir(guard.conn(), "/old/downloads/Playwright", "/new/downloads/Playwright"));
  EXPECT_EQ(guard->query_scalar<std::string>("SELECT args_json FROM mcp_servers").value(), R"(["--browser=firefox"])");
  EXPECT_EQ(guard->query_scalar<bool>("SELECT startup_digest IS NULL FROM mcp_servers").value(), false);
}

TEST_F(StoredServers, TheSameFolderOrNoRowChangesNothing) {
  {
    auto guard = db_->lock();
    // With no Playwright row there is nothing to update, and that is a success, not a not-found
    // error.
    EXPECT_TRUE(playwright_args_with_output_dir(guard.conn(), "/old/downloads/Playwright", "/new/downloads/Playwright"));
  }
  insert_playwright(kDefaultForOld);
  auto guard = db_->lock();
  // Old and new folder are equal, so the row is not written at all; a rewrite with the same
  // arguments would have cleared the digest.
  ASSERT_TRUE(playwright_args_with_output_dir(guard.conn(), "/old/downloads/Playwright", "/old/downloads/Playwright"));
  EXPECT_EQ(guard->query_scalar<bool>("SELECT startup_digest IS NULL FROM mcp_servers").value(), false);
}

TEST_F(StoredServers, ReadingAMissingOrMalformedRowFails) {
  auto guard = db_->lock();
  auto missing = mcp_servers::select_mcp_servers(guard.conn(), "playwright");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::not_found("MCP server"));

  // Each row is broken in one way: an unknown transport, a number where the arguments must be
  // strings, and an array where the environment must be an object. The table accepts all three, so
  // the reader has to reject them.
  ASSERT_TRUE(guard->execute_batch(
      "INSERT INTO mcp_servers(id, name, transport, created_at) VALUES ('ws', 'x', 'websocket', 't');"
      "INSERT INTO mcp_servers(id, name, transport, args_json, created_at) VALUES ('args', 'x', 'stdio', '[1]', 't');"
      "INSERT INTO mcp_servers(id, name, transport, env_json, created_at) VALUES ('env', 'x', 'stdio', '[]', 't');"));
  for (const auto* id : {"ws", "args", "env"}) {
    auto read = mcp_servers::select_mcp_servers(guard.conn(), id);
    ASSERT_FALSE(read) << id;
    // Malformed stored data is reported as a database error, even where the fault lies in the JSON
    // text.
    EXPECT_EQ(read.error().kind(), ErrorKind::Db) << id;
  }
}

TEST_F(StoredServers, APluginRowReadsAsDisabledWhileItsPluginIsOff) {
  auto guard = db_->lock();
  // The server's own enabled flag is 1 while its plugin's is 0, so a false result can come only
  // from the plugin.
  ASSERT_TRUE(guard->execute_batch(
      "INSERT INTO plugins(slug, name, game_name, version, source, enabled, install_path, adapter_json, created_at,"
      " updated_at) VALUES ('p', 'p', 'g', '1', 'external', 0, '/p', '{}', 't', 't');"
      "INSERT INTO mcp_servers(id, name, transport, enabled, plugin_slug, created_at) VALUES ('s', 'x', 'stdio', 1, 'p', 't');"));
  auto server = mcp_servers::select_mcp_servers(guard.conn(), "s");
  ASSERT_TRUE(server) << server.error().display();
  EXPECT_FALSE(server->enabled);
  // Only the plugin row changes, and the server then reads as enabled, so the combined state is
  // worked out on reading and not stored.
  ASSERT_TRUE(guard->execute("UPDATE plugins SET enabled=1"));
  EXPECT_TRUE(mcp_servers::select_mcp_servers(guard.conn(), "s")->enabled);
}

TEST_F(StoredServers, TheDataRootIsTheFolderOfTheDatabaseFile) {
  auto guard = db_->lock();
  auto root = data_root_of_database(guard.conn());
  ASSERT_TRUE(root) << root.error().display();
  // Both sides are made canonical, because the path reported for the open database may be spelled
  // differently from the one built here.
  EXPECT_EQ(std::filesystem::canonical(*root), std::filesystem::canonical(tmp_ / "data"));

  // An in-memory database has no file, so no folder can be derived and the call must fail.
  auto memory = db::Connection::open(":memory:").value();
  auto none = data_root_of_database(memory);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::invalid("无法确定当前存储目录"));
}

// The default Playwright row, and every way a row can differ from it.
records::ServerConfig default_playwright() {
  records::ServerConfig server;
  server.id = "playwright";
  server.name = "Playwright MCP";
  server.transport = records::McpTransport::Stdio;
  server.command = "vlm-playwright";
  // These must equal the default list for /data/downloads/Playwright, the folder the tests pass to
  // the check.
  server.args = {"--browser=chromium", "--headless",
                 "--sandbox",          "--isolated",
                 "--no-webmcp",        "--file-paths=absolute",
                 "--output-dir",       "/data/downloads/Playwright"};
  server.builtin = true;
  return server;
}

// One named change to a default row. A plain function pointer is enough because the lambdas below
// capture nothing.
struct Difference {
  std::string name;
  void (*apply)(records::ServerConfig&);
};
// GoogleTest finds this by argument lookup and prints the name; otherwise it would show the raw
// bytes of the struct.
void PrintTo(const Difference& d, std::ostream* os) { *os << d.name; }

class NotTheDefaultPlaywrightPreset : public ::testing::TestWithParam<Difference> {};

TEST_P(NotTheDefaultPlaywrightPreset, WhenTheRowDiffers) {
  auto server = default_playwright();
  // The unchanged row is checked first, so the failure after the change can be put down to that
  // change alone.
  ASSERT_TRUE(is_default_playwright_preset(server, "/data/downloads/Playwright"));
  GetParam().apply(server);
  EXPECT_FALSE(is_default_playwright_preset(server, "/data/downloads/Playwright"));
}

// Each entry alters one field of the row or its arguments. The names are used as test name
// suffixes, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, NotTheDefaultPlaywrightPreset,
    ::testing::Values(Difference{"Id", [](records::ServerConfig& s) { s.id = "playwright2"; }},
                      Difference{"UserServer", [](records::ServerConfig& s) { s.builtin = false; }},
                      Difference{"PluginOwned", [](records::ServerConfig& s) { s.plugin_slug = "p"; }},
                      Difference{"Name", [](records::ServerConfig& s) { s.name = "Browser"; }},
                      Difference{"Transport",
                                 [](records::ServerConfig& s) { s.transport = records::McpTransport::StreamableHttp; }},
                      Difference{"Command", [](records::ServerConfig& s) { s.command = "npx.cmd"; }},
                      Difference{"Url", [](records::ServerConfig& s) { s.url = "https://x"; }},
                      Difference{"CredentialUrl", [](records::ServerConfig& s) { s.credential_url = "https://x"; }},
                      Difference{"BearerSecret", [](records::ServerConfig& s) { s.bearer_secret_ref = "k"; }},
                      Difference{"EnvSecret", [](records::ServerConfig& s) { s.env_secret_refs["A"] = "k"; }},
                      Difference{"OtherFolder", [](records::ServerConfig& s) { s.args.back() = "/other"; }},
                      Difference{"ExtraArgument", [](records::ServerConfig& s) { s.args.push_back("--debug"); }}),
    [](const auto& info) { return info.param.name; });

// These two fields take no part in the comparison, so a row that differs only in them still counts
// as the default and keeps following its output folder.
TEST(DefaultPlaywrightPreset, IgnoresEnabledAndDescription) {
  auto server = default_playwright();
  server.enabled = true;
  server.description = "mine";
  EXPECT_TRUE(is_default_playwright_preset(server, "/data/downloads/Playwright"));
}

}  // namespace
}  // namespace vlm::mcp_presets
