/*
 * Drives the stdio bridge from end to end: lines written to one pipe are posted to an HTTP
 * endpoint, and the replies are read back as lines from another pipe. BridgeRun runs the bridge on
 * its own thread, while FakeDesktopEndpoint answers on the server's threads and records what it
 * gets under a lock. A test sends "initialize" first, because the fake answers other messages with
 * 404 until they carry the session it hands out. Closing the input ends the bridge normally, and
 * finish() then gives its final status, which the failure tests compare with an exact error.
 */
#include "mcp/stdio/proxy.hpp"

#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/http_fake.hpp"

namespace vlm::mcp_stdio {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Bounds each wait for a line or for the end of the bridge. It is used up only when something has
// gone wrong, so its length doesn't slow down passing tests.
constexpr auto kWait = 10s;

// A desktop MCP endpoint speaking streamable HTTP: it checks the bearer token, opens a session on
// "initialize", answers requests with JSON or an event stream and notifications with 202.
class FakeDesktopEndpoint {
 public:
  // One POST as it arrived. A header that wasn't sent is recorded as an empty string, which is how
  // the first message is shown to carry no session.
  struct Received {
    std::string body;
    std::string session;
    std::string protocol_version;
  };

  FakeDesktopEndpoint() {
    fake_.server().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    // The desktop side's own stream: one notification, then the stream ends.
    fake_.server().Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      // The stream is given just to a request with the right token, session and Accept header. A
      // test that receives the notification has thereby checked all three.
      if (req.get_header_value("Authorization") != "Bearer " + kToken ||
          req.get_header_value("Mcp-Session-Id") != "session-7" || req.get_header_value("Accept") != "text/event-stream") {
        res.status = 405;
        return;
      }
      res.set_content("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n",
                      "text/event-stream");
    });
    fake_.server().Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Recorded so that a test can see that the bridge closes its session when its input ends.
      ended_sessions_.push_back(req.get_header_value("Mcp-Session-Id"));
      res.status = 200;
    });
    // Started after the routes are in place, so no request can meet a server that lacks them.
    fake_.start();
  }
  // Held calls are released before the server stops. Otherwise a handler still waiting on
  // released_ would keep its thread busy and the stop could not complete.
  ~FakeDesktopEndpoint() {
    release();
    fake_.stop();
  }

  std::string endpoint() const { return fake_.base_url() + "/mcp"; }

  std::vector<std::string> ended_sessions() {
    std::lock_guard lock(mutex_);
    return ended_sessions_;
  }
  // Returns a copy made under the lock, because handlers may append while the test looks at the
  // result.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Until released, "tools/call" requests are held without an answer.
  void hold_tool_calls() { holding_ = true; }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  void forget_sessions() { forget_ = true; }

 private:
  // The order of the checks decides what received() shows. A request with the wrong token isn't
  // recorded, while one with a forgotten session is, because recording comes before the session
  // check.
  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer " + kToken) {
      res.status = 401;
      return;
    }
    const auto message = nlohmann::json::parse(req.body);
    {
      std::lock_guard lock(mutex_);
      received_.push_back({req.body, req.get_header_value("Mcp-Session-Id"), req.get_header_value("MCP-Protocol-Version")});
    }
    const std::string method = message.value("method", "");
    // "initialize" is exempt since it is the message that obtains the session. Once forget_ is
    // set, even the right session gets 404.
    if (method != "initialize" && (forget_ || req.get_header_value("Mcp-Session-Id") != "session-7")) {
      res.status = 404;
      return;
    }
    // A JSON-RPC message without an id is a notification and gets no reply, so the status is sent
    // without a body.
    if (!message.contains("id")) {
      res.status = 202;
      return;
    }
    if (method == "initialize") {
      res.set_header("Mcp-Session-Id", "session-7");
      // The id is put back as JSON text, so a string id such as "p" keeps its quotes and a number
      // stays a number.
      res.set_content(R"({"jsonrpc":"2.0","id":)" + message["id"].dump() +
                          R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})",
                      "application/json");
      return;
    }
    if (method == "tools/call") {
      std::unique_lock lock(mutex_);
      // The wait gives up the mutex, so other requests can still be recorded while this one is
      // held. The held call itself is already in received(), which the test of the request limit
      // counts on.
      released_.wait(lock, [this] { return !holding_; });
      const std::string id = message["id"].dump();
      // A progress notification, then the result, as one event stream; the result spans lines.
      const std::string stream =
          "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"
          "data: {\"jsonrpc\":\"2.0\",\"id\":" +
          id +
          ",\n"
          "data:  \"result\":{\"content\":[]}}\n\n";
      // In an event stream, consecutive data lines form one message joined by a line break, and
      // one blank after the colon is dropped. The two lines of the result therefore make a single
      // JSON object.
      res.set_content(stream, "text/event-stream");
      return;
    }
    res.set_content(R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":{}})", "application/json");
  }

  vlm::testing::HttpFake fake_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Received> received_;
  std::vector<std::string> ended_sessions_;
  bool holding_ = false;
  // Atomic because the test sets it without the lock while handlers read it on other threads.
  std::atomic<bool> forget_{false};
};

// Owns both ends of a pipe. Either end can be closed early, and the destructor closes whatever is
// left.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // Marks the end as closed, so that the destructor doesn't close the same number again after
    // the system has given it to another file.
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The bridge running on its own thread between two pipes.
class BridgeRun {
 public:
  BridgeRun(std::string endpoint, std::string token = kToken) {
    // Writing to a pipe without a reader raises SIGPIPE, which would end the whole test program.
    // Ignored, it becomes a write error that the bridge can report, as ClosedOutputEndsTheBridge
    // needs.
    std::signal(SIGPIPE, SIG_IGN);
    // Started in the constructor's body, when both pipes already exist. The endpoint and token are
    // copied into the task, because the constructor's parameters are gone before the bridge is
    // done.
    result_ = std::async(std::launch::async, [this, endpoint, token] {
      return run_desktop_mcp_proxy_on(endpoint, token, input_.read_end(), output_.write_end());
    });
  }
  ~BridgeRun() {
    // The end of input lets the bridge finish if a test left early. The wait that follows keeps
    // the pipes open until the thread has stopped using them.
    input_.close_write();
    // After finish() has taken the result the future is no longer valid, and waiting on it would
    // be undefined.
    if (result_.valid()) result_.wait();
  }

  void send(std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    // A line larger than the pipe's buffer blocks here until the bridge has read enough of it. A
    // failed assertion leaves this function but not the calling test.
    ASSERT_EQ(::write(input_.write_end(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next line on the bridge's output, or "" after the timeout.
  std::string next_line() {
    // One deadline for the whole line, so output that arrives in small pieces can't extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true) {
      // Looked at before reading, since one read may bring several lines. The rest stays in
      // buffer_ for the next call.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd pfd{output_.read_end(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(output_.read_end(), chunk, sizeof chunk);
      // The end of the output and a read error also give "", just like the time-out, so an empty
      // string means no line was available.
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void end_input() { input_.close_write(); }
  // A zero wait asks for the state without blocking. It must not be called after finish(), which
  // uses up the future.
  bool done() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void close_output() { output_.close_read(); }
  // May be called once, since get() empties the future. If the bridge hangs, the failure is noted
  // and the input is closed, because get() would otherwise wait for a bridge that is itself
  // waiting for input.
  Status finish() {
    if (result_.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the bridge did not end";
      end_input();
    }
    return result_.get();
  }

 private:
  Pipe input_;
  Pipe output_;
  std::string buffer_;
  std::future<Status> result_;
};

// The blanks after the commas would vanish if the message were parsed and written out again, so
// comparing bodies shows that the bytes are passed on as they are.
const std::string kInitialize =
    R"({"jsonrpc":"2.0", "id":1, "method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

TEST(DesktopMcpProxy, ForwardsRequestsAndRepliesUnchanged) {
  FakeDesktopEndpoint desktop;
  BridgeRun bridge(desktop.endpoint());

  bridge.send(kInitialize);
  EXPECT_EQ(bridge.next_line(), R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})");
  // The order matters: the session exists by now, and the fake gives its stream just to a request
  // that names it. Reading the notification before the ping keeps the next output line
  // predictable.
  bridge.send(kInitialized);
  // After initialisation the desktop side's own stream delivers its notification.
  EXPECT_EQ(bridge.next_line(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  // A string id, unlike the numbers used elsewhere, shows that the bridge doesn't assume a type
  // for it.
  bridge.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(bridge.next_line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  bridge.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t"}})");
  EXPECT_EQ(bridge.next_line(), R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})");
  // The event's data spanned two lines; on standard output it is one.
  EXPECT_EQ(nlohmann::json::parse(bridge.next_line()),
            nlohmann::json::parse(R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})"));
  bridge.end_input();
  EXPECT_TRUE(bridge.finish().has_value());
  EXPECT_EQ(desktop.ended_sessions(), std::vector<std::string>{"session-7"});

  const auto received = desktop.received();
  // The four POSTs are initialize, initialized, ping and tools/call. The GET for the stream and
  // the DELETE go to other handlers and aren't recorded here.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].body, kInitialize);  // byte for byte, blanks included
  EXPECT_EQ(received[0].session, "");
  // Later messages are forwarded concurrently, so they may arrive in any order.
  std::vector<std::string> later;
  for (std::size_t i = 1; i < received.size(); ++i) {
    later.push_back(received[i].body);
    EXPECT_EQ(received[i].session, "session-7");
    // The version comes from the answer to "initialize" and must accompany each later message.
    EXPECT_EQ(received[i].protocol_version, "2025-06-18");
  }
  EXPECT_THAT(later,
              ::testing::UnorderedElementsAre(kInitialized, R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
                                              R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t"}})"));
}

TEST(DesktopMcpProxy, ADesktopSideWithoutItsOwnStreamIsFine) {
  vlm::testing::HttpFake fake;  // answers GET with 404: it has no such route
  fake.server().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    const auto message = nlohmann::json::parse(req.body);
    if (!message.contains("id")) {
      res.status = 202;
      return;
    }
    // Any session name will do here, as this server doesn't check it.
    res.set_header("Mcp-Session-Id", "s");
    res.set_content(R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":{}})", "application/json");
  });
  fake.start();
  BridgeRun bridge(fake.base_url() + "/mcp");
  bridge.send(kInitialize);
  EXPECT_EQ(bridge.next_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // This is what leads the bridge to ask for the desktop side's stream, which this server refuses.
  bridge.send(kInitialized);
  std::this_thread::sleep_for(100ms);  // time for the refused GET
  // An answer to this ping shows that the bridge went on after the refusal, which is not the case
  // when an open stream breaks off.
  bridge.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(bridge.next_line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  bridge.end_input();
  EXPECT_TRUE(bridge.finish().has_value());
}

TEST(DesktopMcpProxy, EmptyInputEndsWithSuccessAndNoOutput) {
  FakeDesktopEndpoint desktop;
  BridgeRun bridge(desktop.endpoint());
  bridge.end_input();
  EXPECT_TRUE(bridge.finish().has_value());
  EXPECT_TRUE(desktop.received().empty());
}

TEST(DesktopMcpProxy, DropsOverlongAndNonMessageLinesAndGoesOn) {
  FakeDesktopEndpoint desktop;
  BridgeRun bridge(desktop.endpoint());
  // A well-formed message of more than 614400 bytes, so its length is the one reason to drop it.
  const std::string huge = R"({"jsonrpc":"2.0","id":9,"method":"x","params":")" + std::string(600 * 1024, 'a') + "\"}";
  bridge.send(huge);
  bridge.send("not json");
  // Valid JSON with an id and a method but no "jsonrpc" member, which isn't accepted as a message.
  bridge.send(R"({"id":3,"method":"no version"})");
  bridge.send(kInitialize);
  // The first output line already is the reply to "initialize", so the three dropped lines
  // produced no output of their own.
  EXPECT_EQ(bridge.next_line(), R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})");
  bridge.end_input();
  EXPECT_TRUE(bridge.finish().has_value());
  ASSERT_EQ(desktop.received().size(), 1u);
  EXPECT_EQ(desktop.received()[0].body, kInitialize);
}

TEST(DesktopMcpProxy, ANinthPendingMessageEndsTheBridge) {
  FakeDesktopEndpoint desktop;
  BridgeRun bridge(desktop.endpoint());
  bridge.send(kInitialize);
  ASSERT_FALSE(bridge.next_line().empty());
  desktop.hold_tool_calls();
  // Ids 100 to 107. With the fake holding its answers, these eight calls stay pending together.
  for (int i = 0; i < 8; ++i) {
    bridge.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) + R"(,"method":"tools/call"})");
  }
  // Wait until all eight are held by the desktop side. The bridge may already have stopped: the
  // initialisation's finished forward still counts until the bridge has collected it.
  for (int tries = 0; tries < 500 && desktop.received().size() < 9 && !bridge.done(); ++tries)
    std::this_thread::sleep_for(10ms);
  // The ninth pending message, sent just when the eight alone haven't already ended the bridge.
  if (!bridge.done()) bridge.send(R"({"jsonrpc":"2.0","id":200,"method":"ping"})");
  auto result = bridge.finish();
  // Comes after finish(), so the bridge has to end while its calls are still unanswered. The
  // fake's threads are then let go.
  desktop.release();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AppError::invalid("Proxy request limit exceeded"));
  // At most the initialisation and the eight calls. The ping over the limit must not reach the
  // desktop side, and there may be fewer if the bridge stopped early.
  EXPECT_LE(desktop.received().size(), 9u);
}

TEST(DesktopMcpProxy, RefusedCredentialFailsTheRequest) {
  FakeDesktopEndpoint desktop;
  // 64 hexadecimal digits pass the check of the target, so the refusal is the 401 of the endpoint
  // and not an error before the first request.
  BridgeRun bridge(desktop.endpoint(), std::string(64, 'f'));
  bridge.send(kInitialize);
  auto result = bridge.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AppError::other("Desktop MCP proxy request failed"));
}

TEST(DesktopMcpProxy, ForgottenSessionEndsTheBridge) {
  FakeDesktopEndpoint desktop;
  BridgeRun bridge(desktop.endpoint());
  bridge.send(kInitialize);
  ASSERT_FALSE(bridge.next_line().empty());
  desktop.forget_sessions();
  bridge.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  auto result = bridge.finish();
  ASSERT_FALSE(result.has_value());
  // A 404 for a session that had worked is reported as a closed session, not as a failed request.
  EXPECT_EQ(result.error(), AppError::other("Desktop MCP session closed"));
}

// The desktop program ends while the host waits: its open event stream breaks off without its
// last chunk, and the bridge ends without the host having to send anything more.
TEST(DesktopMcpProxy, ADesktopSideThatGoesAwayEndsTheBridge) {
  vlm::testing::HttpFake fake;
  std::mutex mutex;
  std::condition_variable changed;
  bool streaming = false;
  bool gone = false;
  fake.server().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    const auto message = nlohmann::json::parse(req.body);
    if (!message.contains("id")) {
      res.status = 202;
      return;
    }
    res.set_header("Mcp-Session-Id", "s");
    res.set_content(R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":{}})", "application/json");
  });
  fake.server().Get("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
      std::unique_lock lock(mutex);
      if (!streaming) {
        streaming = true;
        changed.notify_all();
        // The eight bytes are an event-stream comment, so the stream is open but no message
        // reaches the output. The provider is called again for the next piece.
        return sink.write(": open\n\n", 8);
      }
      changed.wait(lock, [&] { return gone; });
      return false;  // the connection closes without the stream's last chunk
    });
  });
  fake.start();
  BridgeRun bridge(fake.base_url() + "/mcp");
  bridge.send(kInitialize);
  ASSERT_FALSE(bridge.next_line().empty());
  bridge.send(kInitialized);
  {
    std::unique_lock lock(mutex);
    // The stream must be open before it is broken off. Otherwise the test could end up checking a
    // refused stream, which doesn't end the bridge.
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return streaming; }));
    gone = true;
  }
  changed.notify_all();
  // The input is still open here, so the lost stream alone has to end the bridge.
  auto result = bridge.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AppError::other("Desktop MCP session closed"));
}

TEST(DesktopMcpProxy, ClosedOutputEndsTheBridge) {
  FakeDesktopEndpoint desktop;
  BridgeRun bridge(desktop.endpoint());
  // Closed before anything is sent, so the reply to "initialize" is the first write to fail.
  bridge.close_output();
  bridge.send(kInitialize);
  auto result = bridge.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AppError::other("Cannot write MCP stdio response"));
}

TEST(DesktopMcpProxy, NoDesktopServiceFailsTheRequest) {
  // A port that was just free: nothing listens there.
  std::string endpoint;
  {
    // Leaving this scope destroys the fake before the bridge starts, while the endpoint text stays
    // usable.
    vlm::testing::HttpFake gone;
    gone.start();
    endpoint = gone.base_url() + "/mcp";
  }
  BridgeRun bridge(endpoint);
  bridge.send(kInitialize);
  auto result = bridge.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AppError::other("Desktop MCP proxy request failed"));
}

TEST(DesktopMcpProxy, RefusesABadTargetBeforeReadingInput) {
  // Nothing is sent and the input stays open. A bridge that read first would wait here, and
  // finish() would report that it did not end.
  BridgeRun bridge("http://localhost:9/mcp");
  auto result = bridge.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Proxy requires numeric loopback HTTP /mcp and a 256-bit token");
}

}  // namespace
}  // namespace vlm::mcp_stdio
