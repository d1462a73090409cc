// The program's end while its requests to the mod sites hang on a network that swallows them: the
// system proxy (the four proxy variables) is a local server that takes every connection to the
// outside and never answers it. The source commands are started from the page, the window is
// closed once the proxy holds their connections, and the process ends promptly all the same.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/unique_fd.hpp"
#include "support/desktop_session.hpp"
#include "fakes/loopback_listener.hpp"
#include "support/page_helpers.hpp"
#include "support/x_display_user.hpp"

namespace vlm::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// From the close to the program's process gone: every request stops at the program's stop.
constexpr auto kQuitBound = 2s;
// The most of a request head the proxy reads.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// The two free sites' API origins, as the proxy sees them in a CONNECT.
constexpr std::string_view kModrinthTarget = "api.modrinth.com:443";
constexpr std::string_view kThunderstoreTarget = "thunderstore.io:443";

// A host of a CONNECT target on this machine: the web engine's automation link goes through the
// system proxy as well, to the inspector server on 127.0.0.1.
std::optional<int> loopback_port(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = target.substr(0, colon);
  const bool loopback = host == "localhost" || host.starts_with("127.") || host == "[::1]";
  if (!loopback) return std::nullopt;
  try {
    return std::stoi(target.substr(colon + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The system proxy of a network that swallows requests: a tunnel to this machine is opened and
// relayed, any other connection (a CONNECT to a host outside, or a plain request) is taken, read
// and never answered. It records the outside targets it holds.
class SwallowingProxy {
 public:
  SwallowingProxy() {
    auto listener = vlm::testing::listen_on_loopback();
    listener_ = std::move(listener.fd);
    port_ = listener.port;
    if (port_ != 0) accepting_ = std::thread([this] { accept_all(); });
  }
  ~SwallowingProxy() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      ::shutdown(listener_.get(), SHUT_RDWR);
      for (const auto& fd : sockets_) ::shutdown(fd.get(), SHUT_RDWR);
    }
    if (accepting_.joinable()) accepting_.join();
    for (auto& serving : serving_) serving.join();
  }
  SwallowingProxy(const SwallowingProxy&) = delete;
  SwallowingProxy& operator=(const SwallowingProxy&) = delete;

  bool listening() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until the proxy holds at least the given number of connections to each target.
  bool wait_for_held(const std::map<std::string, int>& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPageWait, [&] {
      return std::ranges::all_of(wanted,
                                 [&](const auto& want) { return std::ranges::count(held_, want.first) >= want.second; });
    });
  }

 private:
  void accept_all() {
    for (;;) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      std::lock_guard lock(mutex_);
      if (closing_) return;
      const int fd = connection.get();
      sockets_.push_back(std::move(connection));
      serving_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // A socket of the proxy's own, shut down with the proxy.
  int keep(UniqueFd fd) {
    std::lock_guard lock(mutex_);
    if (closing_) return -1;
    sockets_.push_back(std::move(fd));
    return sockets_.back().get();
  }

  void serve(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHeadBytes) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto first_space = line.find(' ');
    const auto second_space = line.find(' ', first_space + 1);
    const std::string method = line.substr(0, first_space);
    const std::string target = line.substr(first_space + 1, second_space - first_space - 1);
    if (method == "CONNECT") {
      if (const auto port = loopback_port(target)) return tunnel(client, *port, head.substr(head.find("\r\n\r\n") + 4));
    }
    {
      std::lock_guard lock(mutex_);
      held_.push_back(method == "CONNECT" ? target : method + " " + target);
    }
    changed_.notify_all();
    // Held: whatever else comes is read and dropped until the client leaves or the proxy closes.
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
  }

  void tunnel(int client, int port, const std::string& early) {
    const int server = keep(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    const sockaddr_in address = vlm::testing::loopback_address(port);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      ::send(client, kBadGateway.data(), kBadGateway.size(), MSG_NOSIGNAL);
      return;
    }
    constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::send(client, kEstablished.data(), kEstablished.size(), MSG_NOSIGNAL) < 0) return;
    if (!early.empty() && ::send(server, early.data(), early.size(), MSG_NOSIGNAL) < 0) return;
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
      if (::poll(ends, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (ends[i].revents == 0) continue;
        const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) {
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(server, SHUT_RDWR);
          return;
        }
      }
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<UniqueFd> sockets_;
  std::vector<std::thread> serving_;
  std::vector<std::string> held_;
  bool closing_ = false;
};

// Sends a command from the page and does not wait for its answer.
void send(DesktopSession& session, const std::string& command, const json& args) {
  session.execute("window.__VLM_IPC__.invoke(" + json(command).dump() + ", " + args.dump() + "); return true;");
}

TEST(QuitWithHeldRequests, TheProgramEndsPromptlyWhileTheProxyHoldsTheSourceRequests) {
  SwallowingProxy proxy;
  ASSERT_TRUE(proxy.listening());
  SessionOptions options;
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    options.environment.push_back(std::string(name) + "=" + proxy.url());
  }
  // Nothing of the user's own environment exempts a host from the proxy.
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
    options.environment.push_back(std::string(name) + "=");
  DesktopSession session(options);

  // Two requests to each free site at once, as many as the program lets go to one site together.
  send(session, "search_mods",
       {{"query",
         {{"query", "jotunn"},
          {"limit", 5},
          {"source_ids", {"thunderstore"}},
          {"game_ids", {{"thunderstore", "valheim"}}}}}});
  send(session, "list_mod_versions",
       {{"request",
         {{"source_id", "thunderstore"}, {"project_id", "ValheimModding/Jotunn"}, {"game_id", "valheim"}, {"limit", 5}}}});
  send(session, "resolve_mod",
       {{"request", {{"source_id", "modrinth"}, {"project_id", "AANobbMI"}, {"version_id", "v1a2b3c4"}}}});
  send(session, "resolve_modrinth_dependency_graph",
       {{"request", {{"version_id", "AABBCCDD"}, {"game_version", "1.20.1"}, {"loader", "fabric"}}}});
  ASSERT_TRUE(proxy.wait_for_held({{std::string(kThunderstoreTarget), 2}, {std::string(kModrinthTarget), 2}}))
      << "the proxy does not hold the source requests";

  XDisplayUser x(session.display());
  std::optional<TopLevel> window;
  for (const auto& w : x.shown_windows()) {
    if (w.type == "_NET_WM_WINDOW_TYPE_NORMAL" && w.title == "Velmora") window = w;
  }
  ASSERT_TRUE(window.has_value()) << "the window is not shown";
  ASSERT_TRUE(std::filesystem::exists(session.instance_socket())) << "the program does not listen for later launches";
  const auto closed_at = Clock::now();
  x.close(*window);
  const auto took = session.time_program_end(closed_at, kPageWait);
  ASSERT_TRUE(took.has_value()) << "the program did not end";
  std::printf("[ quit     ] the program's work ended %lld ms and its process %lld ms after its window closed\n",
              static_cast<long long>(took->work.count()), static_cast<long long>(took->process.count()));
  expect_ended_within(*took, kQuitBound);
  ASSERT_TRUE(session.wait_for_program_end(kPageWait)) << "the program did not end";
  EXPECT_EQ(session.program_exit_status(), 0) << "the program did not end as it should";
}

}  // namespace
}  // namespace vlm::e2e
