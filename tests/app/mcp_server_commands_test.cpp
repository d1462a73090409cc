// The nine commands of the settings page's outside MCP servers over a real start-up, against the
// SDK fixture server of tests/interop (a child process over stdio, or streamable HTTP on
// 127.0.0.1): the presets seeded at every start, connecting only the confirmed record, the stored
// digest and the restore at the next start, the local server's reserved id, and a server that dies
// on its own. Rows are those of the real manager.db.
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../mcp/client/interop_peer.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/tools/registry.hpp"
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/setup.hpp"
#include "command_answers.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/connections/connect.hpp"
#include "mcp/connections/server_commands.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

using nlohmann::json;

constexpr const char* kStdioAcknowledgement =
    "stdio MCP runs with your OS user privileges, outside the file whitelist; explicit acknowledgement is required";

class McpServerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    mcp::set_mcp_memory_limit_for_tests(1ULL << 30);
    start();
  }
  void TearDown() override {
    stop();
    mcp::set_mcp_memory_limit_for_tests(std::nullopt);
  }

  // A real start-up over the test's folder. Its MCP start-up task reports once for the local server
  // and once per restored connection; this waits for `restored` of the latter.
  void start(std::size_t restored = 0) {
    app_ = std::make_unique<testing::TestApp>(dir_.path() / "app");
    runtime_ = std::make_shared<AsyncRuntime>(2);
    app_->state().manage(CommandRuntime{runtime_});
    ASSERT_TRUE(setup_app(*app_));
    ASSERT_EQ(app_->wait_for_events("mcp://restore-progress", restored + 1).size(), restored + 1);
  }
  // The end of a run: live connections closed (their digests stay), the runtime stopped.
  void stop() {
    if (!app_) return;
    for (const auto& id : entry_ids()) EXPECT_TRUE(mcp::close_mcp_connection(connections(), id));
    runtime_->shutdown();
    app_.reset();
  }
  void restart(std::size_t restored = 0) {
    stop();
    start(restored);
  }

  const mcp::McpConnections& connections() { return *app_->try_state<mcp::McpConnections>(); }
  const AppState& state() { return *app_->try_state<AppState>(); }
  std::vector<std::string> entry_ids() {
    std::lock_guard lock(connections().table->mutex);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : connections().table->entries) ids.push_back(id);
    return ids;
  }

  json answer(const std::string& command, const json& args = json::object()) {
    return testing::expect_answer(*app_, command, args);
  }
  // The text of a failed command: the dispatcher's own refusal before the body ran, or the detail
  // (else the message) of the body's error.
  std::string refusal(const std::string& command, const json& args) {
    const testing::Answer answered = testing::dispatch_and_wait(*app_, command, args);
    EXPECT_FALSE(answered.ok) << command << ": " << answered.json;
    const json error = json::parse(answered.json);
    if (error.is_string()) return error.get<std::string>();
    return error["args"].contains("detail") ? error["args"]["detail"].get<std::string>()
                                            : error["message"].get<std::string>();
  }
  static shell::CommandRequest request(const std::string& command, const json& args) {
    shell::CommandRequest r;
    r.command = command;
    r.args_json = args.dump();
    r.window_label = "main";
    return r;
  }
  // The bridged tool registered under `name`.
  std::shared_ptr<const agent::AgentTool> tool(const std::string& name) {
    auto found = agent::get_tool(*app_->try_state<agent::AgentRuntime>()->tool_registry, name);
    return found ? *found : nullptr;
  }
  // The error object of a failed command.
  json error(const std::string& command, const json& args) {
    const testing::Answer answered = testing::dispatch_and_wait(*app_, command, args);
    EXPECT_FALSE(answered.ok) << command << ": " << answered.json;
    return json::parse(answered.json);
  }

  // The fixture as a stdio record, the way the page sends a server the user added.
  json stdio_fixture(const std::string& id, const std::string& mode = "plain") {
    return json{{"id", id},
                {"name", "Fixture " + id},
                {"transport", "stdio"},
                {"command", vlm::testing::node_program()},
                {"args",
                 {vlm::testing::fixture_script(), "stdio", "--mode", mode, "--spawn-log", spawn_log().string(), "--call-log",
                  call_log().string()}},
                {"url", nullptr},
                {"env_secret_refs", json::object()},
                {"bearer_secret_ref", nullptr},
                {"enabled", true},
                {"builtin", false}};
  }
  json http_record(const std::string& id, const std::string& url) {
    return json{{"id", id},           {"name", "Web " + id}, {"transport", "streamable_http"},
                {"command", nullptr}, {"url", url},          {"bearer_secret_ref", nullptr},
                {"enabled", true}};
  }
  // Stores a record as a new user server and returns it.
  json create(const json& config) {
    EXPECT_EQ(answer("mcp_create", {{"config", config}}), json(nullptr));
    return config;
  }
  json connect(const json& config) {
    return answer("mcp_connect", {{"expectedConfig", config}, {"acceptsUnsandboxedStdio", true}});
  }
  // The stored record of `id` as mcp_list answers it.
  json listed(const std::string& id) {
    for (const json& server : answer("mcp_list")) {
      if (server["id"] == id) return server;
    }
    return json();
  }

  std::filesystem::path spawn_log() const { return dir_.path() / "spawned.txt"; }
  std::filesystem::path call_log() const { return dir_.path() / "calls.txt"; }
  std::vector<pid_t> spawned() const { return read_lines<pid_t>(spawn_log()); }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(call_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  template <typename T>
  static std::vector<T> read_lines(const std::filesystem::path& file) {
    std::vector<T> values;
    std::ifstream in(file);
    for (T value; in >> value;) values.push_back(value);
    return values;
  }

  vlm::testing::TempDir dir_;
  std::unique_ptr<testing::TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
};

TEST_F(McpServerCommands, AFreshDatabaseListsTheEightPresetsSwitchedOff) {
  std::vector<std::string> ids;
  for (const json& server : answer("mcp_list")) {
    ids.push_back(server["id"]);
    EXPECT_EQ(server["builtin"], true) << server.dump();
    EXPECT_EQ(server["enabled"], false) << server.dump();
  }
  // Built-in first, then by name in byte order (upper case before lower case), then by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"curseforge", "gamebanana", "markitdown", "marrowick_http", "nexusmods",
                                           "marrowick_oruvo", "playwright", "modio"}));
  const json markitdown = listed("markitdown");
  EXPECT_EQ(markitdown["command"], "uvx");
  EXPECT_EQ(markitdown["url"], nullptr);
  EXPECT_EQ(markitdown["bearer_secret_ref"], nullptr);
  EXPECT_FALSE(markitdown.contains("credential_url"));
  EXPECT_FALSE(markitdown.contains("plugin_slug"));
  EXPECT_EQ(answer("mcp_connections"), json::array());
  EXPECT_EQ(answer("mcp_startup_requests"), json::array());
}

TEST_F(McpServerCommands, SeedingAtEveryStartKeepsWhatTheUserChanged) {
  json modio = listed("modio");
  modio["enabled"] = true;
  EXPECT_EQ(answer("mcp_update", {{"config", modio}}), json(nullptr));
  // The user replaces the Playwright preset by a server of their own under the same id, and
  // removes GameBanana.
  EXPECT_EQ(answer("mcp_remove", {{"id", "playwright"}}), json(nullptr));
  const json own = create(stdio_fixture("playwright"));
  EXPECT_EQ(answer("mcp_remove", {{"id", "gamebanana"}}), json(nullptr));
  EXPECT_TRUE(listed("gamebanana").is_null());

  restart();
  EXPECT_EQ(listed("modio")["enabled"], true);
  const json playwright = listed("playwright");
  EXPECT_EQ(playwright["builtin"], false);
  EXPECT_EQ(playwright["command"], own["command"]);
  EXPECT_EQ(playwright["args"], own["args"]);
  // A missing preset comes back, switched off.
  const json gamebanana = listed("gamebanana");
  ASSERT_TRUE(gamebanana.is_object());
  EXPECT_EQ(gamebanana["builtin"], true);
  EXPECT_EQ(gamebanana["enabled"], false);
  EXPECT_EQ(answer("mcp_list").size(), 8u);
}

TEST_F(McpServerCommands, StdioWithoutTheAcknowledgementIsDeniedAndNothingStarts) {
  const json config = create(stdio_fixture("fixture"));
  const json refused = error("mcp_connect", {{"expectedConfig", config}, {"acceptsUnsandboxedStdio", false}});
  EXPECT_EQ(refused["key"], "error.denied");
  EXPECT_EQ(refused["args"]["detail"], kStdioAcknowledgement);
  EXPECT_TRUE(spawned().empty());
  EXPECT_EQ(answer("mcp_connections"), json::array());
  EXPECT_EQ(answer("mcp_startup_requests"), json::array());
  // The acknowledgement is a required argument, for HTTP servers too.
  EXPECT_NE(refusal("mcp_connect", {{"expectedConfig", http_record("web", "http://127.0.0.1:9/mcp")}})
                .find("acceptsUnsandboxedStdio"),
            std::string::npos);
}

TEST_F(McpServerCommands, AConnectRegistersTheToolsAndConfirmsTheStartUp) {
  // The user points the MarkItDown preset at the fixture's converter.
  json markitdown = stdio_fixture("markitdown", "markitdown");
  markitdown["name"] = "MarkItDown MCP";
  markitdown["builtin"] = true;
  EXPECT_EQ(answer("mcp_update", {{"config", markitdown}}), json(nullptr));
  const json summary = connect(markitdown);
  EXPECT_EQ(summary,
            (json{{"serverId", "markitdown"}, {"tools", {"mcp__markitdown__convert_to_2f575956bed5ab7da44d816737b9e3c5"}}}));
  EXPECT_EQ(answer("mcp_connections"), json::array({summary}));
  EXPECT_EQ(answer("mcp_startup_requests"), json::array({"markitdown"}));
  EXPECT_NE(tool(summary["tools"][0].get<std::string>()), nullptr);
  // The preset stays built-in after the user's edit.
  EXPECT_EQ(listed("markitdown")["builtin"], true);
}

TEST_F(McpServerCommands, TwoConnectsOfOneServerAtOnceStartOneChild) {
  const json config = create(stdio_fixture("fixture"));
  const json args = {{"expectedConfig", config}, {"acceptsUnsandboxedStdio", true}};
  testing::Answers first;
  testing::Answers second;
  ASSERT_TRUE(dispatch_command(*app_, request("mcp_connect", args), first.sink()));
  ASSERT_TRUE(dispatch_command(*app_, request("mcp_connect", args), second.sink()));
  const testing::Answer a = first.wait_first();
  const testing::Answer b = second.wait_first();
  ASSERT_NE(a.ok, b.ok) << a.json << " / " << b.json;
  const json refused = json::parse(a.ok ? b.json : a.json);
  EXPECT_EQ(refused["key"], "error.conflict");
  EXPECT_EQ(refused["args"]["detail"], "MCP 正在启动或已连接");
  EXPECT_EQ(spawned().size(), 1u);
  EXPECT_EQ(answer("mcp_connections").size(), 1u);
}

struct LocalServerRefusal {
  const char* command;
  json args;
};

class LocalServerIdRefusals : public McpServerCommands, public ::testing::WithParamInterface<LocalServerRefusal> {};

TEST_P(LocalServerIdRefusals, PointToTheLocalServersOwnControls) {
  EXPECT_EQ(refusal(GetParam().command, GetParam().args), "请使用本地工具的启动和停止控件");
  EXPECT_TRUE(listed("vlm_local").is_null());
}

json local_record() {
  return json{{"id", "vlm_local"},
              {"name", "Local"},
              {"transport", "streamable_http"},
              {"command", nullptr},
              {"url", "http://127.0.0.1:9/mcp"},
              {"bearer_secret_ref", nullptr},
              {"enabled", true}};
}

INSTANTIATE_TEST_SUITE_P(Commands, LocalServerIdRefusals,
                         ::testing::Values(LocalServerRefusal{"mcp_update", {{"config", local_record()}}},
                                           LocalServerRefusal{"mcp_remove", {{"id", "vlm_local"}}},
                                           LocalServerRefusal{
                                               "mcp_connect",
                                               {{"expectedConfig", local_record()}, {"acceptsUnsandboxedStdio", true}}},
                                           LocalServerRefusal{"mcp_create", {{"config", local_record()}}},
                                           LocalServerRefusal{"mcp_disconnect", {{"id", "vlm_local"}}},
                                           LocalServerRefusal{"mcp_credential_status", {{"id", "vlm_local"}}}),
                         [](const auto& info) { return std::string(info.param.command); });

TEST_F(McpServerCommands, AConfirmedServerIsConnectedAgainAtTheNextStartUntilItsArgumentsChange) {
  const json config = create(stdio_fixture("fixture"));
  const json summary = connect(config);

  restart(1);
  EXPECT_EQ(answer("mcp_connections"), json::array({summary}));
  EXPECT_EQ(spawned().size(), 2u);

  // Editing only the description keeps the connection and the automatic start.
  json described = config;
  described["description"] = "my fixture";
  EXPECT_EQ(answer("mcp_update", {{"config", described}}), json(nullptr));
  EXPECT_EQ(answer("mcp_connections"), json::array({summary}));
  EXPECT_EQ(answer("mcp_startup_requests"), json::array({"fixture"}));

  // An edited argument closes the connection and forgets the confirmation.
  json edited = described;
  edited["args"].push_back("--edited");
  EXPECT_EQ(answer("mcp_update", {{"config", edited}}), json(nullptr));
  EXPECT_EQ(answer("mcp_connections"), json::array());
  EXPECT_EQ(answer("mcp_startup_requests"), json::array());
  for (pid_t pid : spawned()) EXPECT_FALSE(vlm::testing::process_exists(pid));

  restart();
  EXPECT_EQ(answer("mcp_connections"), json::array());
  EXPECT_EQ(spawned().size(), 2u);
  // The old confirmation no longer matches: the user confirms the edited record.
  const json stale = error("mcp_connect", {{"expectedConfig", config}, {"acceptsUnsandboxedStdio", true}});
  EXPECT_EQ(stale["args"]["detail"], "配置已变化，请重新确认完整连接配置");
  EXPECT_EQ(connect(edited)["serverId"], "fixture");
}

TEST_F(McpServerCommands, DisconnectClosesTheConnectionAndCancelsTheAutomaticStart) {
  const json config = create(stdio_fixture("fixture"));
  connect(config);
  EXPECT_EQ(answer("mcp_disconnect", {{"id", "fixture"}}), json(nullptr));
  EXPECT_EQ(answer("mcp_connections"), json::array());
  EXPECT_EQ(answer("mcp_startup_requests"), json::array());
  EXPECT_EQ(listed("fixture")["enabled"], true);
  for (pid_t pid : spawned()) EXPECT_FALSE(vlm::testing::process_exists(pid));
  // An id without a row or a connection is no error.
  EXPECT_EQ(answer("mcp_disconnect", {{"id", "nothing"}}), json(nullptr));
}

TEST_F(McpServerCommands, RemovingAServerClosesItsConnectionAndDeletesTheRow) {
  const json config = create(stdio_fixture("fixture"));
  const std::string name = connect(config)["tools"][0];
  EXPECT_EQ(answer("mcp_remove", {{"id", "fixture"}}), json(nullptr));
  EXPECT_TRUE(listed("fixture").is_null());
  EXPECT_EQ(answer("mcp_connections"), json::array());
  EXPECT_EQ(tool(name), nullptr);
  const json missing = error("mcp_remove", {{"id", "fixture"}});
  EXPECT_EQ(missing["key"], "error.not_found");
}

TEST_F(McpServerCommands, AnInvalidEditIsRefusedAndStillClosesTheConnection) {
  const json config = create(stdio_fixture("fixture"));
  connect(config);
  json invalid = config;
  invalid["name"] = "  ";
  const json refused = error("mcp_update", {{"config", invalid}});
  EXPECT_EQ(refused["key"], "error.invalid");
  EXPECT_EQ(answer("mcp_connections"), json::array());
  EXPECT_EQ(listed("fixture")["name"], config["name"]);
  EXPECT_EQ(answer("mcp_startup_requests"), json::array({"fixture"}));
}

TEST_F(McpServerCommands, CreateStoresAUserRowOnceAndReadsOnlyTheRecordsKeys) {
  json config = http_record("web", "http://127.0.0.1:9/mcp");
  config["builtin"] = true;
  create(config);
  EXPECT_EQ(listed("web")["builtin"], false);
  EXPECT_EQ(error("mcp_create", {{"config", config}})["key"], "error.db");
  // Defaults for the members a page may leave out; an unknown member refuses the whole record.
  create(json{{"id", "short"}, {"name", "Short"}, {"transport", "streamable_http"}, {"url", "http://127.0.0.1:9/mcp"}});
  const json short_form = listed("short");
  EXPECT_EQ(short_form["args"], json::array());
  EXPECT_EQ(short_form["env_secret_refs"], json::object());
  EXPECT_EQ(short_form["enabled"], false);
  json extra = http_record("extra", "http://127.0.0.1:9/mcp");
  extra["running"] = true;
  EXPECT_NE(refusal("mcp_create", {{"config", extra}}).find("config"), std::string::npos);
  json unknown_transport = http_record("odd", "http://127.0.0.1:9/mcp");
  unknown_transport["transport"] = "sse";
  EXPECT_NE(refusal("mcp_create", {{"config", unknown_transport}}).find("config"), std::string::npos);
  EXPECT_TRUE(listed("extra").is_null());
  EXPECT_TRUE(listed("odd").is_null());
  // The array form of the record: the values in order, the last three may be left out.
  create(json::array({"listed", "Listed", nullptr, "streamable_http", nullptr, json::array(), "http://127.0.0.1:9/mcp",
                      nullptr, json::object(), nullptr}));
  EXPECT_EQ(listed("listed")["name"], "Listed");
}

TEST_F(McpServerCommands, CredentialStatusTellsWhichReferencesHoldASecret) {
  json config = stdio_fixture("keys");
  config["env_secret_refs"] = {{"A_API_KEY", "mcp.keys.a"}, {"B_API_KEY", "mcp.keys.a"}, {"C_TOKEN", "mcp.keys.c"}};
  create(config);
  EXPECT_EQ(answer("set_secret", {{"key", "mcp.keys.c"}, {"value", "   "}}), json(nullptr));
  EXPECT_EQ(answer("mcp_credential_status", {{"id", "keys"}}), (json{{"mcp.keys.a", false}, {"mcp.keys.c", false}}));
  EXPECT_EQ(answer("set_secret", {{"key", "mcp.keys.a"}, {"value", "secret"}}), json(nullptr));
  EXPECT_EQ(answer("mcp_credential_status", {{"id", "keys"}}), (json{{"mcp.keys.a", true}, {"mcp.keys.c", false}}));
  EXPECT_EQ(answer("mcp_credential_status", {{"id", "playwright"}}), json::object());
  EXPECT_EQ(error("mcp_credential_status", {{"id", "nothing"}})["key"], "error.not_found");
}

TEST_F(McpServerCommands, APluginsServerCannotBeEditedOrRemovedByHand) {
  {
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->execute(
        "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,enabled,validated,created_at,"
        "updated_at) VALUES ('pack','Pack','g','1.0.0','external','/p','{}',1,1,'t','t')"));
    ASSERT_TRUE(
        locked->execute("INSERT INTO mcp_servers(id,name,transport,url,enabled,builtin,plugin_slug,created_at) "
                        "VALUES ('pack_web','Pack web','streamable_http','http://127.0.0.1:9/mcp',0,0,'pack','t')"));
  }
  json stored = listed("pack_web");
  ASSERT_EQ(stored["plugin_slug"], "pack");
  EXPECT_EQ(refusal("mcp_update", {{"config", stored}}), "不能手动修改插件工具");
  stored.erase("plugin_slug");
  EXPECT_EQ(refusal("mcp_update", {{"config", stored}}), "不能通过手动配置设置插件 MCP 归属");
  EXPECT_EQ(refusal("mcp_remove", {{"id", "pack_web"}}), "不能手动修改或删除插件工具");
  EXPECT_EQ(listed("pack_web")["name"], "Pack web");
}

TEST_F(McpServerCommands, AServerThatDiedIsNotListedAndConnectsAgain) {
  const json config = create(stdio_fixture("fixture"));
  const json summary = connect(config);
  ASSERT_EQ(spawned().size(), 1u);
  ASSERT_EQ(::kill(spawned().front(), SIGKILL), 0);
  // Its tools stay registered; a call fails with the session's own text.
  const auto echo = tool(summary["tools"][0].get<std::string>());
  ASSERT_NE(echo, nullptr);
  const agent::ToolContext context{.caller = agent::ToolCaller::Agent, .caller_id = "c"};
  auto preview = echo->preview(context, json{{"text", "hi"}});
  ASSERT_TRUE(preview);
  auto call = echo->execute(context, json{{"text", "hi"}}, *preview);
  ASSERT_FALSE(call);
  EXPECT_EQ(entry_ids(), std::vector<std::string>{"fixture"});
  EXPECT_EQ(answer("mcp_connections"), json::array());
  EXPECT_EQ(connect(config), summary);
  EXPECT_EQ(spawned().size(), 2u);
  EXPECT_EQ(answer("mcp_connections"), json::array({summary}));
}

TEST_F(McpServerCommands, ABridgedToolRunsOnlyTheCallItsPreviewShowed) {
  const json config = create(stdio_fixture("fixture"));
  const json summary = connect(config);
  const auto echo = tool(summary["tools"][0].get<std::string>());
  ASSERT_NE(echo, nullptr);
  ASSERT_NE(echo->definition().name.find("__echo_"), std::string::npos);
  const agent::ToolContext context{.caller = agent::ToolCaller::Agent, .caller_id = "c"};
  auto preview = echo->preview(context, json{{"a", 1}});
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(preview->payload["trust"], "untrusted_external");
  EXPECT_EQ(preview->payload["localFileWhitelistEnforced"], false);

  auto refused = echo->execute(context, json{{"a", 1.0}}, *preview);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(refused.error().text(), "MCP execution does not match its external approval preview");
  EXPECT_TRUE(calls().empty());

  auto ran = echo->execute(context, json{{"a", 1}}, *preview);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(calls(), std::vector<std::string>{R"(echo {"a":1})"});
}

}  // namespace
}  // namespace vlm::app
