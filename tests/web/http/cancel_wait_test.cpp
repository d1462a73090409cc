// Cancelling a transfer whose peer on 127.0.0.1 went silent: wherever the exchange stands (the
// connect, the TLS handshake, the wait for the head, a body that stopped), the cancel ends it at
// once rather than at the next timer of libcurl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/unique_fd.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "web/http/client.hpp"

namespace vlm::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

constexpr int kCancels = 20;
// The cancels are spread over this much of the stall, from its start to its end.
constexpr auto kStallSpan = 2000ms;
constexpr auto kCancelLimit = 100ms;
// The longest wait for all transfers to reach their stage; it takes a few milliseconds.
constexpr auto kReachLimit = 10s;
constexpr std::string_view kHeadAndOneChunk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";

enum class Stage {
  Connect,       // the listener's queue is full: the client's SYN goes unanswered
  TlsHandshake,  // the connection is accepted, the client's hello never answered
  Head,          // the request is read, nothing is sent back
  Body,          // the head and one chunk are sent, then nothing
};

// Counts the transfers that got to the stalled stage.
class Reached {
 public:
  void bump() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kReachLimit, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

UniqueFd loopback_listener(int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return {};
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A listening socket's accept queue: the connections waiting in it and the most it holds.
struct AcceptQueue {
  unsigned waiting = 0;
  unsigned backlog = 0;
};

AcceptQueue accept_queue(int listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
  return {info.tcpi_unacked, info.tcpi_sacked};
}

// The sockets of this machine whose connect to 127.0.0.1:`port` waits for an answer to its SYN.
int syn_sent_to(int port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "02") ++count;
  }
  return count;
}

// The kernel tells no one that a SYN went unanswered, so its socket table is read until it
// shows every connect of the test waiting.
bool wait_for_syn_sent(int port, int count) {
  for (const auto until = Clock::now() + kReachLimit; syn_sent_to(port) < count;) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A peer on 127.0.0.1 that takes every connection as far as its stage, then goes silent and
// keeps it open until the client leaves.
class SilentPeer {
 public:
  SilentPeer(Stage stage, Reached& reached) : stage_(stage), reached_(reached) {
    if (stage == Stage::Connect) {
      // A queue of no length still takes one connection; with that one never accepted, every
      // further SYN is dropped.
      listener_ = loopback_listener(0);
      filler_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port_of(listener_.get())));
      if (::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        pollfd queued{listener_.get(), POLLIN, 0};
        ::poll(&queued, 1, static_cast<int>(std::chrono::milliseconds(kReachLimit).count()));
      }
      return;
    }
    if (stage == Stage::TlsHandshake) {
      // Clients trust the test's own CA alone, as in every HTTPS test.
      ca_.emplace(ca_dir_.path());
      set_test_ca_bundle(ca_->bundle().string());
    }
    listener_ = loopback_listener(SOMAXCONN);
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~SilentPeer() {
    if (ca_) set_test_ca_bundle("");
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    for (const auto& connection : connections_) ::shutdown(connection.get(), SHUT_RDWR);
    for (auto& serving : serving_) serving.join();
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int listener() const { return listener_.get(); }
  int port() const { return port_of(listener_.get()); }
  std::string url() const {
    return std::string(stage_ == Stage::TlsHandshake ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/";
  }

 private:
  void accept_all() {
    for (;;) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;  // the listener was shut down
      const int fd = connection.get();
      connections_.push_back(std::move(connection));
      serving_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string received;
    bool at_stage = false;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;  // the client left, or the peer shuts down
      if (at_stage) continue;
      received.append(buffer, static_cast<std::size_t>(n));
      if (stage_ == Stage::TlsHandshake) {
        at_stage = true;
        // A TLS handshake record: the client's hello, which stays unanswered.
        if (static_cast<unsigned char>(received[0]) == 0x16) reached_.bump();
      } else if (received.find("\r\n\r\n") != std::string::npos) {
        at_stage = true;
        if (stage_ == Stage::Head) {
          reached_.bump();
        } else {
          ::send(fd, kHeadAndOneChunk.data(), kHeadAndOneChunk.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  Stage stage_;
  Reached& reached_;
  testing::TempDir ca_dir_;
  std::optional<testing::TestCa> ca_;
  UniqueFd listener_;
  UniqueFd filler_;
  // Touched by the accepting thread only, until it has been joined.
  std::vector<UniqueFd> connections_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

struct Outcome {
  Clock::time_point cancelled_at;
  Clock::time_point ended_at;
  std::optional<TransferFailure> failure;  // none: the transfer succeeded
  bool head_received = false;
  int delivered_after_cancel = 0;
};

// One transfer with its own connection, stop source and thread. The first body chunk counts as
// having reached the stage.
class CancelledTransfer {
 public:
  CancelledTransfer(std::string url, Reached& reached) : thread_([this, url, &reached] { run(url, reached); }) {}
  ~CancelledTransfer() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  CancelledTransfer(const CancelledTransfer&) = delete;
  CancelledTransfer& operator=(const CancelledTransfer&) = delete;

  void cancel() {
    outcome_.cancelled_at = Clock::now();
    stop_.request_stop();
  }
  const Outcome& finish() {
    thread_.join();
    return outcome_;
  }

 private:
  void run(const std::string& url, Reached& reached) {
    ResponseHandler handler;
    handler.on_head = [this](const ResponseHead&) -> Status {
      if (stop_.stop_requested()) ++outcome_.delivered_after_cancel;
      return {};
    };
    handler.on_body = [this, &reached](std::string_view) -> Status {
      if (stop_.stop_requested()) {
        ++outcome_.delivered_after_cancel;
      } else {
        reached.bump();
      }
      return {};
    };
    Request request;
    request.url = url;
    auto done = perform(ClientOptions{}, request, handler, stop_.get_token());
    outcome_.ended_at = Clock::now();
    if (!done) {
      outcome_.failure = done.error().failure;
      outcome_.head_received = done.error().head_received;
    }
  }

  std::stop_source stop_;
  Outcome outcome_;
  std::thread thread_;
};

struct StallCase {
  std::string name;
  Stage stage;
};

class CancelledStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(CancelledStall, EveryCancelEndsItsTransferAtOnce) {
  const Stage stage = GetParam().stage;
  Reached reached;
  SilentPeer peer(stage, reached);
  ASSERT_TRUE(peer.listener() >= 0 && peer.port() > 0);
  if (stage == Stage::Connect) {
    const auto queue = accept_queue(peer.listener());
    ASSERT_GT(queue.waiting, queue.backlog) << "the listener's queue is not full";
  }

  std::vector<std::unique_ptr<CancelledTransfer>> transfers;
  for (int i = 0; i < kCancels; ++i) transfers.push_back(std::make_unique<CancelledTransfer>(peer.url(), reached));
  if (stage == Stage::Connect) {
    ASSERT_TRUE(wait_for_syn_sent(peer.port(), kCancels)) << "not every connect waits for its SYN to be answered";
  } else {
    ASSERT_TRUE(reached.wait_for(kCancels)) << "not every transfer reached its stage";
  }

  const auto stall_start = Clock::now();
  for (int i = 0; i < kCancels; ++i) {
    std::this_thread::sleep_until(stall_start + kStallSpan * i / (kCancels - 1));
    transfers[static_cast<std::size_t>(i)]->cancel();
  }

  std::ostringstream report;
  report << GetParam().name << ": cancel offset -> end after the cancel (ms):";
  Clock::duration worst{};
  for (auto& transfer : transfers) {
    const Outcome& outcome = transfer->finish();
    ASSERT_TRUE(outcome.failure.has_value()) << "a stalled transfer succeeded";
    EXPECT_EQ(*outcome.failure, TransferFailure::Cancelled);
    EXPECT_EQ(outcome.head_received, stage == Stage::Body);
    EXPECT_EQ(outcome.delivered_after_cancel, 0);
    const auto delay = outcome.ended_at - outcome.cancelled_at;
    worst = std::max(worst, delay);
    report << ' ' << std::chrono::duration_cast<std::chrono::milliseconds>(outcome.cancelled_at - stall_start).count()
           << "->" << std::chrono::duration<double, std::milli>(delay).count();
  }
  report << "; worst " << std::chrono::duration<double, std::milli>(worst).count() << " ms";
  std::cout << report.str() << std::endl;
  EXPECT_LT(worst, kCancelLimit);
  if (stage == Stage::Connect) {
    // No connect of the test got through: only the filler ever waited in the queue.
    EXPECT_EQ(accept_queue(peer.listener()).waiting, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, CancelledStall,
                         ::testing::Values(StallCase{"connect_to_a_full_backlog", Stage::Connect},
                                           StallCase{"tls_handshake_never_answered", Stage::TlsHandshake},
                                           StallCase{"nothing_after_the_request", Stage::Head},
                                           StallCase{"head_and_one_chunk_then_nothing", Stage::Body}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::http
