// The bridge's read time-out, shortened, against a desktop side on 127.0.0.1 that sees every byte:
// a reply that keeps sending however slowly is read to its end, one that falls silent for longer
// than the limit, before its head or within its body, is given up.
#include "mcp/stdio/http_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/wire_fake.hpp"
#include "web/http/client.hpp"

namespace vlm::mcp_stdio {
namespace {

using namespace std::chrono_literals;
using testing::WireAnswer;
using testing::WireFake;
using testing::WireRequest;

// The three durations depend on each other: kTrickle must stay below the limit and kSilence above
// it. The gaps of 400 ms and 100 ms are what a slow machine may use up before a test changes its
// outcome.
constexpr auto kLimit = 1000ms;
// Two such pauses add up to 1200 ms, more than the limit, so a time-out counted over the whole
// reply would fail the trickling test.
constexpr auto kTrickle = 600ms;   // 0.6 x the limit
constexpr auto kSilence = 1100ms;  // 1.1 x the limit
const std::string kToken(64, 'a');
const std::string kStreamHead = testing::wire_head(200, {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"});

// One event of the stream as an HTTP chunk.
std::string event_chunk(int id) {
  const std::string event = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"n\":" +
                            std::to_string(id) + "}}\n\n";
  char size[16];
  // A chunk starts with its length in hexadecimal, without the line ends that frame it. For id 1
  // the event has 76 bytes, so the chunk begins with "4c".
  std::snprintf(size, sizeof size, "%zx", event.size());
  return std::string(size) + "\r\n" + event + "\r\n";
}

// Collects what the bridge delivers. The lock lets the sink add messages from another thread while
// the test waits or counts.
class Received {
 public:
  void add(std::string message) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    changed_.notify_all();
  }
  // Counts from the start of the test, not from the call, so messages that came earlier are
  // included. Returns false if fewer than count have arrived after ten seconds.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return messages_.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

class BridgeReads : public ::testing::Test {
 protected:
  BridgeReads() { set_read_timeout_for_tests(kLimit); }
  // The limit is global, so it must be put back for later tests, and connections left idle by this
  // one are closed too. The test body's bridge and fake are already gone by then.
  ~BridgeReads() override {
    set_read_timeout_for_tests(std::nullopt);
    http::close_idle_connections_for_tests();
  }

  // Returns null when the target is refused, so tests assert on the pointer first. The sink holds
  // this fixture's address, and received_ outlives the bridge because the bridge is local to the
  // test body.
  std::unique_ptr<HttpTransport> transport(const WireFake& fake) {
    auto made = HttpTransport::create(ProxyTarget{fake.base_url() + "/mcp", kToken},
                                      TransportSink{[this](std::string m) { received_.add(std::move(m)); }, [] {}});
    return made ? std::move(*made) : nullptr;
  }

  Received received_;
};

const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})";

TEST_F(BridgeReads, AStreamThatTricklesIsReadToItsEnd) {
  WireFake fake([](const WireRequest&) {
    // The last byte leaves after about 4 x 600 = 2400 ms, more than twice the limit, but no single
    // pause reaches it.
    return WireAnswer{.steps = {{kTrickle, kStreamHead},
                                {kTrickle, event_chunk(1)},
                                {kTrickle, event_chunk(2)},
                                {kTrickle, event_chunk(3) + "0\r\n\r\n"}}};
  });
  auto bridge = transport(fake);
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->send(kCall));
  ASSERT_TRUE(received_.wait_for(3));
  bridge->cancel();
}

TEST_F(BridgeReads, AHeadLaterThanTheLimitFailsTheRequest) {
  WireFake fake([](const WireRequest&) {
    return WireAnswer{.steps = {{kSilence, kStreamHead + event_chunk(1) + "0\r\n\r\n"}}};
  });
  auto bridge = transport(fake);
  ASSERT_TRUE(bridge);
  auto sent = bridge->send(kCall);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), AppError::other("Desktop MCP proxy request failed"));
  ASSERT_TRUE(fake.wait_for_clients_leaving(1));
  // Cancelled before the count is read, at a point where the client has already left.
  bridge->cancel();
  EXPECT_EQ(received_.count(), 0u);
}

TEST_F(BridgeReads, ABodySilentPastTheLimitIsGivenUp) {
  WireFake fake([](const WireRequest&) {
    return WireAnswer{.steps = {{0ms, kStreamHead + event_chunk(1)}, {kSilence, event_chunk(2) + "0\r\n\r\n"}}};
  });
  auto bridge = transport(fake);
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->send(kCall));
  ASSERT_TRUE(received_.wait_for(1));
  // The client left before the second event was due.
  ASSERT_TRUE(fake.wait_for_clients_leaving(1));
  bridge->cancel();
  EXPECT_EQ(received_.count(), 1u);
}

}  // namespace
}  // namespace vlm::mcp_stdio
