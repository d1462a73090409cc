// Connecting outside MCP servers against the SDK fixture over stdio and streamable HTTP: the start
// checks, registration of the bridged tools, the stored digest, concurrent connects, a server that
// dies on its own, and the approval check of a bridged tool call.
#include "mcp/connections/connect.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../client/interop_peer.hpp"
#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/scoped_log.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/connections/bridged_tool.hpp"
#include "mcp/connections/server_commands.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "storage/schema/open.hpp"

namespace vlm::mcp {
namespace {

using nlohmann::json;
using records::ServerConfig;

class McpConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mcp_memory_limit_for_tests(1ULL << 30);
    auto db = schema::open_manager_db(tmp_.path() / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    std::filesystem::create_directories(tmp_.path() / "app");
    auto store = credentials::credential_store_open(tmp_.path() / "app");
    ASSERT_TRUE(store) << store.error().display();
    auto secrets = std::make_shared<credentials::SecretService>(*db, *store);
    mcp_.emplace(McpConnections{.tools = std::make_shared<agent::ToolRegistry>(),
                                .secrets = secrets,
                                .context = McpSessionContext{*db, secrets.get(), nullptr, {}}});
  }
  void TearDown() override { set_mcp_memory_limit_for_tests(std::nullopt); }

  ServerConfig fixture(std::string id, std::string mode = "plain") {
    ServerConfig config = records::new_stdio_server_config(
        std::move(id), "Fixture", testing::node_program(),
        {testing::fixture_script(), "stdio", "--mode", std::move(mode), "--spawn-log", spawn_log().string()});
    config.enabled = true;
    save(config);
    return config;
  }
  void save(const ServerConfig& config) {
    auto locked = mcp_->db().lock();
    auto saved = mcp_servers::save_mcp_server_record(locked.conn(), config, false);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  std::filesystem::path spawn_log() const { return tmp_.path() / "spawned.txt"; }
  std::vector<pid_t> spawned() const {
    std::vector<pid_t> pids;
    std::ifstream in(spawn_log());
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }
  bool has_digest(std::string_view id) const {
    auto locked = mcp_->db().lock();
    auto digest = mcp_servers::read_startup_digest(locked.conn(), id);
    return digest && digest->has_value();
  }
  std::shared_ptr<const BridgedMcpTool> bridged(const ReadyConnection& ready, std::string_view remote) const {
    auto tool = agent::get_tool(*mcp_->tools, bridged_mcp_tool_name(ready.config.id, remote));
    if (!tool) return nullptr;
    return std::dynamic_pointer_cast<const BridgedMcpTool>(*tool);
  }

  testing::TempDir tmp_;
  std::optional<McpConnections> mcp_;
};

TEST_F(McpConnect, StdioWithoutAcknowledgementIsDeniedBeforeAnythingStarts) {
  const ServerConfig config = fixture("fixture");
  auto ready = connect_mcp_server(*mcp_, config, StartMode::User, false);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(ready.error().text(), kStdioAcknowledgementText);
  EXPECT_TRUE(spawned().empty());
  EXPECT_TRUE(mcp_->table->entries.empty());
  EXPECT_FALSE(has_digest("fixture"));
}

TEST_F(McpConnect, UserConnectRegistersEveryToolAndStoresTheDigest) {
  const ServerConfig config = fixture("markitdown", "markitdown");
  auto ready = connect_mcp_server(*mcp_, config, StartMode::User, true);
  ASSERT_TRUE(ready) << ready.error().display();
  EXPECT_EQ(ready->tool_names, std::vector<std::string>{"mcp__markitdown__convert_to_2f575956bed5ab7da44d816737b9e3c5"});
  EXPECT_TRUE(agent::get_tool(*mcp_->tools, ready->tool_names.front()));
  EXPECT_TRUE(has_digest("markitdown"));
  EXPECT_TRUE(check_startup_authorisation(mcp_->db(), config));

  ASSERT_TRUE(close_mcp_connection(*mcp_, "markitdown"));
  EXPECT_FALSE(agent::get_tool(*mcp_->tools, ready->tool_names.front()));
  EXPECT_TRUE(mcp_->table->entries.empty());
  for (pid_t pid : spawned()) EXPECT_FALSE(testing::process_exists(pid));
}

TEST_F(McpConnect, RestoreNeedsTheStoredDigestOfTheSameRecord) {
  ServerConfig config = fixture("fixture");
  auto refused = connect_mcp_server(*mcp_, config, StartMode::Restore, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kNoStartupAuthorisationText);
  EXPECT_TRUE(spawned().empty());

  ASSERT_TRUE(connect_mcp_server(*mcp_, config, StartMode::User, true));
  ASSERT_TRUE(close_mcp_connection(*mcp_, "fixture"));
  auto restored = connect_mcp_server(*mcp_, config, StartMode::Restore, false);
  ASSERT_TRUE(restored) << restored.error().display();
  ASSERT_TRUE(close_mcp_connection(*mcp_, "fixture"));

  // An edited argument forgets the confirmation.
  config.args.push_back("--extra");
  {
    auto locked = mcp_->db().lock();
    ASSERT_TRUE(mcp_servers::update_mcp_server_row(locked.conn(), config));
  }
  auto edited = connect_mcp_server(*mcp_, config, StartMode::Restore, false);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text(), kNoStartupAuthorisationText);
}

TEST_F(McpConnect, ARecordThatDiffersFromTheStoredOneIsRefused) {
  ServerConfig config = fixture("fixture");
  ServerConfig described = config;
  described.description = "only the description changed";
  auto ok = connect_mcp_server(*mcp_, described, StartMode::User, true);
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_TRUE(close_mcp_connection(*mcp_, "fixture"));

  config.args.push_back("--extra");
  auto changed = connect_mcp_server(*mcp_, config, StartMode::User, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(changed.error().text(), kConfigChangedText);
}

TEST_F(McpConnect, TwoConnectsOfOneIdStartOneChild) {
  const ServerConfig config = fixture("fixture");
  auto first = std::async(std::launch::async, [&] { return connect_mcp_server(*mcp_, config, StartMode::User, true); });
  auto second = std::async(std::launch::async, [&] { return connect_mcp_server(*mcp_, config, StartMode::User, true); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_NE(a.has_value(), b.has_value());
  const auto& refused = a ? b : a;
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(refused.error().text(), kAlreadyConnectingText);
  EXPECT_EQ(spawned().size(), 1U);
  ASSERT_TRUE(close_mcp_connection(*mcp_, "fixture"));
}

TEST_F(McpConnect, AKilledServerKeepsItsToolsUntilAUserConnectReplacesIt) {
  const ServerConfig config = fixture("fixture");
  auto ready = connect_mcp_server(*mcp_, config, StartMode::User, true);
  ASSERT_TRUE(ready) << ready.error().display();
  ASSERT_EQ(spawned().size(), 1U);

  ASSERT_EQ(::kill(spawned().front(), SIGKILL), 0);

  // The entry and its tools stay; a call fails with the session's own text.
  auto echo = bridged(*ready, "echo");
  ASSERT_NE(echo, nullptr);
  agent::ToolContext context;
  auto preview = echo->preview(context, json{{"text", "hi"}});
  ASSERT_TRUE(preview);
  auto call = echo->execute(context, json{{"text", "hi"}}, *preview);
  ASSERT_FALSE(call);
  EXPECT_TRUE(mcp_->table->entries.contains("fixture"));
  EXPECT_TRUE(session_ended(ready->session));

  auto again = connect_mcp_server(*mcp_, config, StartMode::User, true);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(spawned().size(), 2U);
  auto fresh = bridged(*again, "echo");
  ASSERT_NE(fresh, nullptr);
  auto fresh_preview = fresh->preview(context, json{{"text", "hi"}});
  ASSERT_TRUE(fresh_preview);
  auto answer = fresh->execute(context, json{{"text", "hi"}}, *fresh_preview);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->at("content").at(0).at("text"), "hi");
  ASSERT_TRUE(close_mcp_connection(*mcp_, "fixture"));
}

TEST_F(McpConnect, APluginsChangeClosesOnlyThatPluginsConnections) {
  ServerConfig owned = records::new_stdio_server_config(
      "pack_tool", "Pack tool", testing::node_program(),
      {testing::fixture_script(), "stdio", "--mode", "plain", "--spawn-log", spawn_log().string()});
  owned.enabled = true;
  owned.plugin_slug = "pack";
  {
    auto locked = mcp_->db().lock();
    ASSERT_TRUE(locked.conn().execute(
        "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,enabled,validated,created_at,"
        "updated_at) VALUES ('pack','Pack','g','1.0.0','external','/p','{}',1,1,'t','t')"));
    ASSERT_TRUE(mcp_servers::insert_mcp_server_row(locked.conn(), owned, false));
  }
  auto pack = connect_mcp_server(*mcp_, owned, StartMode::User, true);
  ASSERT_TRUE(pack) << pack.error().display();
  auto mine = connect_mcp_server(*mcp_, fixture("fixture"), StartMode::User, true);
  ASSERT_TRUE(mine) << mine.error().display();
  ASSERT_EQ(spawned().size(), 2U);

  close_plugin_mcp_connections(*mcp_, "pack");
  EXPECT_FALSE(mcp_->table->entries.contains("pack_tool"));
  EXPECT_FALSE(agent::get_tool(*mcp_->tools, pack->tool_names.front()));
  EXPECT_FALSE(testing::process_exists(spawned()[0]));
  // Another plug-in's change, or one without servers, leaves the user's server alone.
  close_plugin_mcp_connections(*mcp_, "other");
  EXPECT_TRUE(mcp_->table->entries.contains("fixture"));
  EXPECT_TRUE(agent::get_tool(*mcp_->tools, mine->tool_names.front()));
  EXPECT_TRUE(testing::process_exists(spawned()[1]));
  ASSERT_TRUE(close_mcp_connection(*mcp_, "fixture"));
}

TEST_F(McpConnect, ConversionReusesTheReadyConnectionOfTheSameRecord) {
  const ServerConfig config = fixture("fixture");
  auto none = connect_mcp_server(*mcp_, config, StartMode::Conversion, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(none.error().text(), kNoStartupAuthorisationText);

  auto ready = connect_mcp_server(*mcp_, config, StartMode::User, true);
  ASSERT_TRUE(ready) << ready.error().display();
  auto reused = connect_mcp_server(*mcp_, config, StartMode::Conversion, false);
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_EQ(reused->session.shared, ready->session.shared);
  EXPECT_EQ(spawned().size(), 1U);
  ASSERT_TRUE(close_mcp_connection(*mcp_, "fixture"));
}

TEST_F(McpConnect, RestoreConnectsEveryConfirmedServerAndReportsEach) {
  std::vector<ServerConfig> servers;
  for (int i = 0; i < 6; ++i) {
    servers.push_back(fixture("server" + std::to_string(i)));
    ASSERT_TRUE(connect_mcp_server(*mcp_, servers.back(), StartMode::User, true));
  }
  ServerConfig unconfirmed = fixture("unconfirmed");
  for (const auto& server : servers) ASSERT_TRUE(close_mcp_connection(*mcp_, server.id));
  // An edited record forgets its confirmation and stays disconnected.
  servers[5].args.push_back("--edited");
  {
    auto locked = mcp_->db().lock();
    ASSERT_TRUE(mcp_servers::update_mcp_server_row(locked.conn(), servers[5]));
  }

  std::atomic<int> reports = 0;
  restore_mcp_connections(*mcp_, [&] { ++reports; });
  EXPECT_EQ(reports, 5);
  std::vector<std::string> connected;
  for (const auto& [id, entry] : mcp_->table->entries) {
    EXPECT_TRUE(std::holds_alternative<ReadyConnection>(entry)) << id;
    connected.push_back(id);
  }
  EXPECT_EQ(connected, (std::vector<std::string>{"server0", "server1", "server2", "server3", "server4"}));
  EXPECT_EQ(spawned().size(), 11U);
  for (const auto& id : connected) ASSERT_TRUE(close_mcp_connection(*mcp_, id));
}

TEST_F(McpConnect, RestoreLogsAFailedConnectAndAnUnreadableListUnderTheirOwnTexts) {
  const vlm::testing::ScopedLog log(tmp_.path() / "logs");
  const auto lines_with = [&](std::string_view needle) { return log.lines_with(needle); };

  const ServerConfig crashing = fixture("crashing", "crash-handshake");
  ASSERT_TRUE(store_mcp_startup_digest(mcp_->db(), crashing));
  restore_mcp_connections(*mcp_, {});
  const auto failed = lines_with("could not restore MCP connection");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_NE(failed[0].find(" server_id=crashing error="), std::string::npos) << failed[0];

  {
    auto locked = mcp_->db().lock();
    ASSERT_TRUE(locked.conn().execute("ALTER TABLE mcp_servers RENAME TO mcp_servers_gone", {}));
  }
  restore_mcp_connections(*mcp_, {});
  const auto unreadable = lines_with("could not read MCP startup preferences");
  ASSERT_EQ(unreadable.size(), 1U);
  EXPECT_NE(unreadable[0].find(" error="), std::string::npos) << unreadable[0];
  EXPECT_EQ(lines_with("could not restore MCP connection").size(), 1U);
}

// A restore that ends abnormally is reported like a failed one and gives its slot back; the
// other servers still connect and the start-up pass ends.
TEST_F(McpConnect, ARestoreThatEndsAbnormallyDoesNotStopTheOthers) {
  std::vector<ServerConfig> servers;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(fixture("guarded" + std::to_string(i)));
    ASSERT_TRUE(connect_mcp_server(*mcp_, servers.back(), StartMode::User, true));
    ASSERT_TRUE(close_mcp_connection(*mcp_, servers.back().id));
  }
  const std::size_t before = threads::abnormal_end_count();
  threads::inject_fault_for_tests("mcp restore");
  std::atomic<int> reports = 0;
  restore_mcp_connections(*mcp_, [&] { ++reports; });
  EXPECT_EQ(reports, 3);
  EXPECT_EQ(threads::abnormal_end_count(), before + 1);
  std::vector<std::string> connected;
  for (const auto& [id, entry] : mcp_->table->entries) {
    if (std::holds_alternative<ReadyConnection>(entry)) connected.push_back(id);
  }
  EXPECT_EQ(connected.size(), 2u);
  for (const auto& id : connected) ASSERT_TRUE(close_mcp_connection(*mcp_, id));
}

// One HTTP fixture that holds every handshake until the test lets it go, for watching connects
// while they start.
class HeldConnects : public McpConnect {
 protected:
  ServerConfig held_server(const std::string& id) {
    ServerConfig config = records::new_http_server_config(id, "Held " + id, server_.url());
    config.enabled = true;
    save(config);
    return config;
  }
  // The number of handshakes held when the next one arrived.
  int next_held() {
    const std::string line = server_.next_line();
    EXPECT_TRUE(line.starts_with("HELD ")) << line;
    return line.starts_with("HELD ") ? std::stoi(line.substr(5)) : 0;
  }
  void release_one() { server_.write_line("release"); }
  // Until `count` connects wait for a starting entry.
  void wait_for_waiters(std::size_t count) {
    std::unique_lock lock(mcp_->table->mutex);
    mcp_->table->changed.wait(lock, [&] { return mcp_->table->waiters == count; });
  }

  testing::HttpFixture server_{{"--hold-initialize"}};
};

TEST_F(HeldConnects, RestoreStartsAtMostFourConnectsAtOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    const ServerConfig config = held_server("server" + std::to_string(i));
    ASSERT_TRUE(store_mcp_startup_digest(mcp_->db(), config));
    ids.push_back(config.id);
  }
  std::atomic<int> reports = 0;
  auto restore = std::async(std::launch::async, [&] { restore_mcp_connections(*mcp_, [&] { ++reports; }); });

  // Each handshake is let go only once four are held; a fifth connect would show up as a fifth
  // held handshake.
  int arrived = 0;
  int released = 0;
  int most = 0;
  while (arrived < 6) {
    const int held = next_held();
    ++arrived;
    most = std::max(most, held);
    if (held >= static_cast<int>(kMaxConcurrentRestores) && arrived < 6) {
      release_one();
      ++released;
    }
  }
  for (; released < arrived; ++released) release_one();
  restore.get();

  EXPECT_EQ(most, static_cast<int>(kMaxConcurrentRestores));
  EXPECT_EQ(reports, 6);
  std::vector<std::string> connected;
  for (const auto& [id, entry] : mcp_->table->entries) {
    EXPECT_TRUE(std::holds_alternative<ReadyConnection>(entry)) << id;
    connected.push_back(id);
  }
  EXPECT_EQ(connected, ids);
  for (const auto& id : connected) ASSERT_TRUE(close_mcp_connection(*mcp_, id));
}

// The program's end cuts a restore short in its handshake: the connect failed at nothing, so it
// is not logged, and nothing is registered.
TEST_F(HeldConnects, ARestoreTheProgramsEndCutsShortLogsNothing) {
  const vlm::testing::ScopedLog log(tmp_.path() / "logs");
  const ServerConfig config = held_server("held");
  ASSERT_TRUE(store_mcp_startup_digest(mcp_->db(), config));
  std::atomic<int> reports = 0;
  auto restore = std::async(std::launch::async, [&] { restore_mcp_connections(*mcp_, [&] { ++reports; }); });
  const int held = next_held();
  util::request_program_stop();
  restore.get();
  util::reset_program_stop();
  EXPECT_EQ(held, 1);
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(log.lines_with("could not restore MCP connection").empty());
  EXPECT_TRUE(mcp_->table->entries.empty());
  EXPECT_TRUE(agent::list_agent_tool_schemas(*mcp_->tools).empty());
}

TEST_F(HeldConnects, TheConversionWaitsForAStartingConnectAndTakesItsConnection) {
  const ServerConfig config = held_server("markitdown");
  auto user = std::async(std::launch::async, [&] { return connect_mcp_server(*mcp_, config, StartMode::User, false); });
  EXPECT_EQ(next_held(), 1);  // the user's connect is starting
  auto conversion = std::async(std::launch::async,
                               [&] { return connect_mcp_server(*mcp_, config, StartMode::Conversion, false); });
  wait_for_waiters(1);
  release_one();
  auto ready = user.get();
  ASSERT_TRUE(ready) << ready.error().display();
  auto reused = conversion.get();
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_EQ(reused->session.shared, ready->session.shared);
  ASSERT_TRUE(close_mcp_connection(*mcp_, "markitdown"));
}

TEST_F(HeldConnects, AConversionWaitingForAStartThatIsCancelledIsRefused) {
  const ServerConfig config = held_server("markitdown");
  auto user = std::async(std::launch::async, [&] { return connect_mcp_server(*mcp_, config, StartMode::User, false); });
  EXPECT_EQ(next_held(), 1);
  auto conversion = std::async(std::launch::async,
                               [&] { return connect_mcp_server(*mcp_, config, StartMode::Conversion, false); });
  wait_for_waiters(1);
  // The user disconnects while the server starts: the start is cancelled, the waiter refused.
  ASSERT_TRUE(close_mcp_connection(*mcp_, "markitdown"));
  auto refused = conversion.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(refused.error().text(), kReuseRefusedText);
  release_one();
  auto started = user.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(mcp_->table->entries.empty());
}

TEST_F(HeldConnects, AConversionWhoseCallerGivesUpWhileWaitingIsCancelled) {
  const ServerConfig config = held_server("markitdown");
  auto user = std::async(std::launch::async, [&] { return connect_mcp_server(*mcp_, config, StartMode::User, false); });
  EXPECT_EQ(next_held(), 1);
  std::stop_source caller;
  auto conversion = std::async(std::launch::async, [&] {
    return connect_mcp_server(*mcp_, config, StartMode::Conversion, false, caller.get_token());
  });
  wait_for_waiters(1);
  caller.request_stop();
  auto given_up = conversion.get();
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().kind(), ErrorKind::Cancelled);
  // The user's own start goes on.
  release_one();
  auto ready = user.get();
  ASSERT_TRUE(ready) << ready.error().display();
  ASSERT_TRUE(close_mcp_connection(*mcp_, "markitdown"));
}

TEST_F(HeldConnects, AtTheProgramsEndEveryConnectionClosesAndAStartingOneIsCancelled) {
  auto first = connect_mcp_server(*mcp_, fixture("first"), StartMode::User, true);
  ASSERT_TRUE(first) << first.error().display();
  auto second = connect_mcp_server(*mcp_, fixture("second"), StartMode::User, true);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ(spawned().size(), 2U);
  const ServerConfig starting = held_server("starting");
  auto held = std::async(std::launch::async, [&] { return connect_mcp_server(*mcp_, starting, StartMode::User, false); });
  EXPECT_EQ(next_held(), 1);

  close_all_mcp_connections(*mcp_);
  // Both servers are gone with their tools, and the handshake still held by the server did not
  // keep its connect.
  for (const pid_t pid : spawned()) EXPECT_FALSE(testing::process_exists(pid)) << pid;
  EXPECT_FALSE(agent::get_tool(*mcp_->tools, first->tool_names.front()));
  EXPECT_FALSE(agent::get_tool(*mcp_->tools, second->tool_names.front()));
  auto cancelled = held.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(mcp_->table->entries.empty());

  // Nothing starts any more.
  auto later = connect_mcp_server(*mcp_, fixture("later"), StartMode::User, true);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(spawned().size(), 2U);
  EXPECT_TRUE(mcp_->table->entries.empty());
  release_one();
}

// A connect whose handshake ends just as the program ends: the end has shut the table and taken
// the connect's starting entry, but not cancelled it yet, when the connect comes to register.
TEST_F(McpConnect, AConnectThatRegistersAfterTheProgramsEndTookItsEntryRegistersNothing) {
  const ServerConfig config = fixture("late");
  std::promise<void> handshaken;
  std::promise<void> register_now;
  std::shared_future<void> may_register = register_now.get_future().share();
  std::shared_future<Result<ReadyConnection>> connecting;
  struct Unhook {
    ~Unhook() { set_connect_moment_hook_for_testing({}); }
  } unhook;
  set_connect_moment_hook_for_testing([&](ConnectMoment moment) {
    if (moment == ConnectMoment::Handshaken) {
      handshaken.set_value();
      may_register.wait();
    } else {
      // Between taking the entries and cancelling them: the connect registers now.
      register_now.set_value();
      connecting.wait();
    }
  });
  connecting = std::async(std::launch::async, [&] {
                 return connect_mcp_server(*mcp_, config, StartMode::User, true);
               }).share();
  ASSERT_EQ(handshaken.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the handshake did not end";

  close_all_mcp_connections(*mcp_);

  const auto& refused = connecting.get();
  ASSERT_FALSE(refused) << "a connect registered into the table the program's end had shut";
  EXPECT_EQ(refused.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(mcp_->table->entries.empty());
  {
    std::shared_lock lock(mcp_->tools->mutex);
    EXPECT_TRUE(mcp_->tools->tools.empty()) << mcp_->tools->tools.begin()->first;
  }
  // The connect ended the session it had started.
  ASSERT_EQ(spawned().size(), 1U);
  EXPECT_FALSE(testing::process_exists(spawned().front()));
}

class BridgedToolOverHttp : public McpConnect {};

TEST_F(BridgedToolOverHttp, ExecutionRunsOnlyTheApprovedCall) {
  testing::HttpFixture server({});
  ServerConfig config = records::new_http_server_config("web", "Web", server.url());
  config.enabled = true;
  config.description = "not shown";
  save(config);
  auto ready = connect_mcp_server(*mcp_, config, StartMode::User, false);
  ASSERT_TRUE(ready) << ready.error().display();
  auto echo = bridged(*ready, "echo");
  ASSERT_NE(echo, nullptr);

  agent::ToolContext context;
  auto preview = echo->preview(context, json{{"a", 1}});
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(preview->effect, 3);
  EXPECT_FALSE(preview->plan_id);
  std::vector<std::string> keys;
  for (const auto& [key, value] : preview->payload.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"arguments", "localFileWhitelistEnforced", "server", "tool", "trust", "warning"}));
  EXPECT_EQ(preview->payload.at("trust"), "untrusted_external");
  EXPECT_EQ(preview->payload.at("tool"), "echo");
  EXPECT_FALSE(preview->payload.at("server").contains("description"));
  EXPECT_EQ(preview->payload.at("server").at("url"), server.url());

  auto array = echo->preview(context, json::array({1}));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().text(), kBridgeArgumentsNotObjectText);

  agent::ToolPreview other_tool = *preview;
  other_tool.payload["tool"] = "fail";
  agent::ToolPreview not_a_string = *preview;
  not_a_string.payload["tool"] = json::array({"echo"});
  agent::ToolPreview other_class = *preview;
  other_class.effect = 2;
  agent::ToolPreview with_plan = *preview;
  with_plan.plan_id = "plan";
  const struct {
    const char* name;
    json arguments;
    const agent::ToolPreview& approved;
  } refusals[] = {
      {"integer approved, float executed", json{{"a", 1.0}}, *preview},
      {"other value", json{{"a", 2}}, *preview},
      {"extra member", json{{"a", 1}, {"b", 1}}, *preview},
      {"other tool", json{{"a", 1}}, other_tool},
      {"tool not a string", json{{"a", 1}}, not_a_string},
      {"other effect class", json{{"a", 1}}, other_class},
      {"a plan", json{{"a", 1}}, with_plan},
  };
  for (const auto& refusal : refusals) {
    auto run = echo->execute(context, refusal.arguments, refusal.approved);
    ASSERT_FALSE(run) << refusal.name;
    EXPECT_EQ(run.error().kind(), ErrorKind::Denied) << refusal.name;
    EXPECT_EQ(run.error().text(), kBridgePreviewMismatchText) << refusal.name;
  }
  // None of them reached the server: a refused call would have closed the session, yet the
  // approved one still runs on it.
  EXPECT_FALSE(ready->session.shared->closed());
  auto approved = echo->execute(context, json{{"a", 1}, {"text", "ok"}},
                                *echo->preview(context, json{{"a", 1}, {"text", "ok"}}));
  ASSERT_TRUE(approved) << approved.error().display();
  EXPECT_EQ(approved->at("content").at(0).at("text"), "ok");
  ASSERT_TRUE(close_mcp_connection(*mcp_, "web"));
}

}  // namespace
}  // namespace vlm::mcp
