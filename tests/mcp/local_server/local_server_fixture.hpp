// The local MCP server under test: a real manager.db and credential store in a temporary folder,
// a tool registry of stand-in tools under exported names, the live MCP connection table the agent's
// own "vlm_local" connection joins (its tools land in the same registry), and an HTTP client for
// the endpoint.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "agent/events/agent_event.hpp"
#include "agent/tools/registry.hpp"
#include "core/logging/logging.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp/connections/connect.hpp"
#include "mcp/local_server/context.hpp"
#include "mcp/local_server/desktop_agent.hpp"
#include "mcp/local_server/server.hpp"
#include "raw_peer.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::local_mcp::testing {

using nlohmann::json;
using vlm::testing::TempDir;
namespace fs = std::filesystem;

// The agent events as the desktop receives them, waited on by kind.
class EventLog {
 public:
  void push(const agent::AgentEvent& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  // The first event of `kind` after the first `skip` of that kind; waits for it.
  agent::AgentEvent wait_for(std::string_view kind, std::size_t skip = 0) {
    std::unique_lock lock(mutex_);
    std::optional<agent::AgentEvent> found;
    changed_.wait(lock, [&] {
      std::size_t seen = 0;
      for (const auto& event : events_) {
        if (event.kind == kind && seen++ == skip) {
          found = event;
          return true;
        }
      }
      return false;
    });
    return *found;
  }
  std::vector<std::string> kinds(std::string_view turn_id) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) {
      if (event.turn_id == turn_id) out.push_back(event.kind);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<agent::AgentEvent> events_;
};

class FixedTool : public agent::AgentTool {
 public:
  FixedTool(std::string name, json parameters) : name_(std::move(name)), parameters_(std::move(parameters)) {}
  agent::ToolDefinition definition() const override { return {name_, "about " + name_, parameters_, 0}; }
  Result<json> execute(const agent::ToolContext&, const json&, const agent::ToolPreview&) const override {
    return json::object();
  }

 private:
  std::string name_;
  json parameters_;
};

struct Endpoint {
  std::string host;
  int port = 0;
};

inline Endpoint parse_endpoint(const std::string& endpoint) {
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_TRUE(endpoint.starts_with(prefix)) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/mcp")) << endpoint;
  const std::string port = endpoint.substr(prefix.size(), endpoint.size() - prefix.size() - 4);
  return {"127.0.0.1:" + port, std::stoi(port)};
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = schema::open_manager_db(fs::canonical(tmp_.path()) / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    auto store = credentials::open_credential_store(fs::canonical(tmp_.path()), std::nullopt);
    ASSERT_TRUE(store) << store.error().display();
    db_.emplace(*db);
    secrets_.emplace(*db, *store);
    auto mcp_secrets = std::make_shared<const credentials::SecretService>(*db, *store);
    registry_ = std::make_shared<agent::ToolRegistry>();
    events_ = std::make_shared<EventLog>();
    ASSERT_TRUE(agent::register_agent_tools(*registry_,
                                            {std::make_shared<FixedTool>("read_file", json{{"type", "object"}}),
                                             std::make_shared<FixedTool>("download_mod", json{{"type", "object"}}),
                                             std::make_shared<FixedTool>("mcp__other__read_file", json{{"type", "object"}}),
                                             std::make_shared<FixedTool>("private_tool", json{{"type", "object"}})}));
    agent_ = std::make_shared<DesktopAgent>(
        DesktopAgent{.registry = registry_,
                     .approvals = {},
                     .events = {*db_, std::make_shared<const agent::EventSink>(
                                          [events = events_](const agent::AgentEvent& event) { events->push(event); })},
                     .services = {}});
    connections_ = std::make_shared<const mcp::McpConnections>(mcp::McpConnections{
        .tools = registry_, .secrets = mcp_secrets, .context = mcp::McpSessionContext{*db, mcp_secrets.get(), nullptr, {}}});
    server_ = LocalMcpServer::create(*db_, *secrets_, agent_, connections_);
  }

  void TearDown() override {
    if (logger_) {
      logging::uninstall_logger_for_tests();
      logger_.reset();
    }
  }

  // From now on the process's log goes to this test's own folder.
  void log_here() {
    logging::uninstall_logger_for_tests();
    auto logger = logging::install_file_logger(tmp_.path() / "logs");
    ASSERT_TRUE(logger && *logger);
    logger_ = std::move(**logger);
  }
  // What the log has so far.
  std::string logged() {
    logger_->flush();
    std::string log;
    for (const auto& file : fs::directory_iterator(tmp_.path() / "logs")) log += vlm::testing::read_file(file.path());
    return log;
  }

  // The "vlm_local" row: its name, url and bearer reference, or none.
  std::optional<std::string> local_row() {
    auto guard = db_->lock();
    return guard.conn()
        .query_optional(
            "SELECT name||'|'||url||'|'||coalesce(secret_ref,'-')||'|'||enabled||'|'||builtin "
            "FROM mcp_servers WHERE id='vlm_local'",
            {}, [](const db::Row& row) { return row.get<std::string>(0); })
        .value();
  }
  // The agent tools the "vlm_local" connection registered.
  std::vector<std::string> local_tools() {
    std::shared_lock lock(registry_->mutex);
    std::vector<std::string> names;
    for (const auto& [name, tool] : registry_->tools) {
      if (name.starts_with("mcp__vlm_local__")) names.push_back(name);
    }
    return names;
  }

  std::string token() { return secrets_->get_secret(kLocalMcpTokenRef).value().value(); }

  std::optional<std::string> preference_row() {
    auto guard = db_->lock();
    return guard.conn()
        .query_optional("SELECT value FROM settings WHERE key='mcp.local_server.startup_requested'", {},
                        [](const db::Row& row) { return row.get<std::string>(0); })
        .value();
  }

  LocalServerStatus start() {
    auto status = server_->start_command(kStartConfirmationWord);
    // A refused start ends the test with its text instead of reading an endpoint it has not got.
    if (!status) throw std::runtime_error("the local server did not start: " + status.error().display());
    endpoint_ = parse_endpoint(status->endpoint.value_or(""));
    return *status;
  }

  // An authorised POST to /mcp as a host sends it, head and body.
  std::string post(std::string_view body, const std::string& session = {}, std::string_view more_headers = {}) {
    std::string request = "POST /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\nAuthorization: Bearer " + token() +
                          "\r\nAccept: application/json\r\nContent-Type: application/json\r\n";
    if (!session.empty()) request += "Mcp-Session-Id: " + session + "\r\n";
    request += more_headers;
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    return request;
  }

  // Sends the head of an authorised request of `body`, expecting to be asked for its body: once
  // the interim answer is in, the request is past the checks and its body is being read.
  void begin_checked_request(RawPeer& peer, std::string_view body) {
    const std::string request = post(body, {}, "Expect: 100-continue\r\n");
    ASSERT_TRUE(peer.send(request.substr(0, request.find("\r\n\r\n") + 4)));
    const auto interim = peer.read_answer();
    ASSERT_TRUE(interim);
    ASSERT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", endpoint_.port);
    c.set_read_timeout(30, 0);
    return c;
  }

  httplib::Headers auth_headers(const std::optional<std::string>& session = std::nullopt) {
    httplib::Headers headers{{"Authorization", "Bearer " + token()}, {"Accept", "application/json, text/event-stream"}};
    if (session) headers.emplace("Mcp-Session-Id", *session);
    return headers;
  }

  // One JSON-RPC request; the answer's body parsed.
  json rpc(const std::optional<std::string>& session, std::string_view method, json params, int id = 1) {
    json body{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    auto answer = client().Post("/mcp", auth_headers(session), body.dump(), "application/json");
    EXPECT_TRUE(answer) << httplib::to_string(answer.error());
    if (!answer) return json();
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json::parse(answer->body, nullptr, false);
  }

  std::string open_session(std::string_view version = "2025-11-25", json* info = nullptr) {
    json body{{"jsonrpc", "2.0"},
              {"id", 0},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", version},
                {"capabilities", json::object()},
                {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}};
    auto answer = client().Post("/mcp", auth_headers(), body.dump(), "application/json");
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200);
    if (info) *info = json::parse(answer->body);
    return answer->get_header_value("Mcp-Session-Id");
  }

  json call(const std::string& session, std::string_view name, json arguments) {
    return rpc(session, "tools/call", json{{"name", name}, {"arguments", std::move(arguments)}})["result"];
  }

  TempDir tmp_;
  std::optional<db::ManagerDb> db_;
  std::optional<credentials::SecretService> secrets_;
  std::shared_ptr<agent::ToolRegistry> registry_;
  std::shared_ptr<EventLog> events_;
  std::shared_ptr<DesktopAgent> agent_;
  std::shared_ptr<const mcp::McpConnections> connections_;
  std::shared_ptr<LocalMcpServer> server_;
  Endpoint endpoint_;
  std::optional<logging::LogGuard> logger_;
};

}  // namespace vlm::local_mcp::testing
