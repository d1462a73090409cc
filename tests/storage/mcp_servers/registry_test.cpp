/*
 * Exercises the mcp_servers table through the registry's functions, with plain SQL used to build
 * states that those functions refuse to create. A test opens a real database, takes its lock once
 * with lock(), and passes the locked connection to each call. Two rules run through the tests: a
 * start-up digest is lost when the row's connection data or its enabled flag is written, and a row
 * owned by a plug-in counts only while that plug-in is enabled and validated. Plug-in rows
 * therefore need add_plugin() before add_plugin_row().
 */
#include "storage/mcp_servers/registry.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::mcp_servers {
namespace {

using records::ServerConfig;
using vlm::testing::TempDir;

const std::vector<std::uint8_t> kDigest(32, 0xAB);

class McpServerRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = schema::open_manager_db(tmp_ / "data" / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
  }

  // Valid only after lock(): until then guard_ is empty and must not be dereferenced.
  db::Connection& conn() { return guard_->conn(); }
  // Holds the lock until the fixture is destroyed, so a test calls it once, before its first use
  // of conn().
  void lock() { guard_.emplace(db_->lock()); }

  // Takes the two flags separately, because a plug-in is usable only when both are set and the
  // tests switch them one at a time.
  void add_plugin(std::string_view slug, bool enabled, bool validated) {
    ASSERT_TRUE(conn().execute(
        "INSERT INTO plugins(slug, name, game_name, version, source, enabled, validated, install_path, adapter_json,"
        " created_at, updated_at) VALUES (?1, 'p', 'g', '1', 'external', ?2, ?3, '/p', '{}', 't', 't')",
        {slug, enabled, validated}));
  }

  // A plug-in row goes in through the plain insert, as the plug-in synchronisation writes it.
  void add_plugin_row(std::string_view id, std::string_view slug, bool enabled) {
    ServerConfig config = records::new_stdio_server_config(std::string(id), "Plug-in tool", "/usr/bin/tool", {});
    config.plugin_slug = std::string(slug);
    config.enabled = enabled;
    // The save used for the user's servers refuses a record with an owner, so this goes through
    // the insert, which accepts one.
    ASSERT_TRUE(insert_mcp_server_row(conn(), config, false));
  }

  // Reads the column itself. read_startup_digest() hides the digest of an unusable plug-in's row,
  // so it cannot tell a hidden digest from a missing one.
  std::optional<std::vector<std::uint8_t>> digest_of(std::string_view id) {
    return conn().query_scalar<std::optional<db::Blob>>("SELECT startup_digest FROM mcp_servers WHERE id=?1", {id}).value();
  }

  TempDir tmp_;
  std::optional<db::ManagerDb> db_;
  // Declared last, so it is destroyed first: the lock is released before the database closes, and
  // the database closes before its folder is removed.
  std::optional<db::ManagerDb::Locked> guard_;
};

// Fills the optional fields as well, so that a round trip covers them. The quote in the second
// argument must be escaped in the stored JSON and come back as it was.
ServerConfig user_server(std::string id, std::string name = "Tool") {
  ServerConfig config = records::new_stdio_server_config(std::move(id), std::move(name), "/usr/bin/tool", {"--x", "a\"b"});
  config.env_secret_refs["TOOL_API_KEY"] = "mcp.tool.api_key";
  config.description = "A tool";
  config.credential_url = "https://keys.example.com/";
  config.enabled = true;
  return config;
}

TEST_F(McpServerRegistry, ASavedRecordReadsBackAsItWasWritten) {
  lock();
  ServerConfig config = user_server("tool");
  ASSERT_TRUE(save_mcp_server_record(conn(), config, true));
  auto read = select_mcp_servers(conn(), "tool");
  ASSERT_TRUE(read) << read.error().display();
  // The record passed in was not marked built-in; the flag stored is the one given as the last
  // argument of the save.
  config.builtin = true;
  EXPECT_EQ(*read, config);
}

TEST_F(McpServerRegistry, SaveRefusesPluginOwnersInvalidRecordsAndExistingIds) {
  lock();
  ServerConfig owned = user_server("owned");
  owned.plugin_slug = "p";
  auto denied = save_mcp_server_record(conn(), owned, false);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(denied.error().text(), kPluginOwnershipText);

  // A dot is not allowed in an id.
  auto invalid = save_mcp_server_record(conn(), user_server("bad.id"), false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::Invalid);

  ASSERT_TRUE(save_mcp_server_record(conn(), user_server("tool", "First"), false));
  auto again = save_mcp_server_record(conn(), user_server("tool", "Second"), false);
  ASSERT_FALSE(again);
  // A second save under the same id comes back as a database error, not as a conflict, and does
  // not overwrite the first row.
  EXPECT_EQ(again.error().kind(), ErrorKind::Db);
  EXPECT_EQ(select_mcp_servers(conn(), "tool")->name, "First");
}

TEST_F(McpServerRegistry, EnablingAPluginRowNeedsAUsablePlugin) {
  lock();
  // Validated but switched off, which is enough to make the plug-in unusable.
  add_plugin("p", false, true);
  add_plugin_row("plugin_p_tool", "p", true);
  ASSERT_TRUE(store_mcp_startup_digest(conn(), "plugin_p_tool", kDigest));  // refused: plug-in off
  EXPECT_EQ(digest_of("plugin_p_tool"), std::nullopt);

  // Switching a row off is allowed whatever state its plug-in is in; the plug-in is checked only
  // for switching on.
  EXPECT_TRUE(set_mcp_server_enabled(conn(), "plugin_p_tool", false));
  auto enabled = set_mcp_server_enabled(conn(), "plugin_p_tool", true);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(enabled.error().text(), "所属插件必须已启用且通过验证才能启动工具");

  ASSERT_TRUE(conn().execute("UPDATE plugins SET enabled=1"));
  EXPECT_TRUE(set_mcp_server_enabled(conn(), "plugin_p_tool", true));
  EXPECT_TRUE(select_mcp_servers(conn(), "plugin_p_tool")->enabled);

  auto missing = set_mcp_server_enabled(conn(), "nothing", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "MCP server");
}

TEST_F(McpServerRegistry, EnableOrDisableClearsTheDigestEvenWithoutAChange) {
  lock();
  ASSERT_TRUE(save_mcp_server_record(conn(), user_server("tool"), false));
  // The row is saved enabled, so the first round sets what is already there, the second really
  // changes it, and the third again changes nothing. The digest is stored anew each round because
  // the round before removed it.
  for (const bool enabled : {true, false, false}) {
    ASSERT_EQ(store_mcp_startup_digest(conn(), "tool", kDigest).value(), 1);
    EXPECT_EQ(read_startup_digest(conn(), "tool").value(), kDigest);
    ASSERT_TRUE(set_mcp_server_enabled(conn(), "tool", enabled));
    EXPECT_EQ(digest_of("tool"), std::nullopt) << enabled;
  }
}

TEST_F(McpServerRegistry, DeletingAPluginRowIsDeniedAndKeepsIt) {
  lock();
  add_plugin("p", true, true);
  add_plugin_row("plugin_p_tool", "p", false);
  auto denied = delete_mcp_server_record(conn(), "plugin_p_tool");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(denied.error().text(), "不能手动修改或删除插件工具");
  // The refusal came before the delete, so the row can still be read.
  EXPECT_TRUE(select_mcp_servers(conn(), "plugin_p_tool"));

  auto missing = delete_mcp_server_record(conn(), "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  // A built-in row without an owner may be deleted; ownership by a plug-in is what prevents it.
  ASSERT_TRUE(save_mcp_server_record(conn(), user_server("tool"), true));
  EXPECT_TRUE(delete_mcp_server_record(conn(), "tool"));
  EXPECT_EQ(select_mcp_servers(conn(), "tool").error().kind(), ErrorKind::NotFound);
}

TEST_F(McpServerRegistry, UnusablePluginRowsAreHiddenUndigestedAndDisabled) {
  lock();
  add_plugin("p", true, false);  // enabled but failed validation
  add_plugin_row("plugin_p_tool", "p", true);
  // Written directly, because storing a digest through the registry has no effect while the
  // plug-in is unusable.
  ASSERT_TRUE(conn().execute("UPDATE mcp_servers SET startup_digest=?1", {db::Blob(kDigest)}));
  EXPECT_EQ(read_startup_digest(conn(), "plugin_p_tool").value(), std::nullopt);
  // The column still holds 1. The reader reports the row as disabled because its plug-in did not
  // pass validation.
  EXPECT_FALSE(select_mcp_servers(conn(), "plugin_p_tool")->enabled);
  EXPECT_TRUE(list_mcp_servers(conn())->empty());
  EXPECT_TRUE(list_startup_mcp_servers(conn(), "vlm_local")->empty());
  // The list made for one plug-in still shows the row that the general list leaves out.
  EXPECT_EQ(list_plugin_mcp_servers(conn(), "p")->size(), 1u);

  ASSERT_TRUE(conn().execute("UPDATE plugins SET validated=1"));
  // Nothing was stored again: the digest was hidden, not deleted, and counts once more as soon as
  // the plug-in is usable.
  EXPECT_EQ(read_startup_digest(conn(), "plugin_p_tool").value(), kDigest);
  EXPECT_EQ(list_startup_mcp_servers(conn(), "vlm_local").value(), std::vector<std::string>{"plugin_p_tool"});
  // An unknown id is a database error here, while select_mcp_servers() answers NotFound for it.
  EXPECT_EQ(read_startup_digest(conn(), "nothing").error().kind(), ErrorKind::Db);
}

TEST_F(McpServerRegistry, ListsBuiltinRowsFirstThenByNameThenId) {
  lock();
  // The rows go in out of order so that insertion order cannot pass for the sorted one. The
  // built-in row comes last here and first in the list; z_user leads the others by its name "A",
  // and a_user and b_user share the name "B" and fall back to their ids.
  ASSERT_TRUE(save_mcp_server_record(conn(), user_server("z_user", "A"), false));
  ASSERT_TRUE(save_mcp_server_record(conn(), user_server("b_user", "B"), false));
  ASSERT_TRUE(save_mcp_server_record(conn(), user_server("a_user", "B"), false));
  ASSERT_TRUE(save_mcp_server_record(conn(), user_server("builtin", "A"), true));
  auto listed = list_mcp_servers(conn());
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> ids;
  for (const auto& server : *listed) ids.push_back(server.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"builtin", "z_user", "a_user", "b_user"}));
}

TEST_F(McpServerRegistry, StartupListSkipsTheExcludedIdAndDisabledRows) {
  lock();
  for (const char* id : {"b", "a", "vlm_local", "off"}) {
    ASSERT_TRUE(save_mcp_server_record(conn(), user_server(id), false));
    // Every row gets a digest, so a missing confirmation cannot be why one is left out of the
    // result.
    ASSERT_TRUE(store_mcp_startup_digest(conn(), id, kDigest));
  }
  // Plain SQL keeps the digest in place. set_mcp_server_enabled() would clear it, and the row
  // would then lack two things at once.
  ASSERT_TRUE(conn().execute("UPDATE mcp_servers SET enabled=0 WHERE id='off'"));
  EXPECT_EQ(list_startup_mcp_servers(conn(), "vlm_local").value(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(McpServerRegistry, AMalformedStoredRowFailsEveryRead) {
  lock();
  ASSERT_TRUE(save_mcp_server_record(conn(), user_server("tool"), false));
  // Valid JSON of the wrong shape: an object where the arguments must be an array.
  ASSERT_TRUE(conn().execute("UPDATE mcp_servers SET args_json='{\"a\":\"b\"}'"));
  EXPECT_EQ(select_mcp_servers(conn(), "tool").error().kind(), ErrorKind::Db);
  // One bad row fails the whole list and is not skipped.
  EXPECT_FALSE(list_mcp_servers(conn()));
}

TEST_F(McpServerRegistry, UpdatesKeepPluginRowsAndDescriptionOnlyChangesKeepTheDigest) {
  lock();
  add_plugin("p", true, true);
  add_plugin_row("plugin_p_tool", "p", true);
  ServerConfig config = user_server("tool");
  ASSERT_TRUE(save_mcp_server_record(conn(), config, false));
  ASSERT_TRUE(store_mcp_startup_digest(conn(), "tool", kDigest));

  // The 1 is the number of rows changed, as in the calls below.
  EXPECT_EQ(update_mcp_server_description(conn(), "tool", std::string("new")).value(), 1);
  EXPECT_EQ(digest_of("tool"), kDigest);
  config.name = "Renamed";
  // A new name alone is enough to lose the digest; the description is the exception.
  EXPECT_EQ(update_mcp_server_row(conn(), config).value(), 1);
  EXPECT_EQ(digest_of("tool"), std::nullopt);
  EXPECT_EQ(select_mcp_servers(conn(), "tool")->name, "Renamed");

  ServerConfig plugin = user_server("plugin_p_tool");
  // The row exists, but it belongs to a plug-in, so this update matches nothing and reports 0
  // without an error.
  EXPECT_EQ(update_mcp_server_row(conn(), plugin).value(), 0);
  // Asked on behalf of plug-in "p": the user's row stands in its way, while its own row in the
  // next check does not.
  EXPECT_TRUE(mcp_server_id_taken_by_other(conn(), "tool", std::string("p")).value());
  EXPECT_FALSE(mcp_server_id_taken_by_other(conn(), "plugin_p_tool", std::string("p")).value());
  EXPECT_EQ(disable_plugin_mcp_servers(conn(), "p").value(), 1);
  // The plug-in is usable here, so false comes from the stored flag and not from the rule that
  // hides unusable rows.
  EXPECT_FALSE(select_mcp_servers(conn(), "plugin_p_tool")->enabled);
}

TEST_F(McpServerRegistry, DeletingThePluginRemovesItsServers) {
  lock();
  add_plugin("p", true, true);
  add_plugin_row("plugin_p_tool", "p", true);
  // No call of the registry is involved: the schema removes a plug-in's servers together with the
  // plug-in.
  ASSERT_TRUE(conn().execute("DELETE FROM plugins WHERE slug='p'"));
  EXPECT_EQ(select_mcp_servers(conn(), "plugin_p_tool").error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace vlm::mcp_servers
