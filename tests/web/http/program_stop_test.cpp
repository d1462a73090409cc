// The program's stop reaches every transfer, whatever token its caller handed over: one in flight
// ends as Cancelled at once, one begun after the stop never connects, and only a request that
// says it is work of the program's own end still goes out. The peers are sockets on 127.0.0.1.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/unique_fd.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/loopback_listener.hpp"
#include "web/http/client.hpp"

namespace vlm::http {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// From the stop to the transfer's end: the wake-up is immediate, this only absorbs a loaded
// machine.
constexpr auto kStopLimit = 1s;
// The longest wait for the peer to see what the test waits for; it takes milliseconds.
constexpr auto kReachLimit = 10s;
constexpr std::string_view kHeadAndOneChunk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

enum class Reply {
  Nothing,          // the request is read, nothing is sent back
  HeadAndOneChunk,  // the head and one chunk are sent, then nothing
  OnceOpened,       // 204 once the test opens the gate
  AtOnce,           // 204 at once
};

// A peer on 127.0.0.1 that answers every request on its connections as `reply` says, keeping them
// open until the client leaves or the peer is hung up. It counts connections and requests.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(Reply reply) : reply_(reply) {
    auto listener = testing::listen_on_loopback();
    listener_ = std::move(listener.fd);
    port_ = listener.port;
    if (port_ != 0) accepting_ = std::thread([this] { accept_all(); });
  }
  ~LoopbackPeer() {
    hang_up();
    if (accepting_.joinable()) accepting_.join();
    for (auto& serving : serving_) serving.join();
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool listening() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  bool wait_for_requests(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kReachLimit, [&] { return requests_ >= count; });
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    changed_.notify_all();
  }
  // Closes the listener and every connection: a transfer that nothing else ended ends here.
  void hang_up() {
    std::lock_guard lock(mutex_);
    hung_up_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    for (const auto& connection : sockets_) ::shutdown(connection.get(), SHUT_RDWR);
    changed_.notify_all();
  }

 private:
  void accept_all() {
    for (;;) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;  // hung up
      std::lock_guard lock(mutex_);
      if (hung_up_) return;
      ++connections_;
      const int fd = connection.get();
      sockets_.push_back(std::move(connection));
      serving_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string received;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;  // the client left, or the peer hung up
      received.append(buffer, static_cast<std::size_t>(n));
      const auto end = received.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      received.erase(0, end + 4);
      {
        std::lock_guard lock(mutex_);
        ++requests_;
      }
      changed_.notify_all();
      answer(fd);
    }
  }

  void answer(int fd) {
    std::string_view reply;
    switch (reply_) {
      case Reply::Nothing: return;
      case Reply::HeadAndOneChunk: reply = kHeadAndOneChunk; break;
      case Reply::OnceOpened: {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return gate_open_ || hung_up_; });
        if (hung_up_) return;
        reply = kNoContent;
        break;
      }
      case Reply::AtOnce: reply = kNoContent; break;
    }
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  Reply reply_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<UniqueFd> sockets_;
  std::vector<std::thread> serving_;
  int connections_ = 0;
  int requests_ = 0;
  bool gate_open_ = false;
  bool hung_up_ = false;
};

// What a transfer ended with, and when.
struct Ended {
  std::expected<ResponseHead, TransferError> result;
  std::chrono::steady_clock::time_point at;
};

// One GET on a thread of its own, with no token of its caller: as a road that dropped its token.
std::future<Ended> start_get(const std::string& url, ClientOptions options = {}, std::promise<void>* first_chunk = nullptr) {
  return std::async(std::launch::async, [url, options, first_chunk] {
    Request request;
    request.url = url;
    ResponseHandler handler;
    bool told = false;
    handler.on_body = [&](std::string_view) -> Status {
      if (first_chunk && !told) first_chunk->set_value();
      told = true;
      return {};
    };
    auto result = perform(options, request, handler);
    return Ended{std::move(result), std::chrono::steady_clock::now()};
  });
}

// Waits for the transfer within `limit`; one that does not end by then is ended by hanging up on
// it, and counts as not ended.
std::optional<Ended> ended_within(std::future<Ended>& transfer, LoopbackPeer& peer, std::chrono::milliseconds limit) {
  if (transfer.wait_for(limit) == std::future_status::ready) return transfer.get();
  peer.hang_up();
  transfer.wait();
  return std::nullopt;
}

class ProgramStopOfTransfers : public ::testing::Test {
 protected:
  void SetUp() override { util::reset_program_stop(); }
  void TearDown() override {
    util::reset_program_stop();
    close_idle_connections_for_tests();
  }
};

struct InFlightCase {
  std::string name;
  Reply reply;
};

class ProgramStopInFlight : public ProgramStopOfTransfers, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(ProgramStopInFlight, EndsTheTransferAsCancelledAtOnce) {
  const Reply reply = GetParam().reply;
  LoopbackPeer peer(reply);
  ASSERT_TRUE(peer.listening());
  std::promise<void> first_chunk;
  auto chunk_arrived = first_chunk.get_future();
  auto transfer = start_get(peer.url(), ClientOptions{}, &first_chunk);
  ASSERT_TRUE(peer.wait_for_requests(1)) << "the request never reached the peer";
  if (reply == Reply::HeadAndOneChunk) {
    ASSERT_EQ(chunk_arrived.wait_for(kReachLimit), std::future_status::ready) << "the first chunk never arrived";
  }

  const auto stopped_at = std::chrono::steady_clock::now();
  util::request_program_stop();
  const auto ended = ended_within(transfer, peer, kStopLimit);
  ASSERT_TRUE(ended.has_value()) << "the transfer went on after the program's stop";
  ASSERT_FALSE(ended->result.has_value()) << "a transfer of a silent peer succeeded";
  EXPECT_EQ(ended->result.error().failure, TransferFailure::Cancelled) << ended->result.error().detail;
  EXPECT_TRUE(ended->result.error().request_sent);
  EXPECT_EQ(ended->result.error().head_received, reply == Reply::HeadAndOneChunk);
  EXPECT_LT(ended->at - stopped_at, kStopLimit);
  EXPECT_EQ(peer.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stages, ProgramStopInFlight,
                         ::testing::Values(InFlightCase{"nothing_after_the_request", Reply::Nothing},
                                           InFlightCase{"head_and_one_chunk_then_nothing", Reply::HeadAndOneChunk}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProgramStopOfTransfers, ARequestBegunAfterTheStopNeverConnects) {
  LoopbackPeer peer(Reply::AtOnce);
  ASSERT_TRUE(peer.listening());
  util::request_program_stop();
  auto stopped = start_get(peer.url());
  const auto ended = ended_within(stopped, peer, kStopLimit);
  ASSERT_TRUE(ended.has_value()) << "the request went on after the program's stop";
  ASSERT_FALSE(ended->result.has_value()) << "a request begun after the program's stop was answered";
  EXPECT_EQ(ended->result.error().failure, TransferFailure::Cancelled) << ended->result.error().detail;
  EXPECT_FALSE(ended->result.error().request_sent);

  // A request after that stop was lowered again connects after any connection the stopped one
  // made; the peer answers it, and has seen that one connection only.
  util::reset_program_stop();
  auto next = start_get(peer.url());
  const auto answered = ended_within(next, peer, kReachLimit);
  ASSERT_TRUE(answered.has_value());
  ASSERT_TRUE(answered->result.has_value()) << answered->result.error().detail;
  EXPECT_EQ(answered->result->status, 204);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.requests(), 1);
}

TEST_F(ProgramStopOfTransfers, WorkOfTheProgramsEndStillGoesOutAndIsAnswered) {
  ClientOptions exit_work;
  exit_work.outlasts_program_stop = true;

  // In flight when the stop is raised: the peer's answer, which comes only after it, is had.
  LoopbackPeer gated(Reply::OnceOpened);
  ASSERT_TRUE(gated.listening());
  auto in_flight = start_get(gated.url(), exit_work);
  ASSERT_TRUE(gated.wait_for_requests(1));
  util::request_program_stop();
  gated.open_gate();
  const auto finished = ended_within(in_flight, gated, kReachLimit);
  ASSERT_TRUE(finished.has_value());
  ASSERT_TRUE(finished->result.has_value()) << finished->result.error().detail;
  EXPECT_EQ(finished->result->status, 204);

  // Begun after the stop: it goes out, and its answer is had.
  LoopbackPeer answering(Reply::AtOnce);
  ASSERT_TRUE(answering.listening());
  auto after = start_get(answering.url(), exit_work);
  const auto answered = ended_within(after, answering, kReachLimit);
  ASSERT_TRUE(answered.has_value());
  ASSERT_TRUE(answered->result.has_value()) << answered->result.error().detail;
  EXPECT_EQ(answered->result->status, 204);
  EXPECT_EQ(answering.requests(), 1);
}

}  // namespace
}  // namespace vlm::http
