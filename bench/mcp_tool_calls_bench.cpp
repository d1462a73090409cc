// Twenty sequential MCP tool calls over a client session's streamable HTTP road, against a
// loopback HTTPS MCP server (the tests' wire-level fake, with the test CA), round after round in
// one process: the bench prints the median time of the twenty calls (the session's start and end
// are outside the figure) and the connections the server accepted for them. Run it beside a build
// of another revision, the two in turn (hyperfine or /usr/bin/time -v), to see what a change of the
// HTTP client costs a session.
//
//   mcp_tool_calls_bench [rounds (default 11)]
//
// Needs a build with the test seams (the client must trust the bench's own CA).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/mcp_wire_server.hpp"
#include "fakes/test_ca.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/client/session.hpp"
#include "mcp/client/tools.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "storage/schema/open.hpp"
#include "web/http/client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vlm::testing::WireAnswer;
using vlm::testing::WireRequest;

constexpr int kCalls = 20;
constexpr int kDefaultRounds = 11;

// The server's one tool, "echo", answers with its arguments' text.
WireAnswer echo(const WireRequest&, const nlohmann::json& message) {
  return vlm::testing::mcp_wire_result(
      message["id"], {{"content", {{{"type", "text"}, {"text", message["params"]["arguments"].value("text", "")}}}}});
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(int rounds) {
  const fs::path folder = fs::temp_directory_path() / fmt::format("vlm-mcp-tool-calls-bench-{}", ::getpid());
  fs::create_directories(folder / "app");
  {
    vlm::testing::TestCa ca(folder);
    vlm::http::set_test_ca_bundle(ca.bundle().string());
    vlm::testing::WireFake server([](const WireRequest& r) { return vlm::testing::mcp_wire_answer(r, "echo", echo); },
                                  ca.issue({"localhost"}));
    vlm::mcp::set_mcp_memory_limit_for_tests(1ULL << 30);
    auto db = vlm::schema::open_manager_db(folder / "manager.db");
    auto store = vlm::credentials::credential_store_open(folder / "app");
    if (!db || !store) throw std::runtime_error("cannot open the bench's database");
    vlm::credentials::SecretService secrets(*db, *store);
    vlm::records::ServerConfig config = vlm::records::new_http_server_config("bench", "Bench", server.base_url() + "/mcp");
    config.enabled = true;
    {
      auto locked = db->lock();
      if (!vlm::mcp_servers::save_mcp_server_record(locked.conn(), config, false)) throw std::runtime_error("cannot save");
    }

    std::vector<double> times;
    std::vector<int> connections;
    for (int round = 0; round <= rounds; ++round) {
      auto session = vlm::mcp::mcp_client_session(config, vlm::mcp::McpSessionContext{*db, &secrets, nullptr, {}}, config.id,
                                                  {});
      if (!session) throw std::runtime_error("session: " + session.error().display());
      const int before = server.connections();
      const auto start = Clock::now();
      for (int n = 0; n < kCalls; ++n) {
        auto result = vlm::mcp::call_mcp_tool_budgeted(*session, "echo", {{"text", fmt::format("call {}", n)}}, {});
        if (!result) throw std::runtime_error(fmt::format("call {}: {}", n, result.error().display()));
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const int opened = server.connections() - before;
      session->shared.reset();
      vlm::http::close_idle_connections_for_tests();
      // The first round warms the caches and is not counted.
      if (round == 0) continue;
      times.push_back(seconds);
      connections.push_back(opened);
    }
    fmt::print("{} sequential MCP tool calls over loopback HTTPS, {} rounds:\n", kCalls, rounds);
    fmt::print("  median {:.2f} ms (min {:.2f}, max {:.2f}), {:.3f} ms a call; connections opened for them: {} to {}\n",
               median(times) * 1e3, *std::min_element(times.begin(), times.end()) * 1e3,
               *std::max_element(times.begin(), times.end()) * 1e3, median(times) * 1e3 / kCalls,
               *std::min_element(connections.begin(), connections.end()),
               *std::max_element(connections.begin(), connections.end()));
    vlm::http::set_test_ca_bundle("");
  }
  fs::remove_all(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 2) {
      std::fprintf(stderr, "usage: mcp_tool_calls_bench [rounds]\n");
      return 2;
    }
    return run(argc == 2 ? std::stoi(argv[1]) : kDefaultRounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_tool_calls_bench: %s\n", e.what());
    return 1;
  }
}
