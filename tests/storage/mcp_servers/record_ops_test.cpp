// The record operations of the MCP server commands on a real manager.db: edits that keep or forget
// the start-up confirmation, the reason an untouched row gives, and the credential status read
// through the real credential store.
#include "storage/mcp_servers/record_ops.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "storage/schema/open.hpp"

namespace vlm::mcp_servers {
namespace {

using records::ServerConfig;

const std::vector<std::uint8_t> kDigest(32, 0xCD);

// Each test starts with one confirmed built-in row, "tool", in a real database, and a credential
// store in a folder of its own. The helpers take the lock per call, because the operations under
// test take the whole database and not a connection.
class McpRecordOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = schema::open_manager_db(tmp_.path() / "data" / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    std::filesystem::create_directories(tmp_.path() / "app");
    auto store = credentials::credential_store_open(tmp_.path() / "app");
    ASSERT_TRUE(store) << store.error().display();
    secrets_.emplace(*db_, *store);
    ServerConfig tool = stored_tool();
    auto guard = db_->lock();
    ASSERT_TRUE(save_mcp_server_record(guard.conn(), tool, true));
    // The digest goes in after the row, since storing it updates an existing row; the 1 is the
    // number of rows changed.
    ASSERT_EQ(store_mcp_startup_digest(guard.conn(), "tool", kDigest).value(), 1);
  }

  // The record as stored (a built-in row) and as the page sends it back.
  static ServerConfig stored_tool() {
    // Both variables point at the same secret, "mcp.tool.a", which the credential status test
    // relies on. The built-in flag is set so that this record equals the stored row; an edit that
    // leaves it alone then differs in nothing but what the test changed.
    ServerConfig config = records::new_stdio_server_config("tool", "Tool", "/usr/bin/tool", {"--serve"});
    config.builtin = true;
    config.env_secret_refs = {{"A_API_KEY", "mcp.tool.a"}, {"B_TOKEN", "mcp.tool.a"}};
    config.description = "first words";
    config.enabled = true;
    return config;
  }
  // Empty when the row has no confirmation. An unknown id would be an error here, and value()
  // would not return.
  std::optional<std::vector<std::uint8_t>> digest() {
    auto guard = db_->lock();
    return read_startup_digest(guard.conn(), "tool").value();
  }
  ServerConfig read(std::string_view id) {
    auto guard = db_->lock();
    return select_mcp_servers(guard.conn(), id).value();
  }
  void execute(const std::string& sql) {
    auto guard = db_->lock();
    ASSERT_TRUE(guard->execute(sql));
  }

  vlm::testing::TempDir tmp_;
  std::optional<db::ManagerDb> db_;
  // Declared after db_, from which it is built, so it is destroyed first.
  std::optional<credentials::SecretService> secrets_;
};

TEST_F(McpRecordOps, ADescriptionOnlyEditKeepsTheConfirmation) {
  // Sending back the stored record unchanged answers false, which means that the confirmation was
  // kept.
  EXPECT_EQ(update_mcp_server_record(*db_, stored_tool()).value(), false);
  ServerConfig described = stored_tool();
  // An absent description is an edit too: it is written as absent and does not leave the old words
  // in place.
  described.description.reset();
  EXPECT_EQ(update_mcp_server_record(*db_, described).value(), false);
  EXPECT_EQ(read("tool").description, std::nullopt);
  EXPECT_EQ(digest(), kDigest);
}

// One edit that must cost the row its confirmation. The name becomes the last part of the test's
// name, so it holds letters only; the edit is a plain function pointer, which a lambda without
// captures converts to.
struct ConnectionEdit {
  const char* name;
  void (*edit)(ServerConfig&);
};

class McpRecordEdits : public McpRecordOps, public ::testing::WithParamInterface<ConnectionEdit> {};

TEST_P(McpRecordEdits, RewriteTheRowAndForgetTheConfirmation) {
  ServerConfig edited = stored_tool();
  GetParam().edit(edited);
  // True tells the caller that the confirmation was dropped. The BuiltInFlag case answers true as
  // well, although the row it leaves behind equals the one before, because the stored flag does
  // not change.
  EXPECT_EQ(update_mcp_server_record(*db_, edited).value(), true);
  ServerConfig expected = edited;
  expected.builtin = true;  // the stored flag stays whatever the edit says
  // The whole record is compared, so a field that the update failed to write shows up whichever
  // edit ran.
  EXPECT_EQ(read("tool"), expected);
  EXPECT_EQ(digest(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, McpRecordEdits,
    ::testing::Values(ConnectionEdit{"Enabled", [](ServerConfig& c) { c.enabled = false; }},
                      ConnectionEdit{"BearerReference",
                                     [](ServerConfig& c) {
                                       // Turns the local tool into a remote one. The command,
                                       // arguments and environment go as the address and bearer
                                       // reference come, so one edit covers fields being emptied
                                       // as well as filled.
                                       c.transport = records::McpTransport::StreamableHttp;
                                       c.command.reset();
                                       c.args.clear();
                                       c.env_secret_refs.clear();
                                       c.url = "https://tools.example/mcp";
                                       c.bearer_secret_ref = "mcp.tool.bearer";
                                     }},
                      ConnectionEdit{"Argument", [](ServerConfig& c) { c.args.push_back("--more"); }},
                      ConnectionEdit{"Binding", [](ServerConfig& c) { c.env_secret_refs["C_API_KEY"] = "mcp.tool.c"; }},
                      ConnectionEdit{"BuiltInFlag", [](ServerConfig& c) { c.builtin = false; }},
                      ConnectionEdit{"CredentialPageOnly",
                                     [](ServerConfig& c) { c.credential_url = "https://keys.example/"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Three refusals with three error kinds: a record that is invalid in itself, an id that has no
// row, and a row that belongs to a plug-in. The checks at the end show that neither the arguments
// nor the confirmation moved.
TEST_F(McpRecordOps, RefusedEditsWriteNothing) {
  ServerConfig invalid = stored_tool();
  // A control character inside an argument makes the record invalid.
  invalid.args.push_back(std::string("bad\x01"));
  auto refused = update_mcp_server_record(*db_, invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);

  ServerConfig unknown = stored_tool();
  unknown.id = "unknown";
  auto missing = update_mcp_server_record(*db_, unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The text names the kind of record that was missing, not the id that was asked for.
  EXPECT_EQ(missing.error().text(), "MCP server");

  execute(
      "INSERT INTO plugins(slug,name,game_name,version,source,enabled,validated,install_path,adapter_json,"
      "created_at,updated_at) VALUES ('p','p','g','1','external',1,1,'/p','{}','t','t')");
  // The owner is written with plain SQL because the record operations refuse to set one.
  execute("UPDATE mcp_servers SET plugin_slug='p' WHERE id='tool'");
  ServerConfig edited = stored_tool();
  edited.args.push_back("--more");
  // The edit carries no plug-in slug of its own. The owner in the stored row is enough for the
  // refusal, since the same added argument is accepted on a row without an owner.
  auto denied = update_mcp_server_record(*db_, edited);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(denied.error().text(), "不能通过手动配置设置插件 MCP 归属");
  EXPECT_EQ(read("tool").args, stored_tool().args);
  // The plug-in was inserted enabled and validated on purpose. For an unusable plug-in the read
  // would give no digest even if the column still held it.
  EXPECT_EQ(digest(), kDigest);
}

TEST_F(McpRecordOps, ClearingTheConfirmationOfAnUnknownIdIsNoError) {
  ASSERT_TRUE(clear_mcp_startup_digest(*db_, "unknown"));
  // The call for the unknown id must not touch the digest of another row.
  EXPECT_EQ(digest(), kDigest);
  ASSERT_TRUE(clear_mcp_startup_digest(*db_, "tool"));
  EXPECT_EQ(digest(), std::nullopt);
}

TEST_F(McpRecordOps, CredentialStatusReportsEachReferenceOnceWithoutItsValue) {
  using Status = std::map<std::string, bool>;
  // Two variables share one reference, so the map has one entry and not two. It is keyed by the
  // reference, not by the variable, and a reference without a stored value is reported as false.
  EXPECT_EQ(read_mcp_credential_status(*db_, *secrets_, "tool").value(), (Status{{"mcp.tool.a", false}}));
  // A value of nothing but blanks counts as no credential, so the status stays false although
  // something was written.
  ASSERT_TRUE(secrets_->set_secret_value("mcp.tool.a", " \t "));
  EXPECT_EQ(read_mcp_credential_status(*db_, *secrets_, "tool").value(), (Status{{"mcp.tool.a", false}}));
  // Blanks around a real value do not matter.
  ASSERT_TRUE(secrets_->set_secret_value("mcp.tool.a", " key "));
  EXPECT_EQ(read_mcp_credential_status(*db_, *secrets_, "tool").value(), (Status{{"mcp.tool.a", true}}));

  // A stored reference that is not an mcp.* key fails the whole status.
  execute(R"(UPDATE mcp_servers SET env_json='{"A_API_KEY":"mcp"}' WHERE id='tool')");
  // The name "mcp" lacks the dot and the rest of the key. The caller gets an error in place of a
  // map that leaves the bad entry out.
  auto malformed = read_mcp_credential_status(*db_, *secrets_, "tool");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(malformed.error().text(), "MCP secrets must reference a key named mcp.*");
}

}  // namespace
}  // namespace vlm::mcp_servers
