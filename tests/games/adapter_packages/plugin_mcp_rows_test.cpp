// The mcp_servers rows an adapter package declares, synchronised into a real manager.db: what is
// inserted, kept, rewritten and deleted, and the ids a package may never take.
#include "games/adapter_packages/plugin_mcp_rows.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "storage/schema/open.hpp"

namespace vlm::adapter_packages {
namespace {

using records::ServerConfig;

// A server as the package "pack" declares it.
ServerConfig declared(std::string id, std::vector<std::string> args = {"--serve"}) {
  // Ids and arguments vary between calls and all else is fixed, so two calls with the same id and
  // arguments declare the same server. The owner is not set here: in the synced rows below,
  // plugin_slug "pack" comes from the slug given to the sync.
  ServerConfig config = records::new_stdio_server_config(std::move(id), "Pack tool", "/usr/bin/pack-tool", std::move(args));
  config.description = "packed";
  return config;
}

// Holds one database lock from SetUp to the end of the test, so conn() may be used only after
// SetUp has filled guard_. The members are destroyed in reverse order: the lock goes first, then
// the database, then the directory with its file. Another declaration order would close the
// database under a held lock or delete the directory under an open file.
class PluginMcpRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = schema::open_manager_db(tmp_.path() / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    guard_.emplace(db_->lock());
    // Both owners get a plugins row before any server names them in plugin_slug. Only "pack" is
    // ever synced; "other" exists to own a server that the sync must leave alone.
    for (const char* slug : {"pack", "other"}) {
      ASSERT_TRUE(conn().execute(
          "INSERT INTO plugins(slug,name,game_name,version,source,enabled,validated,install_path,adapter_json,"
          "created_at,updated_at) VALUES (?1,'p','g','1','external',1,1,'/p','{}','t','t')",
          {std::string(slug)}));
    }
  }

  db::Connection& conn() { return guard_->conn(); }

  // id|enabled|digest|description|args of every row, by id.
  std::vector<std::string> rows() {
    // In SQL, joining NULL to text gives NULL, which would lose the whole row's text, so each
    // column expected to be empty at times is replaced by '-'. hex() turns the digest blob into
    // text, for example X'01' into 01. The builtin filter keeps built-in servers out of the
    // expected lists, and ordering by id makes them independent of the insertion order.
    return conn()
        .query_all(
            "SELECT id||'|'||enabled||'|'||CASE WHEN startup_digest IS NULL THEN '-' ELSE hex(startup_digest) END||'|'||coalesce(description,'-')||'|'||"
            "args_json||'|'||coalesce(plugin_slug,'-') FROM mcp_servers WHERE builtin=0 ORDER BY id",
            {}, [](const db::Row& row) { return row.get<std::string>(0); })
        .value();
  }
  // Writes the switch and a one-byte digest directly, as a mark to look for later: a 01 that is
  // still there shows that the sync did not touch the confirmation. An UPDATE that matches no row
  // also succeeds, so the id must have been synced before.
  void confirm(const std::string& id) {
    ASSERT_TRUE(conn().execute("UPDATE mcp_servers SET enabled=1,startup_digest=X'01' WHERE id=?1", {id}));
  }

  vlm::testing::TempDir tmp_;
  std::optional<db::ManagerDb> db_;
  std::optional<db::ManagerDb::Locked> guard_;
};

TEST_F(PluginMcpRows, NewServersAreStoredSwitchedOffAndOwnedByThePlugin) {
  // Declared with pack_b first, while rows() lists pack_a first; the repeated sync below swaps the
  // order, which must not count as a change.
  auto changed = sync_plugin_mcp_servers(conn(), "pack", {declared("pack_b"), declared("pack_a")});
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(rows(),
            (std::vector<std::string>{R"(pack_a|0|-|packed|["--serve"]|pack)", R"(pack_b|0|-|packed|["--serve"]|pack)"}));
  // The same declarations again change nothing.
  EXPECT_EQ(sync_plugin_mcp_servers(conn(), "pack", {declared("pack_a"), declared("pack_b")}).value(), false);
}

TEST_F(PluginMcpRows, ADescriptionChangeKeepsTheSwitchAndTheConfirmation) {
  ASSERT_TRUE(sync_plugin_mcp_servers(conn(), "pack", {declared("pack_a")}));
  confirm("pack_a");
  ServerConfig described = declared("pack_a");
  // Command and arguments stay as stored, so only the words differ. The sync still answers true,
  // because it rewrote the row.
  described.description = "newer words";
  EXPECT_EQ(sync_plugin_mcp_servers(conn(), "pack", {described}).value(), true);
  EXPECT_EQ(rows(), std::vector<std::string>{R"(pack_a|1|01|newer words|["--serve"]|pack)"});
  // Re-registering the unchanged package (every start does) keeps the user's switch too.
  EXPECT_EQ(sync_plugin_mcp_servers(conn(), "pack", {described}).value(), false);
  EXPECT_EQ(rows(), std::vector<std::string>{R"(pack_a|1|01|newer words|["--serve"]|pack)"});
}

TEST_F(PluginMcpRows, AChangedServerIsSwitchedOffAndAnUndeclaredOneDeleted) {
  ASSERT_TRUE(sync_plugin_mcp_servers(conn(), "pack", {declared("pack_a"), declared("pack_gone")}));
  confirm("pack_a");
  // One call covers both outcomes: the extra argument takes pack_a from enabled 1 and digest 01
  // back to 0 and no digest, and pack_gone disappears because the list no longer has it.
  EXPECT_EQ(sync_plugin_mcp_servers(conn(), "pack", {declared("pack_a", {"--serve", "--fast"})}).value(), true);
  EXPECT_EQ(rows(), std::vector<std::string>{R"(pack_a|0|-|packed|["--serve","--fast"]|pack)"});
  // Declaring nothing deletes the rest, and says so only when there was something.
  EXPECT_EQ(sync_plugin_mcp_servers(conn(), "pack", {}).value(), true);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(sync_plugin_mcp_servers(conn(), "pack", {}).value(), false);
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The text is compared in full, not searched for a part.
struct RefusedDeclaration {
  const char* name;
  std::vector<ServerConfig> servers;
  ErrorKind kind;
  const char* text;
};

// The fixture derives from Test, not TestWithParam, so the parameter has to come in through a
// second base.
class RefusedPluginMcpRows : public PluginMcpRows, public ::testing::WithParamInterface<RefusedDeclaration> {};

TEST_P(RefusedPluginMcpRows, WriteNothing) {
  // A user's server and another plug-in's server already hold their ids.
  ASSERT_TRUE(mcp_servers::insert_mcp_server_row(conn(), declared("mine"), false));
  // The owner must be set by hand here. The row "mine" above keeps none, which is what makes it a
  // user's server and not a plug-in's.
  ServerConfig foreign = declared("other_tool");
  foreign.plugin_slug = "other";
  ASSERT_TRUE(mcp_servers::insert_mcp_server_row(conn(), foreign, false));
  // Taken after the two foreign rows are in and compared again after the refusal. It shows both
  // that those rows are unchanged and that no part of the refused list was stored.
  const auto before = rows();

  auto synced = sync_plugin_mcp_servers(conn(), "pack", GetParam().servers);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().kind(), GetParam().kind);
  EXPECT_EQ(synced.error().text(), GetParam().text);
  EXPECT_EQ(rows(), before);
}

ServerConfig built_in() {
  ServerConfig config = declared("pack_builtin");
  config.builtin = true;
  return config;
}
ServerConfig foreign_owner() {
  ServerConfig config = declared("pack_foreign");
  config.plugin_slug = "other";
  return config;
}
// A single space is not an empty string, so this name gets past a mere check for emptiness.
ServerConfig invalid_name() {
  ServerConfig config = declared("pack_blank");
  config.name = " ";
  return config;
}

// PresetId and InvalidRecord put an acceptable pack_a before the refused entry: a sync that wrote
// rows as it went would leave pack_a behind and fail the comparison of rows. The ids playwright
// and vlm_local are refused although the test stores no row under them, unlike mine and
// other_tool.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPluginMcpRows,
    ::testing::Values(
        RefusedDeclaration{"PresetId",
                           {declared("pack_a"), declared("playwright")},
                           ErrorKind::Conflict,
                           "插件工具 ID 已被占用: playwright"},
        RefusedDeclaration{"LocalServerId", {declared("vlm_local")}, ErrorKind::Conflict, "插件工具 ID 已被占用: vlm_local"},
        RefusedDeclaration{"UsersServer", {declared("mine")}, ErrorKind::Conflict, "插件工具 ID 已被占用: mine"},
        RefusedDeclaration{
            "OtherPluginsServer", {declared("other_tool")}, ErrorKind::Conflict, "插件工具 ID 已被占用: other_tool"},
        RefusedDeclaration{
            "DeclaredTwice", {declared("pack_a"), declared("pack_a")}, ErrorKind::Conflict, "重复的插件工具 ID: pack_a"},
        RefusedDeclaration{"BuiltIn", {built_in()}, ErrorKind::Invalid, "插件 MCP 配置的归属无效"},
        RefusedDeclaration{"ForeignOwner", {foreign_owner()}, ErrorKind::Invalid, "插件 MCP 配置的归属无效"},
        RefusedDeclaration{
            "InvalidRecord", {declared("pack_a"), invalid_name()}, ErrorKind::Invalid, "Invalid MCP display name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginMcpRows, SwitchingOffReportsWhetherAnythingWasOnOrConfirmed) {
  ASSERT_TRUE(sync_plugin_mcp_servers(conn(), "pack", {declared("pack_a"), declared("pack_b")}));
  // Freshly synced servers are off and have no digest, so there is nothing to take back and the
  // answer is false.
  EXPECT_EQ(disable_plugin_mcp_servers(conn(), "pack").value(), false);
  confirm("pack_b");
  // One confirmed server out of two is enough for true. The digest is cleared together with the
  // switch, so pack_b ends up exactly as it was after the first sync.
  EXPECT_EQ(disable_plugin_mcp_servers(conn(), "pack").value(), true);
  EXPECT_EQ(rows(),
            (std::vector<std::string>{R"(pack_a|0|-|packed|["--serve"]|pack)", R"(pack_b|0|-|packed|["--serve"]|pack)"}));
}

}  // namespace
}  // namespace vlm::adapter_packages
