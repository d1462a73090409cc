// Fifty sequential HTTPS GETs of 1 KiB each through http::perform, against `curl` fetching the
// same fifty URLs in one invocation, from a loopback HTTPS server. Both sides start as a process
// of their own and are timed whole, in turn, round after round; the bench prints each side's
// median, the ratio of the paired rounds and how many connections each side opened.
//
// The trusted CA file holds the system's CA bundle with the bench's own CA added, so that both
// sides load as many certificates as they would against a real site.
//
//   http_requests_bench [rounds (default 11)]     the whole comparison, printed
//   http_requests_bench serve <folder>           a server only: writes <folder>/port and
//                                                <folder>/ca.pem, prints both commands, serves
//                                                until its standard input closes
//   http_requests_bench fetch <port> <ca file>   one side's run: the fifty GETs, then exit
//
// Needs a build with the test seams (the client must trust the bench's own CA).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "fakes/http_fake.hpp"
#include "fakes/test_ca.hpp"
#include "floor.hpp"
#include "web/http/client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 50;
constexpr std::size_t kReplyBytes = 1024;
constexpr int kDefaultRounds = 11;
// Where Debian keeps the system's CA bundle (libcurl's default).
constexpr std::string_view kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
// Real sites keep a connection for many requests; the library's default is five.
constexpr std::size_t kKeepAliveRequests = 1000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The loopback server: GET /item/<n> answers 1 KiB; every connection that carried a request is
// counted by its client port.
class Server {
 public:
  explicit Server(const fs::path& folder) : ca_(folder), http_(ca_.issue({"localhost"})) {
    http_.server().set_keep_alive_max_count(kKeepAliveRequests);
    // As real servers do: headers and body go out in separate writes, and without this every
    // reply on a kept connection would wait for the client's delayed acknowledgement.
    http_.server().set_tcp_nodelay(true);
    http_.server().Get(R"(/item/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ports_.insert(req.remote_port);
      }
      res.set_content(std::string(kReplyBytes, 'v'), "application/octet-stream");
    });
    http_.start();
    bundle_ = folder / "trusted.pem";
    std::ofstream out(bundle_, std::ios::binary);
    if (std::ifstream system{std::string(kSystemBundle), std::ios::binary}) {
      out << system.rdbuf() << '\n';
      with_system_ = true;
    }
    std::ifstream own(ca_.bundle(), std::ios::binary);
    out << own.rdbuf();
  }

  int port() const { return http_.port(); }
  const fs::path& bundle() const { return bundle_; }
  bool with_system_bundle() const { return with_system_; }
  // The connections seen since the last call.
  std::size_t take_connections() {
    std::lock_guard lock(mutex_);
    const std::size_t n = ports_.size();
    ports_.clear();
    return n;
  }

 private:
  vlm::testing::TestCa ca_;
  vlm::testing::HttpFake http_;
  fs::path bundle_;
  bool with_system_ = false;
  std::mutex mutex_;
  std::set<int> ports_;
};

std::string item_url(int port, int n) { return fmt::format("https://127.0.0.1:{}/item/{}", port, n); }

std::vector<std::string> curl_command(int port, const fs::path& bundle) {
  // One invocation, fifty URLs (curl's own range syntax), one connection kept between them.
  return {"curl",     "-sS",           "--fail",
          "--cacert", bundle.string(), fmt::format("https://127.0.0.1:{}/item/[1-{}]", port, kRequests)};
}

std::vector<std::string> fetch_command(int port, const fs::path& bundle) {
  return {fs::canonical("/proc/self/exe").string(), "fetch", std::to_string(port), bundle.string()};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One side's run: the fifty GETs one after another, each body checked.
int fetch(int port, const std::string& bundle) {
  vlm::http::set_test_ca_bundle(bundle);
  const auto start = Clock::now();
  double first = 0;
  for (int n = 1; n <= kRequests; ++n) {
    std::size_t received = 0;
    vlm::http::ResponseHandler handler;
    handler.on_body = [&](std::string_view chunk) -> vlm::Status {
      received += chunk.size();
      return {};
    };
    vlm::http::Request request;
    request.url = item_url(port, n);
    auto done = vlm::http::perform({}, request, handler);
    if (!done) throw std::runtime_error(fmt::format("request {}: {}", n, done.error().detail));
    if (done->status != 200 || received != kReplyBytes) throw std::runtime_error(fmt::format("request {}: bad reply", n));
    if (n == 1) first = seconds_since(start);
  }
  const double all = seconds_since(start);
  fmt::print("{} GETs in {:.1f} ms in the process (first {:.1f} ms, then {:.2f} ms each)\n", kRequests, all * 1e3,
             first * 1e3, (all - first) * 1e3 / (kRequests - 1));
  return 0;
}

int serve(const fs::path& folder) {
  fs::create_directories(folder);
  Server server(folder);
  std::ofstream(folder / "port") << server.port() << '\n';
  const auto join = [](const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
  };
  fmt::print("serving on 127.0.0.1:{} (CA file {})\n  ours: {}\n  curl: {}\n", server.port(), server.bundle().string(),
             join(fetch_command(server.port(), server.bundle())), join(curl_command(server.port(), server.bundle())));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  fmt::print("connections seen: {}\n", server.take_connections());
  return 0;
}

int compare(int rounds) {
  const fs::path folder = fs::temp_directory_path() / fmt::format("vlm-http-requests-bench-{}", ::getpid());
  fs::create_directories(folder);
  {
    Server server(folder);
    if (!server.with_system_bundle()) fmt::print("note: no system CA bundle at {}; the bench CA alone\n", kSystemBundle);
    const auto ours = fetch_command(server.port(), server.bundle());
    const auto theirs = curl_command(server.port(), server.bundle());
    // One unmeasured run of each warms the caches of both programs.
    vlm::bench::time_run(ours);
    vlm::bench::time_run(theirs);
    server.take_connections();
    std::vector<double> a, b, ratio;
    std::size_t a_connections = 0, b_connections = 0;
    for (int i = 0; i < rounds; ++i) {
      a.push_back(vlm::bench::time_run(ours));
      a_connections = std::max(a_connections, server.take_connections());
      b.push_back(vlm::bench::time_run(theirs));
      b_connections = std::max(b_connections, server.take_connections());
      ratio.push_back(a.back() / b.back());
    }
    fmt::print("{} sequential HTTPS GETs of {} bytes, {} rounds, each side a process of its own:\n", kRequests, kReplyBytes,
               rounds);
    fmt::print("  http::perform: median {:.1f} ms (min {:.1f}, max {:.1f}), up to {} connections a run\n", median(a) * 1e3,
               *std::min_element(a.begin(), a.end()) * 1e3, *std::max_element(a.begin(), a.end()) * 1e3, a_connections);
    fmt::print("  curl:          median {:.1f} ms (min {:.1f}, max {:.1f}), up to {} connections a run\n", median(b) * 1e3,
               *std::min_element(b.begin(), b.end()) * 1e3, *std::max_element(b.begin(), b.end()) * 1e3, b_connections);
    fmt::print("  ratio to curl (median of the paired rounds): {:.2f} (goal <= 1.5)\n", median(ratio));
  }
  fs::remove_all(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fetch" && argc == 4) return fetch(std::stoi(argv[2]), argv[3]);
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (argc <= 2 && mode != "fetch" && mode != "serve") return compare(argc == 2 ? std::stoi(argv[1]) : kDefaultRounds);
    std::fprintf(stderr, "usage: http_requests_bench [rounds] | serve <folder> | fetch <port> <ca file>\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_requests_bench: %s\n", e.what());
    return 1;
  }
}
