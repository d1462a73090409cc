// The budgeted streamable HTTP exchanges against the SDK fixture server on 127.0.0.1.
#include "mcp/client/http_transport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "interop_peer.hpp"
#include "mcp/budget/memory.hpp"

namespace vlm::mcp {
namespace {

// Sends single MCP messages to a server process started for each test and checks the delivered
// replies, the reported failure and the return of the memory budget. The fixture begins with a
// roomy limit of 1 GiB, and a test that needs a tight one lowers it just before the exchange under
// test. The exchanges of one test share one guard, and the session id from the initialize reply
// has to go into the headers of the messages after it.
constexpr std::uint64_t kExchangeBase = 32ULL * 1024 * 1024;

const std::string kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                                R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

class BudgetedHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is shared by the process, so it starts from zero here; the tests that expect
    // zero at the end then measure their own exchanges.
    mcp_memory_counter().store(0);
    set_mcp_memory_limit_for_tests(1ULL << 30);
    endpoint_.url = server_.url();
    endpoint_.options = mcp_http_client_options();
  }
  void TearDown() override { set_mcp_memory_limit_for_tests(std::nullopt); }

  std::shared_ptr<FrameBudgetGuard> guard_ = new_frame_budget_guard("HTTP SSE 事件", kMaxSseEventBytes, {});
  // Construction blocks until the server has printed its port, so url() is already valid when
  // SetUp reads it.
  testing::HttpFixture server_{{}};
  HttpEndpoint endpoint_;
};

TEST_F(BudgetedHttp, PostsAMessageDeliversItsReplyAndGivesTheBudgetBack) {
  std::vector<nlohmann::json> received;
  auto exchange = post_mcp_message_budgeted(endpoint_, {}, kInitialize, guard_,
                                            [&](const nlohmann::json& m) { received.push_back(m); }, {});
  ASSERT_TRUE(exchange) << exchange.error().description;
  EXPECT_EQ(exchange->status, 200);
  EXPECT_TRUE(exchange->session_id);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0]["result"]["protocolVersion"], "2025-11-25");
  // Checked while the returned exchange is still alive: the result itself must not keep budget
  // reserved.
  EXPECT_EQ(mcp_memory_counter().load(), 0U);
}

TEST_F(BudgetedHttp, TheReplysSessionIsSeenBeforeAnyOfItsMessages) {
  // The initialize reply wakes the handshake at once; its next message must already know the
  // session the reply's head opened.
  std::optional<std::string> session_at_head;
  std::vector<std::optional<std::string>> session_at_message;
  auto exchange = post_mcp_message_budgeted(
      endpoint_, {}, kInitialize, guard_, [&](const nlohmann::json&) { session_at_message.push_back(session_at_head); }, {},
      [&](const HttpExchange& head) { session_at_head = head.session_id; });
  ASSERT_TRUE(exchange) << exchange.error().description;
  // Without this check two empty optionals would compare equal below, and a missing session would
  // pass.
  ASSERT_TRUE(exchange->session_id);
  ASSERT_EQ(session_at_message.size(), 1U);
  EXPECT_EQ(session_at_message[0], exchange->session_id);
}

TEST_F(BudgetedHttp, AnExchangeWithoutRoomForItsReplyIsNotSent) {
  // Room for the exchange itself, but a quarter of the rest is below 8192 bytes.
  set_mcp_memory_limit_for_tests(kExchangeBase + 4 * 8191);
  bool called = false;
  auto exchange = post_mcp_message_budgeted(endpoint_, {}, kInitialize, guard_,
                                            [&](const nlohmann::json&) { called = true; }, {});
  ASSERT_FALSE(exchange);
  EXPECT_EQ(exchange.error().kind, TransportFailure::Kind::MemoryBudget);
  EXPECT_FALSE(called);
  EXPECT_EQ(mcp_memory_counter().load(), 0U);
}

TEST_F(BudgetedHttp, AnEventLargerThanTheReplysShareTripsTheGuard) {
  std::vector<nlohmann::json> received;
  auto keep = [&](const nlohmann::json& m) { received.push_back(m); };
  auto init = post_mcp_message_budgeted(endpoint_, {}, kInitialize, guard_, keep, {});
  ASSERT_TRUE(init && init->session_id);
  const HttpExchangeHeaders headers{init->session_id, "2025-11-25"};
  ASSERT_TRUE(post_mcp_message_budgeted(endpoint_, headers, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                        guard_, keep, {}));

  // Lowered only after the handshake, which still ran under the 1 GiB limit. The share is 4 *
  // 10000 / 4 = 10000 bytes, and the tool is asked for 20000.
  set_mcp_memory_limit_for_tests(kExchangeBase + 4 * 10000);  // m = 10000
  auto big = post_mcp_message_budgeted(
      endpoint_, headers,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"big","arguments":{"size":20000}}})", guard_, keep,
      {});
  ASSERT_FALSE(big);
  EXPECT_TRUE(guard_->exceeded());
  // The count equals the share, not the 20000 bytes requested.
  EXPECT_EQ(guard_->observed(), 10000U);
  EXPECT_EQ(received.size(), 1U);  // only the initialize reply
  EXPECT_EQ(mcp_memory_counter().load(), 0U);
}

}  // namespace
}  // namespace vlm::mcp
