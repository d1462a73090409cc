#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/platform/child_process.hpp"
#include "core/platform/sanitizer_environment.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/util/ascii_text.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp/launch/child.hpp"
#include "mcp/launch/child_command.hpp"
#include "mcp/launch/reap.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::mcp {
namespace {

namespace fs = std::filesystem;
using records::ServerConfig;

void write_script(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
}

void install_stand_in(const fs::path& file) {
  fs::create_directories(file.parent_path());
  fs::copy_file(fs::path(VLM_FIXTURES_DIR) / "mcp" / "stand-in-server.cjs", file, fs::copy_options::overwrite_existing);
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
}

// One line from a descriptor, read byte by byte (blocks until the child writes it).
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void write_all(int fd, std::string_view text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

// The names in the child's environment as the kernel holds it.
std::map<std::string, std::string> proc_environ(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    const auto equals = entry.find('=');
    out[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return out;
}

// The names of `env` but those a sanitized build gives every child beside its own.
std::set<std::string> names_of(const std::map<std::string, std::string>& env) {
  std::set<std::string> names;
  for (const auto& [name, value] : env) names.insert(name);
  for (const auto& [name, value] : platform::sanitizer_environment()) names.erase(name);
  return names;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// The program's proxy settings, every one of the eight names set, one with a password in it.
const std::vector<std::pair<std::string, std::string>> kProgramProxy = {
    {"HTTPS_PROXY", "http://user:secret@proxy.invalid:3128"},
    {"HTTP_PROXY", "http://user:secret@proxy.invalid:3128"},
    {"NO_PROXY", "localhost,127.0.0.1"},
    {"ALL_PROXY", "socks5://proxy.invalid:1080"},
    {"https_proxy", "http://user:secret@proxy.invalid:3128"},
    {"http_proxy", "http://proxy.invalid:3128"},
    {"no_proxy", "localhost"},
    {"all_proxy", "socks5://proxy.invalid:1080"}};

class StdioChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    runtime_folder_ = root_ / "script-runtime";
    fs::create_directories(runtime_folder_ / "bin");
    runtime_.emplace(runtime_folder_);
    inputs_.runtime = &*runtime_;
    inputs_.program_env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                           {"HOME", "/home/tester"},
                           {"TMPDIR", "/tmp"},
                           {"LANG", "C.UTF-8"},
                           {"APPDATA", "/appdata"},
                           {"OPENAI_API_KEY", "ours"}};
    inputs_.program_env.insert(inputs_.program_env.end(), kProgramProxy.begin(), kProgramProxy.end());
  }

  // Starts the record's server, checks that it answers an initialize request, and returns it.
  platform::Child start_and_initialize(const ServerConfig& config) {
    auto command = build_mcp_child_command(config, inputs_, {});
    auto child = vlm::testing::checked_value(
        spawn_mcp_child(vlm::testing::checked_value(std::move(command), "the server's command")), "the server's start");
    write_all(child.stdin_pipe().get(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
              "\n");
    const auto reply = nlohmann::json::parse(read_line(child.stdout_pipe().get()));
    EXPECT_EQ(reply["result"]["serverInfo"]["name"], "stand-in");
    return child;
  }

  nlohmann::json record_of(const fs::path& script) {
    std::ifstream in(script.string() + ".record.json");
    return nlohmann::json::parse(in);
  }

  testing::TempDir dir_;
  fs::path root_;
  fs::path runtime_folder_;
  std::optional<web_search::McpRuntime> runtime_;
  ChildCommandInputs inputs_;
};

TEST_F(StdioChildren, APlainCommandGetsOnlyPathTheInheritedFolderVariablesAndItsSecrets) {
  const fs::path server = root_ / "tools" / "server.cjs";
  install_stand_in(server);
  ServerConfig config = records::new_stdio_server_config("tool", "Tool", server.string(), {"--flag", "a b"});
  inputs_.secret_env = {{"TOOL_API_KEY", "secret-value"}};
  platform::Child child = start_and_initialize(config);
  const auto env = proc_environ(child.pid());
  EXPECT_EQ(names_of(env), (std::set<std::string>{"PATH", "HOME", "TMPDIR", "TOOL_API_KEY"}));
  EXPECT_EQ(env.at("PATH"), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(env.at("TOOL_API_KEY"), "secret-value");
  EXPECT_EQ(record_of(server)["argv"], (nlohmann::json{"--flag", "a b"}));
  ASSERT_TRUE(wait_mcp_child_exit([&] {
    child.request_kill();
    return std::move(child);
  }()));
}

TEST_F(StdioChildren, UvxRunsThroughTheRuntimeWithItsIndexAndTimeouts) {
  install_stand_in(runtime_folder_ / "bin" / "uvx");
  ServerConfig config = records::new_stdio_server_config("py", "Python tool", "UVX", {"some-mcp@latest"});
  platform::Child child = start_and_initialize(config);
  const auto env = proc_environ(child.pid());
  EXPECT_EQ(names_of(env), (std::set<std::string>{"PATH", "UV_DEFAULT_INDEX", "UV_HTTP_TIMEOUT", "UV_CONCURRENT_DOWNLOADS",
                                                  "HOME", "TMPDIR"}));
  EXPECT_EQ(env.at("UV_HTTP_TIMEOUT"), "120");
  EXPECT_EQ(env.at("UV_CONCURRENT_DOWNLOADS"), "4");
  EXPECT_TRUE(env.at("UV_DEFAULT_INDEX").ends_with("/simple"));
  EXPECT_EQ(env.at("PATH"), (runtime_folder_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(record_of(runtime_folder_ / "bin" / "uvx")["argv"], (nlohmann::json{"some-mcp@latest"}));
  child.request_kill();
  ASSERT_TRUE(wait_mcp_child_exit(std::move(child)));
}

TEST_F(StdioChildren, NpxIsFoundInTheRuntimeBinBeforeTheMachinesOwn) {
  install_stand_in(runtime_folder_ / "bin" / "npx");
  ServerConfig config = records::new_stdio_server_config("js", "JS tool", "npx", {"-y", "pkg"});
  platform::Child child = start_and_initialize(config);
  const auto env = proc_environ(child.pid());
  EXPECT_EQ(names_of(env), (std::set<std::string>{"PATH", "npm_config_registry", "HOME", "TMPDIR"}));
  EXPECT_EQ(record_of(runtime_folder_ / "bin" / "npx")["argv"], (nlohmann::json{"-y", "pkg"}));
  child.request_kill();
  ASSERT_TRUE(wait_mcp_child_exit(std::move(child)));
}

TEST_F(StdioChildren, ThePlaywrightServerRunsTheRuntimesCliWithMcp) {
  const fs::path cli = runtime_folder_ / web_search::kPlaywrightCliPath;
  install_stand_in(cli);
  ServerConfig config = records::new_stdio_server_config("playwright", "Playwright MCP", "vlm-playwright",
                                                         {"--browser", "chromium"});
  platform::Child child = start_and_initialize(config);
  EXPECT_EQ(record_of(cli)["argv"], (nlohmann::json{"mcp", "--browser", "chromium"}));
  child.request_kill();
  ASSERT_TRUE(wait_mcp_child_exit(std::move(child)));
}

TEST_F(StdioChildren, TheUnchangedNexusPresetGetsTheWheelFolderAndItsDownloadFolder) {
  install_stand_in(runtime_folder_ / "bin" / "uvx");
  write_script(runtime_folder_ / kNexusWheelPath, "wheel");
  ServerConfig config = records::new_stdio_server_config(
      "nexusmods", "Nexus Mods", "uvx", {"--upgrade", "--from", "marrowick-nexusmods-mcp", "nexusmods-mcp"});
  config.builtin = true;
  inputs_.downloads_dir = "/data/downloads";
  platform::Child child = start_and_initialize(config);
  EXPECT_EQ(record_of(runtime_folder_ / "bin" / "uvx")["argv"],
            (nlohmann::json{"--isolated", "--find-links", (runtime_folder_ / "nexus").string(), "--upgrade", "--from",
                            "marrowick-nexusmods-mcp", "nexusmods-mcp"}));
  EXPECT_EQ(proc_environ(child.pid()).at("NEXUSMODS_DOWNLOAD_DIR"), "/data/downloads");
  child.request_kill();
  ASSERT_TRUE(wait_mcp_child_exit(std::move(child)));
}

// Every road a stdio server can take, built-in or added by the user: the server reports the
// environment it was started with, and no proxy setting of the program is in it.
struct ProxyRoad {
  std::string name;
  std::string command;  // "script" for a plain command: the stand-in's own path
  std::vector<std::string> args;
  std::string server_id;
  bool builtin;
  std::string script;  // where the stand-in is installed, relative to the runtime folder ("" for a plain command)
};

class NoProxyForServers : public StdioChildren, public ::testing::WithParamInterface<ProxyRoad> {};

TEST_P(NoProxyForServers, NoProxyVariableReachesTheServer) {
  const ProxyRoad& road = GetParam();
  // Set in this process as well: the Node roads start from its environment.
  vlm::testing::ScopedEnv env;
  for (const auto& [name, value] : kProgramProxy) env.set(name, value);
  const fs::path script = road.script.empty() ? root_ / "tools" / "server.cjs" : runtime_folder_ / road.script;
  install_stand_in(script);
  if (road.server_id == "nexusmods") write_script(runtime_folder_ / kNexusWheelPath, "wheel");
  ServerConfig config = records::new_stdio_server_config(
      road.server_id, road.name, road.command == "script" ? script.string() : road.command, road.args);
  config.builtin = road.builtin;
  platform::Child child = start_and_initialize(config);
  const nlohmann::json reported = record_of(script)["env"];
  ASSERT_TRUE(reported.contains("PATH")) << reported.dump();
  for (const auto& [name, value] : reported.items()) {
    EXPECT_FALSE(util::ascii_lowercase(name).ends_with("_proxy")) << name;
    EXPECT_EQ(value.get<std::string>().find("secret"), std::string::npos) << name;
  }
  child.request_kill();
  ASSERT_TRUE(wait_mcp_child_exit(std::move(child)));
}

INSTANTIATE_TEST_SUITE_P(Roads, NoProxyForServers,
                         ::testing::Values(ProxyRoad{"UserPlainCommand", "script", {}, "tool", false, ""},
                                           ProxyRoad{"BuiltinPlainCommand", "script", {}, "markitdown", true, ""},
                                           ProxyRoad{"UserNpx", "npx", {"-y", "pkg"}, "js", false, "bin/npx"},
                                           ProxyRoad{"UserUvx", "uvx", {"some-mcp"}, "py", false, "bin/uvx"},
                                           ProxyRoad{"BuiltinNexusMods",
                                                     "uvx",
                                                     {"--upgrade", "--from", "marrowick-nexusmods-mcp", "nexusmods-mcp"},
                                                     "nexusmods",
                                                     true,
                                                     "bin/uvx"},
                                           ProxyRoad{"BuiltinPlaywright",
                                                     "vlm-playwright",
                                                     {"--headless"},
                                                     "playwright",
                                                     true,
                                                     std::string(web_search::kPlaywrightCliPath)}),
                         [](const ::testing::TestParamInfo<ProxyRoad>& info) { return info.param.name; });

TEST_F(StdioChildren, AnIncompleteRuntimeFailsBeforeAnythingStarts) {
  ServerConfig playwright = records::new_stdio_server_config("playwright", "Playwright MCP", "vlm-playwright", {});
  auto command = build_mcp_child_command(playwright, inputs_, {});
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), AppError::other("内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。"));

  ServerConfig nexus = records::new_stdio_server_config("nexusmods", "Nexus Mods", "uvx",
                                                        {"--upgrade", "--from", "marrowick-nexusmods-mcp", "nexusmods-mcp"});
  nexus.builtin = true;
  auto without_wheel = build_mcp_child_command(nexus, inputs_, {});
  ASSERT_FALSE(without_wheel);
  EXPECT_EQ(without_wheel.error().text(), web_search::kRuntimeIncompleteText);

  inputs_.runtime = nullptr;
  auto no_runtime = build_mcp_child_command(records::new_stdio_server_config("js", "JS", "npx", {}), inputs_, {});
  ASSERT_FALSE(no_runtime);
  EXPECT_EQ(no_runtime.error(), AppError::not_found("未配置应用内置的 MCP 启动程序"));
}

struct SpawnCase {
  std::string name;
  std::string command;  // relative to the test folder when it holds no "/"
  bool create_file;
  std::string expected;
};

class SpawnFailure : public StdioChildren, public ::testing::WithParamInterface<SpawnCase> {};

TEST_P(SpawnFailure, TellsTheUserWhatToCheck) {
  const SpawnCase& c = GetParam();
  std::string command = c.command;
  if (command.starts_with("./")) command = (root_ / command.substr(2)).string();
  if (c.create_file) {
    std::ofstream(command) << "#!/bin/sh\n";
    fs::permissions(command, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  auto built = build_mcp_child_command(records::new_stdio_server_config("t", "T", command, {}), inputs_, {});
  ASSERT_TRUE(built);
  auto child = spawn_mcp_child(std::move(*built));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), AppError::other(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, SpawnFailure,
                         ::testing::Values(SpawnCase{"MissingBareName", "no-such-mcp-server-program", false,
                                                     std::string(kProgramNotFoundText)},
                                           SpawnCase{"MissingPath", "./absent", false, std::string(kProgramNotFoundText)},
                                           SpawnCase{"NotExecutable", "./plain-file", true, std::string(kSpawnFailedText)}),
                         [](const ::testing::TestParamInfo<SpawnCase>& info) { return info.param.name; });

TEST_F(StdioChildren, AChildIgnoringTermAndItsGrandchildAreReapedWithinTheWait) {
  const fs::path script = root_ / "stubborn.sh";
  write_script(script, "#!/bin/sh\ntrap '' TERM\nsleep 1000 &\necho $!\nwait\n");
  platform::ChildCommand command;
  command.program = script.string();
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.stdin_mode = platform::ChildOutput::Pipe;
  command.stdout_mode = platform::ChildOutput::Pipe;
  auto child = spawn_mcp_child(command);
  ASSERT_TRUE(child) << child.error().display();
  const pid_t pid = child->pid();
  const pid_t grandchild = std::stoi(read_line(child->stdout_pipe().get()));
  ::kill(pid, SIGTERM);  // ignored
  // Readable once the grandchild has exited: its death is awaited as an event.
  const platform::UniqueFd grandchild_exit(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(grandchild_exit);

  McpChildSlot slot;
  slot.child.emplace(std::move(*child));
  const auto started = std::chrono::steady_clock::now();
  auto stopped = shutdown_mcp_child(slot);
  EXPECT_TRUE(stopped) << stopped.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kChildShutdownWait);
  EXPECT_TRUE(slot.closed.stop_requested());
  EXPECT_FALSE(slot.child);
  EXPECT_TRUE(process_gone(pid));
  pollfd entry{grandchild_exit.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kChildShutdownWait).count())), 1);
  EXPECT_TRUE(shutdown_mcp_child(slot));  // the second stop finds the slot empty
}

TEST_F(StdioChildren, AChildThatExitedAlreadyIsReapedAtOnce) {
  const fs::path script = root_ / "quick.sh";
  write_script(script, "#!/bin/sh\necho done\n");
  platform::ChildCommand command;
  command.program = script.string();
  command.stdin_mode = platform::ChildOutput::Pipe;
  command.stdout_mode = platform::ChildOutput::Pipe;
  auto child = spawn_mcp_child(command);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_line(child->stdout_pipe().get()), "done");
  McpChildSlot slot;
  slot.child.emplace(std::move(*child));
  EXPECT_TRUE(shutdown_mcp_child(slot));
}

TEST_F(StdioChildren, AChildStillRunningAfterTheWaitTimesOut) {
  const fs::path script = root_ / "lingering.sh";
  write_script(script, "#!/bin/sh\nread line\n");
  platform::ChildCommand command;
  command.program = script.string();
  command.stdin_mode = platform::ChildOutput::Pipe;
  command.stdout_mode = platform::ChildOutput::Pipe;
  auto child = spawn_mcp_child(command);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  // Never asked to die: the wait runs out and the child is killed on the way out.
  auto waited = wait_mcp_child_exit(std::move(*child), std::chrono::milliseconds(200));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), AppError::other("MCP child shutdown timed out"));
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace vlm::mcp
