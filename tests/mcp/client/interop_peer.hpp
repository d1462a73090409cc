// The real MCP peers of the client tests: the SDK fixture server and the SDK's "everything"
// server from tests/interop (installed by scripts/setup), as stdio records or as a streamable HTTP
// server process on 127.0.0.1.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/child_process.hpp"

namespace vlm::testing {

inline std::filesystem::path interop_dir() { return std::filesystem::path(VLM_FIXTURES_DIR).parent_path() / "interop"; }
inline std::string fixture_script() { return (interop_dir() / "fixture-server.mjs").string(); }
inline std::string everything_script() {
  return (interop_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}
inline std::string node_program() { return "/usr/bin/node"; }

// A node script as a child whose stdin and stdout are pipes of the test: the test reads what the
// script says line by line and may answer it.
class NodeScript {
 public:
  explicit NodeScript(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = platform::minimal_environment()) {
    platform::ChildCommand command;
    command.program = node_program();
    command.args = std::move(args);
    command.env = std::move(env);
    command.stdin_mode = platform::ChildOutput::Pipe;
    command.stdout_mode = platform::ChildOutput::Pipe;
    auto child = platform::spawn_child(command);
    if (!child) throw std::runtime_error(child.error().display());
    child_ = std::move(*child);
  }
  ~NodeScript() { child_.kill_group(); }
  NodeScript(const NodeScript&) = delete;
  NodeScript& operator=(const NodeScript&) = delete;

  // Sends one line to the script's stdin.
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(child_.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Blocks until the script writes its next line (what is left at its end, when it ends first).
  std::string next_line() {
    std::string line;
    char c = 0;
    while (::read(child_.stdout_pipe().get(), &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  // Waits for the script's end.
  Result<platform::ChildExit> wait() { return child_.wait(); }

 private:
  platform::Child child_;
};

// The fixture as a streamable HTTP server; its stdout tells the port and what it was called with.
class HttpFixture {
 public:
  explicit HttpFixture(std::vector<std::string> options) : script_(with_road(std::move(options))) {
    const std::string first = next_line();
    if (!first.starts_with("PORT ")) throw std::runtime_error("fixture did not start: " + first);
    port_ = std::stoi(first.substr(5));
  }

  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/mcp";
  }
  // Sends one line to the fixture's stdin.
  void write_line(const std::string& line) { script_.write_line(line); }
  // Blocks until the fixture writes its next line.
  std::string next_line() { return script_.next_line(); }

 private:
  static std::vector<std::string> with_road(std::vector<std::string> options) {
    std::vector<std::string> args{fixture_script(), "http"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  NodeScript script_;
  int port_ = 0;
};

// Whether a process id still names a process (a zombie counts).
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace vlm::testing
