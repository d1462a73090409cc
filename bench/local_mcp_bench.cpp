// Calls per second of the local MCP server against a minimal server on the official MCP SDK, side
// by side in one run: starts our server on a fresh manager.db, then runs bench/mcp/calls-per-second.mjs,
// which drives `vlm_events` through the SDK's client against both (one call at a time, eight at once,
// four and twelve client threads) and prints both rates and their ratio. Needs node and the SDK that
// scripts/setup installs in tests/interop.
//   local_mcp_bench [seconds per server (default: 10)]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/platform/child_process.hpp"
#include "mcp/connections/connect.hpp"
#include "mcp/local_server/desktop_agent.hpp"
#include "mcp/local_server/server.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace fs = std::filesystem;
using namespace vlm;

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "10";
  const fs::path source(VLM_SOURCE_DIR);
  const fs::path work = fs::temp_directory_path() / fmt::format("vlm-mcp-bench-{}", ::getpid());
  fs::create_directories(work);
  int status = 1;
  {
    auto db = schema::open_manager_db(work / "manager.db");
    auto store = credentials::open_credential_store(work, std::nullopt);
    if (!db || !store) {
      std::fprintf(stderr, "cannot open the bench's database or credential store\n");
      return 1;
    }
    const auto registry = std::make_shared<agent::ToolRegistry>();
    const auto secrets = std::make_shared<const credentials::SecretService>(*db, *store);
    auto agent = std::make_shared<local_mcp::DesktopAgent>(
        local_mcp::DesktopAgent{.registry = registry,
                                .approvals = {},
                                .events = {*db, std::make_shared<const agent::EventSink>([](const agent::AgentEvent&) {})},
                                .services = {}});
    // The agent's own connection joins this table, as in the program.
    auto connections = std::make_shared<const mcp::McpConnections>(mcp::McpConnections{
        .tools = registry, .secrets = secrets, .context = mcp::McpSessionContext{*db, secrets.get(), nullptr, {}}});
    auto server = local_mcp::LocalMcpServer::create(*db, *secrets, agent, connections);
    auto started = server->start_command(local_mcp::kStartConfirmationWord);
    if (!started) {
      std::fprintf(stderr, "cannot start the local MCP server: %s\n", started.error().display().c_str());
      return 1;
    }
    const std::string token = secrets->get_secret(local_mcp::kLocalMcpTokenRef).value().value_or("");

    platform::ChildCommand command;
    command.program = "/usr/bin/node";
    command.args = {(source / "bench/mcp/calls-per-second.mjs").string(), (source / "tests/interop").string(), seconds};
    command.env = platform::minimal_environment();
    command.env.emplace_back("VLM_MCP_ENDPOINT", *started->endpoint);
    command.env.emplace_back("VLM_MCP_TOKEN", token);
    command.stdout_mode = platform::ChildOutput::Pipe;
    // What the script says when it fails (an SDK error, a refused call) is shown after it.
    command.stderr_mode = platform::ChildOutput::File;
    command.stderr_path = (work / "client.err").string();
    auto run = platform::run_and_capture(command, 1 << 16, std::chrono::minutes(10), {});
    if (!run) {
      std::fprintf(stderr, "the client script did not run: %s\n", run.error().display().c_str());
    } else {
      std::fputs(run->output.c_str(), stdout);
      status = run->exit.success() ? 0 : 1;
      if (status != 0) {
        // Its last words: node's warnings before them can run to megabytes.
        std::ifstream said(command.stderr_path);
        const std::string text{std::istreambuf_iterator<char>(said), {}};
        constexpr std::size_t kShown = 4096;
        std::fprintf(stderr, "the client script failed:\n%s",
                     text.substr(text.size() > kShown ? text.size() - kShown : 0).c_str());
      }
    }
    (void)server->stop_command();
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
