// The program's two modes as a launcher sees them: exit statuses, standard-error texts, and the
// stdio bridge relaying through the real executable to a fake desktop endpoint.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_fake.hpp"
#include "fakes/started_environment.hpp"
#include "fakes/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kFailureLine = "MCP proxy failed; verify the desktop service and credential environment\n";
const std::string kArgumentsLine = "MCP stdio mode accepts no additional command-line arguments\n";

// The executable started with pipes on its three standard streams.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env_changes) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // None of the test process's other descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // What every program a test starts begins with, and a home of the test's own: nothing of the
    // shell the tests run from (desktop mode finds no display in these tests, the bridge no
    // endpoint or proxy of the shell's).
    std::map<std::string, std::string> env;
    for (const std::string& entry : vlm::testing::started_environment()) {
      const auto eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = home_.path().string();
    for (const auto& [k, v] : env_changes) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{VLM_VELMORA_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    ::close(stdout_);
    ::close(stderr_);
  }

  void write_line(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(stdin_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  std::string read_line() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out_buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      out_buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto nl = out_buffer_.find('\n');
    std::string line = out_buffer_.substr(0, nl);
    out_buffer_.erase(0, nl + 1);
    return line;
  }
  // Waits for the end (killing the child after 20 s) and returns its exit status.
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "velmora did not end";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string all_stderr() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(stderr_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }
  std::string rest_of_stdout() {
    std::string text = out_buffer_;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(stdout_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  vlm::testing::TempDir home_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_buffer_;
};

struct EntryCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  int status;
  std::string stderr_text;
};

class ProcessEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ProcessEntry, ExitsWithTheStatusAndTextOfTheMode) {
  const auto& c = GetParam();
  Child child(c.args, c.env);
  child.close_stdin();
  EXPECT_EQ(child.wait(), c.status);
  EXPECT_EQ(child.all_stderr(), c.stderr_text);
  EXPECT_EQ(child.rest_of_stdout(), "");
}

const std::string kEndpoint = "http://127.0.0.1:9/mcp";

INSTANTIATE_TEST_SUITE_P(
    Modes, ProcessEntry,
    ::testing::Values(
        EntryCase{"ExtraArgumentAfter",
                  {"--mcp-stdio", "x"},
                  {{"VLM_MCP_ENDPOINT", kEndpoint}, {"VLM_MCP_TOKEN", kToken}},
                  2,
                  kArgumentsLine},
        EntryCase{"ExtraArgumentBefore", {"x", "--mcp-stdio"}, {}, 2, kArgumentsLine},
        EntryCase{"SwitchTwice", {"--mcp-stdio", "--mcp-stdio"}, {}, 2, kArgumentsLine},
        EntryCase{"NoToken", {"--mcp-stdio"}, {{"VLM_MCP_ENDPOINT", kEndpoint}}, 1, kFailureLine},
        EntryCase{"NoEndpoint", {"--mcp-stdio"}, {{"VLM_MCP_TOKEN", kToken}}, 1, kFailureLine},
        EntryCase{"EmptyEndpoint", {"--mcp-stdio"}, {{"VLM_MCP_ENDPOINT", ""}, {"VLM_MCP_TOKEN", kToken}}, 1, kFailureLine},
        EntryCase{"HostName",
                  {"--mcp-stdio"},
                  {{"VLM_MCP_ENDPOINT", "http://localhost:9/mcp"}, {"VLM_MCP_TOKEN", kToken}},
                  1,
                  kFailureLine},
        EntryCase{"ShortToken",
                  {"--mcp-stdio"},
                  {{"VLM_MCP_ENDPOINT", kEndpoint}, {"VLM_MCP_TOKEN", kToken.substr(1)}},
                  1,
                  kFailureLine},
        EntryCase{"TokenNotUnicode",
                  {"--mcp-stdio"},
                  {{"VLM_MCP_ENDPOINT", kEndpoint}, {"VLM_MCP_TOKEN", std::string("\xff", 1) + kToken.substr(1)}},
                  1,
                  kFailureLine}),
    [](const auto& info) { return info.param.name; });

TEST(ProcessEntry, BridgeRelaysThroughTheExecutableUnchanged) {
  // Before the fake, so that its server has stopped, its handlers with it, before they go.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> received;
  vlm::testing::HttpFake desktop;
  desktop.server().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer " + kToken) {
      res.status = 401;
      return;
    }
    {
      std::lock_guard lock(mutex);
      received.push_back(req.body);
    }
    arrived.notify_all();
    const auto message = nlohmann::json::parse(req.body);
    if (!message.contains("id")) {
      res.status = 202;
      return;
    }
    res.set_header("Mcp-Session-Id", "s1");
    res.set_content(R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":{"echo":)" +
                        nlohmann::json(message.value("method", "")).dump() + "}}",
                    "application/json");
  });
  desktop.start();

  Child child({"--mcp-stdio"}, {{"VLM_MCP_ENDPOINT", desktop.base_url() + "/mcp"}, {"VLM_MCP_TOKEN", kToken}});
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{ "a" : 1 }})";
  child.write_line(initialize);
  EXPECT_EQ(child.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{"echo":"initialize"}})");
  child.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  child.write_line(R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})");
  EXPECT_EQ(child.read_line(), R"({"jsonrpc":"2.0","id":"t","result":{"echo":"tools/list"}})");
  // Forwards run side by side and the end of input aborts whatever is still on its way, so the
  // notification has to reach the desktop side before the host hangs up.
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60), [&] { return received.size() == 3; }));
    EXPECT_EQ(received[0], initialize);
  }
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.all_stderr(), "");
}

TEST(ProcessEntry, DesktopModeWithoutADisplayFailsToBuild) {
  vlm::testing::TempDir runtime;
  Child child({"--mcp-stdio=1"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
  child.close_stdin();
  EXPECT_NE(child.wait(), 0);
  EXPECT_NE(child.all_stderr().find("failed to build Velmora"), std::string::npos);
}

TEST(ProcessEntry, SecondLaunchEndsWithZeroEvenWhenTheRunningInstanceDoesNotAnswer) {
  // An instance holds the per-user lock but never listens for hand-overs.
  vlm::testing::TempDir runtime;
  const auto lock_path = runtime / "com.marrowick.vlm.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  Child child({"/tmp/mod.zip"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_NE(child.all_stderr().find("did not accept the hand-over"), std::string::npos);
  ::close(lock);
}

// An instance as a later launch finds it: the per-user lock held and the hand-over socket listening.
class RunningInstance {
 public:
  explicit RunningInstance(const std::filesystem::path& runtime) {
    lock_ = ::open((runtime / "com.marrowick.vlm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock_, LOCK_EX | LOCK_NB), 0);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sun_family = AF_UNIX;
    const std::string path = (runtime / "com.marrowick.vlm.sock").string();
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
  }
  ~RunningInstance() {
    if (hanging_up_.joinable()) (void)stop_hanging_up();
    end();
  }

  // True once a launch has connected (its connection waits to be accepted).
  bool wait_for_launch() {
    pollfd pfd{listener_, POLLIN, 0};
    return ::poll(&pfd, 1, 20000) == 1;
  }
  // Accepts the waiting launch and returns the line it sent.
  std::string accept_launch(int& peer) {
    peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string line;
    char c;
    pollfd pfd{peer, POLLIN, 0};
    while (::poll(&pfd, 1, 20000) == 1 && ::read(peer, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // An instance on its way out that never lets go of its lock: it hangs up on every launch
  // without an answer, on a thread of its own, until stop_hanging_up.
  void hang_up_on_every_launch() {
    hanging_up_ = std::thread([this] {
      for (;;) {
        if (!wait_for_launch()) return;
        int peer = -1;
        (void)accept_launch(peer);
        if (peer >= 0) ::close(peer);
        if (stop_hanging_up_) return;
        ++hung_up_;
      }
    });
  }
  // How many launches it hung up on.
  int stop_hanging_up() {
    stop_hanging_up_ = true;
    // One more connection wakes the thread if it waits for the next launch.
    const int wake = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(wake, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    ::close(wake);
    if (hanging_up_.joinable()) hanging_up_.join();
    return hung_up_;
  }
  // What the end of its process does: the lock goes first (the lower descriptor), then the socket.
  void end() {
    if (lock_ >= 0) ::close(lock_);
    if (listener_ >= 0) ::close(listener_);
    lock_ = listener_ = -1;
  }

 private:
  int lock_ = -1;
  int listener_ = -1;
  sockaddr_un address_{};
  std::thread hanging_up_;
  std::atomic<bool> stop_hanging_up_{false};
  int hung_up_ = 0;  // by hanging_up_ until it is joined
};

// How the instance holding the lock treats a later launch.
enum class Peer { Answers, AcceptsThenEnds, EndsBeforeAccepting, HangsUpAndKeepsItsLock };

// How the later launch ends: it handed its launch over (status 0, nothing said), it became the
// instance (it goes on to open a window, and there is no display here), or it gave up on an
// instance that hung up on it and kept its lock (a failure, with its line).
enum class LaunchEnd { HandedOver, BecameTheInstance, GaveUp };

struct HandOverCase {
  std::string name;
  Peer peer;
  LaunchEnd end;
};

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class SecondLaunch : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(SecondLaunch, HandsOverToALiveInstanceTakesOverFromAnEndingOneAndFailsWhenItKeepsItsLock) {
  const auto& c = GetParam();
  vlm::testing::TempDir runtime;
  RunningInstance instance(runtime.path());
  Child child({"/tmp/mod.zip"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
  child.close_stdin();

  ASSERT_TRUE(instance.wait_for_launch());
  int peer = -1;
  std::string launch;
  switch (c.peer) {
    case Peer::Answers:
      launch = instance.accept_launch(peer);
      ASSERT_EQ(::write(peer, "ok\n", 3), 3);
      break;
    case Peer::AcceptsThenEnds:
      launch = instance.accept_launch(peer);
      instance.end();
      ::close(peer);
      peer = -1;
      break;
    case Peer::EndsBeforeAccepting:
      // The launch's connection is still in the listening socket's queue when the process ends.
      instance.end();
      break;
    case Peer::HangsUpAndKeepsItsLock:
      launch = instance.accept_launch(peer);
      ::close(peer);
      peer = -1;
      instance.hang_up_on_every_launch();
      break;
  }
  const int status = child.wait();
  if (peer >= 0) ::close(peer);
  const std::string errors = child.all_stderr();
  if (c.peer != Peer::EndsBeforeAccepting) {
    const auto message = nlohmann::json::parse(launch);
    EXPECT_EQ(message["args"].back(), "/tmp/mod.zip");
  }
  switch (c.end) {
    case LaunchEnd::HandedOver:
      EXPECT_EQ(status, 0);
      EXPECT_EQ(errors, "");
      break;
    case LaunchEnd::BecameTheInstance:
      EXPECT_NE(status, 0);
      EXPECT_NE(errors.find("cannot open the display"), std::string::npos) << errors;
      break;
    case LaunchEnd::GaveUp:
      // It came back while the instance ended, and was hung up on each time.
      EXPECT_GT(instance.stop_hanging_up(), 0);
      EXPECT_EQ(status, 1) << errors;
      EXPECT_NE(errors.find("the running instance hung up on the hand-over and kept its lock"), std::string::npos) << errors;
      EXPECT_EQ(errors.find("cannot open the display"), std::string::npos) << errors;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SecondLaunch,
    ::testing::Values(HandOverCase{"LiveInstanceAnswers", Peer::Answers, LaunchEnd::HandedOver},
                      HandOverCase{"InstanceReadsTheLaunchAndEnds", Peer::AcceptsThenEnds, LaunchEnd::BecameTheInstance},
                      HandOverCase{"InstanceEndsWithTheLaunchQueued", Peer::EndsBeforeAccepting,
                                   LaunchEnd::BecameTheInstance},
                      HandOverCase{"EndingInstanceKeepsItsLock", Peer::HangsUpAndKeepsItsLock, LaunchEnd::GaveUp}),
    [](const auto& info) { return info.param.name; });

}  // namespace
