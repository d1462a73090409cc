// The local MCP endpoint against peers that do not play by the rules: any process on the machine
// can connect without the token, send what it likes as slowly or as fast as it likes, and keep
// connections open. Each test plays such a peer on a plain socket against the real server.
#include <sys/socket.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/program_stop_lowered.hpp"
#include "local_server_fixture.hpp"
#include "mcp/local_server/body_deadline.hpp"
#include "mcp/local_server/loopback_http.hpp"
#include "raw_peer.hpp"
#include "web/http/client.hpp"

namespace vlm::local_mcp {
namespace {

using namespace vlm::local_mcp::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kDiscover = R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})";
// The names the server's own threads carry in the system's thread list.
const std::vector<std::string> kServerThreads = {"mcp listener", "mcp connection"};

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }

// A case of the tables below shows as its name when a test fails.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

Headers sorted(Headers headers) {
  std::ranges::sort(headers);
  return headers;
}

class HostilePeers : public LocalServerTest {
 protected:
  void TearDown() override {
    set_body_read_time_for_tests(kBodyReadTime);
    LocalServerTest::TearDown();
  }

  // {HOST}, {TOKEN} and {AUTH} (the Authorization header's line without its end, or a harmless
  // header in its place) filled in.
  std::string fill(std::string text, bool with_token) {
    const std::pair<std::string, std::string> values[] = {
        {"{AUTH}", with_token ? "Authorization: Bearer " + token() : std::string("X-Caller: anyone")},
        {"{HOST}", endpoint_.host},
        {"{TOKEN}", token()}};
    for (const auto& [placeholder, value] : values) {
      for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
      }
    }
    return text;
  }

  // Waits until the server's threads are gone; what is left after `within`.
  std::vector<std::string> server_threads_after(milliseconds within) {
    const auto deadline = Clock::now() + within;
    auto left = threads_named(kServerThreads);
    while (!left.empty() && Clock::now() < deadline) {
      std::this_thread::yield();
      left = threads_named(kServerThreads);
    }
    return left;
  }

  // Starts the server and lets go of the connections the program's own agent keeps to it, so
  // that the test's connections are the only ones on the port.
  void start_alone() {
    start();
    // The agent's own connection would go on using the endpoint: its standing stream's GET goes
    // out from a thread of its own, at any moment, and its connection then holds a place. It is
    // closed first; its client may still be finishing a request on a connection when asked.
    ASSERT_TRUE(mcp::close_mcp_connection(*connections_, mcp::kLocalServerId));
    const auto deadline = Clock::now() + seconds(10);
    for (http::close_idle_connections_for_tests(); sockets_on_port(endpoint_.port) != 1;
         http::close_idle_connections_for_tests()) {
      ASSERT_LT(Clock::now(), deadline) << "the agent's connections stayed open";
      std::this_thread::yield();
    }
  }

  // Waits until the server has taken each of `peers` from the listener's queue: it holds the
  // connection, or has closed it. False after `within`.
  bool all_taken(const std::vector<RawPeer*>& peers, milliseconds within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      const auto held = sockets_on_port_peers(endpoint_.port);
      const bool taken = std::ranges::all_of(peers, [&](const auto& peer) {
        return std::ranges::find(held, peer->local_port()) != held.end() || !peer->still_open();
      });
      if (taken) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
  }

  // Waits until `count` sockets are on the server's port (listener included); false after `within`.
  bool sockets_reach(std::size_t count, milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (sockets_on_port(endpoint_.port) != count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// A peer thread that sends one byte of a head every two seconds on each of its connections,
// until the test ends it.
class Dripper {
 public:
  explicit Dripper(std::vector<std::unique_ptr<RawPeer>>& peers)
      : thread_([this, &peers] {
          const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n";
          std::unique_lock lock(mutex_);
          for (std::size_t at = 0; !done_; at = (at + 1) % head.size()) {
            for (auto& peer : peers) (void)peer->send(head.substr(at, 1));
            done_changed_.wait_for(lock, seconds(2), [this] { return done_; });
          }
        }) {}
  ~Dripper() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

TEST_F(HostilePeers, IdleAndDrippingConnectionsWithoutTheTokenDelayNoAuthorisedRequest) {
  start();
  const std::string session = open_session();
  std::vector<std::unique_ptr<RawPeer>> idle;
  std::vector<std::unique_ptr<RawPeer>> dripping;
  // More than the server holds, one after another, each taken by the server before the next: a
  // flood that overran the listener's queue would be refused by the system rather than held.
  for (std::size_t i = 0; i < std::max<std::size_t>(200, kMaxConnections + 72); ++i) {
    auto& group = i % 2 == 0 ? idle : dripping;
    group.push_back(std::make_unique<RawPeer>(endpoint_.port));
    ASSERT_TRUE(group.back()->connected());
    ASSERT_TRUE(all_taken({group.back().get()}, seconds(10))) << i;
  }
  Dripper dripper(dripping);

  RawPeer asking(endpoint_.port);
  ASSERT_TRUE(asking.connected());
  const auto asked = Clock::now();
  ASSERT_TRUE(asking.send(post(ping(7), session)));
  const auto answer = asking.read_answer(seconds(3));
  const auto took = Clock::now() - asked;
  const std::size_t server_sockets = sockets_on_port(endpoint_.port);

  ASSERT_TRUE(answer) << "no answer within 3 s";
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, pong(7));
  EXPECT_LT(took, seconds(3));
  // The listener and at most the bound of connections; the rest wait in the system's queue or
  // were closed, and hold none of the process's descriptors.
  EXPECT_LE(server_sockets, kMaxConnections + 1);
}

struct OversizedHead {
  std::string name;
  std::string opening;
  std::string filler;  // repeated for 64 MiB
};

class OversizedHeads : public HostilePeers, public ::testing::WithParamInterface<OversizedHead> {};

TEST_P(OversizedHeads, AreRefused400WithoutBeingBuffered) {
  start();
  ASSERT_FALSE(open_session().empty());
  std::string piece;
  while (piece.size() < (1u << 20)) piece += GetParam().filler;
  ASSERT_TRUE(reset_peak_memory());
  const std::size_t before = memory_figure("VmRSS");

  RawPeer peer(endpoint_.port);
  ASSERT_TRUE(peer.connected());
  std::thread sender([&] {
    // Until the 64 MiB are out or the server ends the connection.
    if (!peer.send(GetParam().opening)) return;
    for (int i = 0; i < 64 && peer.send(piece); ++i) {
    }
  });
  const auto answer = peer.read_answer(seconds(20));
  const bool ended = peer.ends_within(seconds(20));
  sender.join();
  const std::size_t peak = memory_figure("VmHWM");

  EXPECT_LT(peak - before, 8u << 20) << "the server grew from " << before << " to " << peak << " bytes";
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(answer->body, "");
  EXPECT_TRUE(ended);
}

INSTANTIATE_TEST_SUITE_P(Cases, OversizedHeads,
                         ::testing::Values(OversizedHead{"request_line", "POST /", "a"},
                                           OversizedHead{"headers", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                                         "X-Pad: " + std::string(1000, 'a') + "\r\n"}),
                         [](const auto& info) { return info.param.name; });

// A head of `fields` fields in all (Host and "X-Fn: n" after it) from a peer without the token.
std::string head_of_fields(const std::string& host, std::size_t fields) {
  std::string head = "GET /mcp HTTP/1.1\r\nHost: " + host + "\r\n";
  for (std::size_t i = 1; i < fields; ++i) head += "X-F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  return head + "\r\n";
}

struct FieldCount {
  std::string name;
  std::size_t fields;
  int status;
  bool ends;
};

class FieldCounts : public HostilePeers, public ::testing::WithParamInterface<FieldCount> {};

TEST_P(FieldCounts, PastTheCapAreRefused400BeforeTheGuardAndTheConnectionEnds) {
  start();
  RawPeer peer(endpoint_.port);
  ASSERT_TRUE(peer.send(head_of_fields(endpoint_.host, GetParam().fields)));
  const auto answer = peer.read_answer();
  ASSERT_TRUE(answer);
  // The first answer is the refusal of the head: nothing of the guard's comes before it.
  EXPECT_EQ(answer->status, GetParam().status) << answer->status_line;
  EXPECT_EQ(answer->body, "");
  if (GetParam().ends) {
    EXPECT_EQ(sorted(answer->headers), sorted(Headers{{"Content-Length", "0"}, {"Connection", "close"}}));
    EXPECT_TRUE(peer.ends_within(seconds(10)));
  } else {
    EXPECT_EQ(answer->header("WWW-Authenticate"), "Bearer");
    EXPECT_TRUE(peer.still_open());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FieldCounts,
                         ::testing::Values(FieldCount{"at_the_cap", kMaxHeaderFields, 401, false},
                                           FieldCount{"one_past_the_cap", kMaxHeaderFields + 1, 400, true},
                                           FieldCount{"far_past_the_cap", 3'000, 400, true}),
                         [](const auto& info) { return info.param.name; });

// Many connections without the token, each sending a 16 KB head made of many empty fields,
// against as many sending heads of the same size made of two long fields: what the server holds
// for the first is about what it holds for the second (with the field list unbounded it was about
// five times as much).
TEST_F(HostilePeers, ManyFieldHeadsCostTheServerAboutWhatFewFieldHeadsOfTheSameSizeDo) {
  start_alone();
  constexpr std::size_t kPeers = 200;
  const std::string request_line = "GET /mcp HTTP/1.1\r\n";
  std::string many_fields = request_line;
  for (int i = 0; i < 3'800; ++i) many_fields += "a:\r\n";
  many_fields += "\r\n";
  const std::size_t long_field = (many_fields.size() - request_line.size() - 2) / 2 - 5;
  std::string few_fields = request_line + "a: " + std::string(long_field, 'x') + "\r\n";
  few_fields += "b: " + std::string(many_fields.size() - few_fields.size() - 7, 'y') + "\r\n\r\n";
  ASSERT_EQ(few_fields.size(), many_fields.size());
  ASSERT_LE(many_fields.size(), kMaxHeadBytes);

  // The growth of the process's resident memory once the server has read every peer's head, as
  // each peer's answer tells, with the peers' connections still open.
  const auto growth = [&](const std::string& head, int status, std::vector<std::unique_ptr<RawPeer>>& peers) {
    const auto before = static_cast<long long>(memory_figure("VmRSS"));
    for (std::size_t i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<RawPeer>(endpoint_.port));
      EXPECT_TRUE(peers.back()->send(head)) << i;
    }
    for (auto& peer : peers) {
      const auto answer = peer->read_answer();
      EXPECT_TRUE(answer && answer->status == status) << (answer ? answer->status_line : "no answer");
    }
    return static_cast<long long>(memory_figure("VmRSS")) - before;
  };

  std::vector<std::unique_ptr<RawPeer>> many_peers;
  const long long many = growth(many_fields, 400, many_peers);
  for (auto& peer : many_peers) EXPECT_TRUE(peer->ends_within(seconds(10)));
  many_peers.clear();
  ASSERT_TRUE(sockets_reach(1, seconds(10)));
  std::vector<std::unique_ptr<RawPeer>> few_peers;
  const long long few = growth(few_fields, 401, few_peers);
  for (auto& peer : few_peers) EXPECT_TRUE(peer->still_open());

  std::printf("resident memory growth for %zu peers: many-field heads %lld KiB, few-field heads %lld KiB\n", kPeers,
              many / 1024, few / 1024);
#if defined(__SANITIZE_THREAD__)
  // The peers' traffic has been through the server, which is what the thread sanitizer looks at;
  // its own bookkeeping for each small allocation outweighs what the server keeps, so the two
  // growths say nothing of the server there.
  GTEST_SKIP() << "the thread sanitizer's own bookkeeping for each small allocation outweighs what the server keeps";
#endif
  // A generous margin over the few-field figure: what the field list cost was several times it.
  EXPECT_LT(many, 2 * std::max(few, 0LL) + (16LL << 20)) << "many-field " << many << " B, few-field " << few << " B";
}

struct EarlyRefusal {
  std::string name;
  std::string target;
  bool token;
  std::string more_headers;
  int status;
};

class RefusalsBeforeTheBody : public HostilePeers, public ::testing::WithParamInterface<EarlyRefusal> {};

TEST_P(RefusalsBeforeTheBody, NeverTakeTheBodyForTheNextRequest) {
  start();
  const std::string session = open_session();
  // The refused request's 20 KB body is itself an authorised ping (id 666), its JSON padded
  // with blanks; after it comes the ping the peer means (id 7).
  std::size_t pad = 20'000 - post(ping(666), session).size();
  std::string smuggled = post(ping(666) + std::string(pad, ' '), session);
  // The padding made the declared length longer by a few digits.
  pad -= smuggled.size() - 20'000;
  smuggled = post(ping(666) + std::string(pad, ' '), session);
  ASSERT_EQ(smuggled.size(), 20'000u);
  std::string refused = "POST " + GetParam().target + " HTTP/1.1\r\nHost: " + endpoint_.host + "\r\n";
  if (GetParam().token) refused += "Authorization: Bearer " + token() + "\r\n";
  refused += GetParam().more_headers + "Content-Type: application/json\r\nContent-Length: 20000\r\n\r\n";

  RawPeer peer(endpoint_.port);
  ASSERT_TRUE(peer.send(refused + smuggled + post(ping(7), session)));
  const auto first = peer.read_answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, GetParam().status);
  // Its own answer, or the end of the connection; never an answer made from the body.
  if (const auto next = peer.read_answer()) {
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, pong(7));
  } else {
    EXPECT_TRUE(peer.ended());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalsBeforeTheBody,
                         ::testing::Values(EarlyRefusal{"no_token", "/mcp", false, "", 401},
                                           EarlyRefusal{"other_origin", "/mcp", true, "Origin: https://evil.example\r\n",
                                                        403},
                                           EarlyRefusal{"query", "/mcp?x=1", true, "", 400}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HostilePeers, AContentLengthOverTheLimitIsRefused413AtOnceWithoutItsBody) {
  start();
  RawPeer peer(endpoint_.port);
  const auto asked = Clock::now();
  ASSERT_TRUE(peer.send("POST /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\nAuthorization: Bearer " + token() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 1000000000000\r\n\r\n"));
  const auto answer = peer.read_answer(seconds(5));
  ASSERT_TRUE(answer) << "no answer within 5 s";
  EXPECT_LT(Clock::now() - asked, seconds(2));
  EXPECT_EQ(answer->status, 413);
  // Not a byte of the body was sent and none is waited for: the connection ends.
  EXPECT_TRUE(peer.ends_within(seconds(5)));
}

struct RefusalCase {
  std::string name;
  std::string request_line;
  bool token;
  std::string more_headers;
  std::optional<std::string> body;
  std::optional<std::string> declared_length;  // when the body sent is not all there is
  int status;
  Headers headers;
  bool late = false;  // the body's time is shortened and the body never completes
};

class RefusalHeaders : public HostilePeers, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalHeaders, AreExactlyTheFramingAndTheChallenge) {
  const RefusalCase& c = GetParam();
  if (c.late) set_body_read_time_for_tests(milliseconds(300));
  start();
  std::string request = c.request_line + "\r\nHost: {HOST}\r\n" + (c.token ? "{AUTH}\r\n" : "") + c.more_headers;
  if (c.declared_length || c.body) {
    request += "Content-Length: " + c.declared_length.value_or(std::to_string(fill(c.body.value_or(""), true).size())) +
               "\r\n";
  }
  request += "\r\n" + c.body.value_or("");
  RawPeer peer(endpoint_.port);
  ASSERT_TRUE(peer.send(fill(request, true)));
  const auto answer = peer.read_answer();
  ASSERT_TRUE(answer);
  // No interim answer comes first, whatever the peer asked for.
  EXPECT_EQ(answer->status, c.status) << answer->status_line;
  EXPECT_EQ(sorted(answer->headers), sorted(c.headers));
  EXPECT_EQ(answer->body, "");
}

const Headers kBare = {{"Content-Length", "0"}};
const Headers kBareClosing = {{"Content-Length", "0"}, {"Connection", "close"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalHeaders,
    ::testing::Values(RefusalCase{"no_token",
                                  "GET /mcp HTTP/1.1",
                                  false,
                                  "",
                                  std::nullopt,
                                  std::nullopt,
                                  401,
                                  {{"Content-Length", "0"}, {"WWW-Authenticate", "Bearer"}}},
                      RefusalCase{"no_token_expecting_continue",
                                  "POST /mcp HTTP/1.1",
                                  false,
                                  "Expect: 100-continue\r\n",
                                  std::nullopt,
                                  "20",
                                  401,
                                  {{"Content-Length", "0"}, {"WWW-Authenticate", "Bearer"}, {"Connection", "close"}}},
                      RefusalCase{"query", "GET /mcp?x HTTP/1.1", true, "", std::nullopt, std::nullopt, 400, kBare},
                      RefusalCase{"other_origin", "POST /mcp HTTP/1.1", true, "Origin: https://evil.example\r\n", "{}",
                                  std::nullopt, 403, kBareClosing},
                      RefusalCase{"over_the_limit", "POST /mcp HTTP/1.1", true, "Expect: 100-continue\r\n", std::nullopt,
                                  "524289", 413, kBareClosing},
                      RefusalCase{"late_body", "POST /mcp HTTP/1.1", true, "", "{", "10", 408, kBareClosing, true},
                      RefusalCase{"not_json", "POST /mcp HTTP/1.1", true, "", "{", std::nullopt, 400, kBare},
                      RefusalCase{"token_in_body", "POST /mcp HTTP/1.1", true, "", "\"{TOKEN}\"", std::nullopt, 400, kBare},
                      RefusalCase{"malformed_head", "GET /mcp HTTP/1.1 x", true, "", std::nullopt, std::nullopt, 400,
                                  kBareClosing}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostilePeers, AnAuthorisedRequestExpectingContinueGetsItOnceTheChecksPassed) {
  start();
  RawPeer peer(endpoint_.port);
  const std::string request = post(kDiscover, {}, "Expect: 100-continue\r\n");
  const auto head_end = request.find("\r\n\r\n") + 4;
  ASSERT_TRUE(peer.send(request.substr(0, head_end)));
  const auto interim = peer.read_answer();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(peer.send(request.substr(head_end)));
  const auto answer = peer.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(json::parse(answer->body)["result"].contains("supportedVersions")) << answer->body;
}

struct Expectation {
  std::string name;
  std::string version;
  bool interim;
};

class ExpectContinue : public HostilePeers, public ::testing::WithParamInterface<Expectation> {};

// The body follows the head at once: an interim answer would come before the answer.
TEST_P(ExpectContinue, IsAnsweredWithTheInterimOnlyFromHttp11On) {
  start();
  std::string request = post(kDiscover, {}, "Expect: 100-continue\r\n");
  request.replace(request.find("HTTP/1.1"), 8, GetParam().version);
  RawPeer peer(endpoint_.port);
  ASSERT_TRUE(peer.send(request));
  auto answer = peer.read_answer();
  ASSERT_TRUE(answer);
  if (GetParam().interim) {
    EXPECT_EQ(answer->status_line, "HTTP/1.1 100 Continue");
    answer = peer.read_answer();
    ASSERT_TRUE(answer);
  }
  EXPECT_EQ(answer->status, 200) << answer->status_line;
  EXPECT_TRUE(json::parse(answer->body, nullptr, false)["result"].contains("supportedVersions")) << answer->body;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpectContinue,
                         ::testing::Values(Expectation{"http_0_9", "HTTP/0.9", false},
                                           Expectation{"http_1_0", "HTTP/1.0", false},
                                           Expectation{"http_1_1", "HTTP/1.1", true},
                                           Expectation{"http_2_0", "HTTP/2.0", true}),
                         [](const auto& info) { return info.param.name; });

struct RequestLine {
  std::string name;
  std::string request;  // {AUTH} stands for the Authorization line
  int without_token;
  int with_token;
};

class RequestLines : public HostilePeers, public ::testing::WithParamInterface<RequestLine> {};

TEST_P(RequestLines, AreAnsweredByTheGuardsRules) {
  start();
  for (const bool with_token : {false, true}) {
    RawPeer peer(endpoint_.port);
    ASSERT_TRUE(peer.send(fill(GetParam().request, with_token)));
    const auto answer = peer.read_answer();
    ASSERT_TRUE(answer) << with_token;
    EXPECT_EQ(answer->status, with_token ? GetParam().with_token : GetParam().without_token) << with_token;
    if (answer->status == 401) {
      EXPECT_EQ(answer->header("WWW-Authenticate"), "Bearer");
    }
  }
}

std::string discover_request(std::string_view version, std::string_view line_end) {
  std::string request = "POST /mcp " + std::string(version);
  for (const std::string& line :
       {std::string("Host: {HOST}"), std::string("{AUTH}"), std::string("Accept: application/json"),
        "Content-Length: " + std::to_string(kDiscover.size()), std::string()}) {
    request += std::string(line_end) + line;
  }
  return request + std::string(line_end) + kDiscover;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLines,
    ::testing::Values(
        RequestLine{"options", "OPTIONS /mcp HTTP/1.1\r\nHost: {HOST}\r\n{AUTH}\r\n\r\n", 401, 405},
        RequestLine{"trace", "TRACE /mcp HTTP/1.1\r\nHost: {HOST}\r\n{AUTH}\r\n\r\n", 401, 405},
        RequestLine{"unknown_method", "BREW /mcp HTTP/1.1\r\nHost: {HOST}\r\n{AUTH}\r\n\r\n", 401, 405},
        RequestLine{"bad_range", "GET /mcp HTTP/1.1\r\nHost: {HOST}\r\n{AUTH}\r\nRange: bytes=9-1,x\r\n\r\n", 401, 405},
        RequestLine{"http_2_0_line", discover_request("HTTP/2.0", "\r\n"), 401, 200},
        RequestLine{"lf_only_lines", discover_request("HTTP/1.1", "\n"), 401, 200},
        RequestLine{"long_target", "GET /" + std::string(9'000, 'a') + " HTTP/1.1\r\nHost: {HOST}\r\n{AUTH}\r\n\r\n", 400,
                    400}),
    [](const auto& info) { return info.param.name; });

std::string compressed(std::string_view text, int window_bits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

struct Coding {
  std::string name;
  int window_bits;  // zlib's: 31 writes the gzip form, 15 the deflate (zlib) form
};

class ContentCodings : public HostilePeers, public ::testing::WithParamInterface<Coding> {};

TEST_P(ContentCodings, AreNotDecodedSoTheBodyIsNotJson) {
  start();
  RawPeer peer(endpoint_.port);
  ASSERT_TRUE(
      peer.send(post(compressed(kDiscover, GetParam().window_bits), {}, "Content-Encoding: " + GetParam().name + "\r\n")));
  const auto answer = peer.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
}

INSTANTIATE_TEST_SUITE_P(Cases, ContentCodings, ::testing::Values(Coding{"gzip", 31}, Coding{"deflate", 15}),
                         [](const auto& info) { return info.param.name; });

struct Pipeline {
  std::string name;
  bool tokenless_first;  // a GET without the token before the two pings
};

class Pipelines : public HostilePeers, public ::testing::WithParamInterface<Pipeline> {};

TEST_P(Pipelines, AreAnsweredInOrder) {
  start();
  const std::string session = open_session();
  std::string requests = GetParam().tokenless_first ? "GET /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\n\r\n" : "";
  requests += post(ping(1), session) + post(ping(2), session);
  RawPeer peer(endpoint_.port);
  ASSERT_TRUE(peer.send(requests));
  if (GetParam().tokenless_first) {
    const auto refused = peer.read_answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }
  for (const int id : {1, 2}) {
    const auto answer = peer.read_answer();
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, pong(id));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Pipelines,
                         ::testing::Values(Pipeline{"two_pings", false}, Pipeline{"after_a_refusal", true}),
                         [](const auto& info) { return info.param.name; });

struct ChunkedCase {
  std::string name;
  std::string encoding;  // the Transfer-Encoding value
  std::string body;      // as sent
  bool with_length;      // a Content-Length besides
  int status;
  bool ends;
};

class ChunkedBodies : public HostilePeers, public ::testing::WithParamInterface<ChunkedCase> {};

TEST_P(ChunkedBodies, AreReadWithinTheLimitOrRefused413) {
  const ChunkedCase& c = GetParam();
  start();
  const std::string& body = c.body;
  std::string request = "POST /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\nAuthorization: Bearer " + token() +
                        "\r\nAccept: application/json\r\nTransfer-Encoding: " + c.encoding + "\r\n";
  if (c.with_length) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  RawPeer peer(endpoint_.port);
  ASSERT_TRUE(peer.send(request + "\r\n" + body));
  const auto answer = peer.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, c.status);
  if (c.ends) {
    EXPECT_EQ(answer->header("Connection"), "close");
  }
  EXPECT_EQ(c.ends, peer.ends_within(seconds(c.ends ? 10 : 0)));
}

// One chunk of a chunked body: its size in hexadecimal digits, any extension, the data.
std::string chunk(std::string_view data, std::string_view extension = {}) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof(digits), data.size(), 16).ptr;
  return std::string(digits, end) + std::string(extension) + "\r\n" + std::string(data) + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedBodies,
    ::testing::Values(
        ChunkedCase{"in_two_chunks_with_a_trailer", "chunked",
                    chunk(kDiscover.substr(0, 10)) + chunk(kDiscover.substr(10), ";x=y") + "0\r\nX-T: 1\r\n\r\n", false, 200,
                    false},
        ChunkedCase{"over_the_limit", "chunked",
                    chunk(std::string(300'000, ' ')) + chunk(std::string(300'000, ' ')) + "0\r\n\r\n", false, 413, true},
        ChunkedCase{"bad_size_line", "chunked", "zz\r\n{}\r\n0\r\n\r\n", false, 413, true},
        ChunkedCase{"with_a_length_besides", "chunked", "2\r\n{}\r\n0\r\n\r\n", true, 413, true},
        ChunkedCase{"other_coding", "gzip, chunked", "2\r\n{}\r\n0\r\n\r\n", false, 413, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostilePeers, ASecondListenerCannotBindThePort) {
  start();
  platform::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(other);
  const int on = 1;
  ASSERT_EQ(::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
  ASSERT_EQ(::setsockopt(other.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(endpoint_.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST_F(HostilePeers, TheOldestConnectionWithoutACheckedRequestMakesRoomForANewOne) {
  start_alone();
  // The oldest connections are a host's: one idle after its answer, one whose authorised
  // request is still arriving.
  RawPeer kept(endpoint_.port);
  ASSERT_TRUE(kept.send(post(kDiscover)));
  ASSERT_TRUE(kept.read_answer());
  RawPeer busy(endpoint_.port);
  begin_checked_request(busy, kDiscover);
  std::vector<std::unique_ptr<RawPeer>> waiting;
  for (std::size_t i = 2; i < kMaxConnections; ++i) {
    waiting.push_back(std::make_unique<RawPeer>(endpoint_.port));
    // Only the first is idle; the others have begun a head.
    if (i > 2) {
      ASSERT_TRUE(waiting.back()->send("P"));
    }
  }
  ASSERT_TRUE(sockets_reach(kMaxConnections + 1, seconds(10)));

  // Each newcomer stays open, so that the next one needs room too.
  std::vector<std::unique_ptr<RawPeer>> newcomers;
  for (std::size_t newcomer = 0; newcomer < 2; ++newcomer) {
    newcomers.push_back(std::make_unique<RawPeer>(endpoint_.port));
    ASSERT_TRUE(newcomers.back()->send("GET /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\n\r\n"));
    const auto refused = newcomers.back()->read_answer(seconds(10));
    ASSERT_TRUE(refused) << newcomer;
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(waiting[newcomer]->ends_within(seconds(10))) << newcomer;
  }
  EXPECT_TRUE(waiting[2]->still_open());
  ASSERT_TRUE(busy.send(kDiscover));
  const auto answer = busy.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(kept.send(post(kDiscover)));
  const auto again = kept.read_answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(HostilePeers, AStopEndsWithinMomentsWithAnIdleAndADrippingConnectionOpen) {
  start_alone();
  RawPeer idle(endpoint_.port);
  // A refusal without a body keeps the connection: it is idle now, between requests.
  ASSERT_TRUE(idle.send("GET /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\n\r\n"));
  const auto refused = idle.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  std::vector<std::unique_ptr<RawPeer>> dripping;
  dripping.push_back(std::make_unique<RawPeer>(endpoint_.port));
  Dripper dripper(dripping);
  ASSERT_TRUE(sockets_reach(3, seconds(10)));

  const auto asked = Clock::now();
  ASSERT_TRUE(server_->stop_command());
  EXPECT_LT(Clock::now() - asked, seconds(2));
  EXPECT_EQ(server_threads_after(seconds(2)), std::vector<std::string>{});
  EXPECT_TRUE(idle.ends_within(seconds(1)));
  EXPECT_TRUE(dripping.front()->ends_within(seconds(1)));
}

TEST_F(HostilePeers, AStopClosesWhatOutlivesTheGraceAndLeavesNoThread) {
  start();
  // Past the checks, its body still to come: the stop lets it finish, for five seconds.
  RawPeer slow(endpoint_.port);
  begin_checked_request(slow, kDiscover);

  const auto asked = Clock::now();
  ASSERT_TRUE(server_->stop_command());
  const auto took = Clock::now() - asked;
  EXPECT_GE(took, seconds(5));
  EXPECT_LT(took, seconds(8));
  EXPECT_EQ(server_threads_after(seconds(2)), std::vector<std::string>{});
  EXPECT_TRUE(slow.ends_within(seconds(1)));
  EXPECT_FALSE(server_->status().stopping);
}

// At the program's end nothing waits for a host: a request past the checks whose body is still
// to come and an idle kept-alive connection close at once, whether the server is released then or
// its user stops it, and its end holds the program's for no more than moments.
enum class ServerEnd { Released, StoppedByItsUser };

struct ProgramEndCase {
  std::string name;
  ServerEnd end;
};

void PrintTo(const ProgramEndCase& c, std::ostream* out) { *out << c.name; }

class AtTheProgramsEnd : public HostilePeers, public ::testing::WithParamInterface<ProgramEndCase> {};

TEST_P(AtTheProgramsEnd, AHostStoppedMidRequestHoldsNothing) {
  const vlm::testing::ProgramStopLowered lowered;
  start();
  RawPeer slow(endpoint_.port);
  begin_checked_request(slow, kDiscover);
  ASSERT_TRUE(slow.send(kDiscover.substr(0, 20)));
  RawPeer idle(endpoint_.port);
  ASSERT_TRUE(idle.send(post(kDiscover)));
  const auto answered = idle.read_answer();
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200);

  util::request_program_stop();
  const auto asked = Clock::now();
  if (GetParam().end == ServerEnd::Released) {
    std::weak_ptr<LocalMcpServer> alive = server_;
    server_.reset();
    EXPECT_TRUE(alive.expired()) << "something else still held the server";
  } else {
    const Status stopped = server_->stop_command();
    EXPECT_TRUE(stopped) << stopped.error().display();
  }
  EXPECT_LT(Clock::now() - asked, seconds(1)) << "the server's end waited for a host";
  EXPECT_EQ(server_threads_after(seconds(2)), std::vector<std::string>{});
  EXPECT_TRUE(slow.ends_within(seconds(1)));
  EXPECT_TRUE(idle.ends_within(seconds(1)));
}

INSTANTIATE_TEST_SUITE_P(Ends, AtTheProgramsEnd,
                         ::testing::Values(ProgramEndCase{"TheServerIsReleased", ServerEnd::Released},
                                           ProgramEndCase{"ItsUserStopsIt", ServerEnd::StoppedByItsUser}),
                         [](const auto& info) { return info.param.name; });

// Ways the listener's loop can fail, met through the test seam at its wait and accept.
struct ListenerFailure {
  std::string name;
  ListenerFault fault;
  bool abnormal;  // an exception, logged as an abnormal end
};

class ListenerFailures : public HostilePeers, public ::testing::WithParamInterface<ListenerFailure> {
 protected:
  void TearDown() override {
    set_listener_fault_for_tests(std::nullopt);
    HostilePeers::TearDown();
  }
};

TEST_P(ListenerFailures, EndTheEndpointAsAStopDoes) {
  log_here();
  start_alone();
  // A connection idle after a refusal, one whose head is arriving, one past the checks whose
  // body is still to come.
  RawPeer idle(endpoint_.port);
  ASSERT_TRUE(idle.send("GET /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\n\r\n"));
  ASSERT_TRUE(idle.read_answer());
  RawPeer arriving(endpoint_.port);
  ASSERT_TRUE(arriving.send("POST /mcp HTTP/1.1\r\n"));
  RawPeer busy(endpoint_.port);
  begin_checked_request(busy, kDiscover);
  ASSERT_TRUE(sockets_reach(4, seconds(10)));
  const std::size_t abnormal_before = threads::abnormal_end_count();

  set_listener_fault_for_tests(GetParam().fault);
  // A new peer wakes the listener, which meets the fault.
  RawPeer waking(endpoint_.port);
  EXPECT_TRUE(idle.ends_within(seconds(10)));
  EXPECT_TRUE(arriving.ends_within(seconds(10)));
  // The request in progress is answered, as at a stop, and its connection closed.
  ASSERT_TRUE(busy.send(kDiscover));
  const auto answer = busy.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_TRUE(busy.ends_within(seconds(10)));
  EXPECT_EQ(server_threads_after(seconds(10)), std::vector<std::string>{});
  const LocalServerStatus ended = server_->status();
  EXPECT_FALSE(ended.running);
  EXPECT_FALSE(ended.stopping);
  EXPECT_EQ(sockets_on_port(endpoint_.port), 0u);
  EXPECT_EQ(threads::abnormal_end_count(), abnormal_before + (GetParam().abnormal ? 1 : 0));
  const std::string log = logged();
  EXPECT_NE(log.find("local MCP listener failed"), std::string::npos) << log;

  // A stop reports the unexpected end and brings the server back to where it can start again.
  set_listener_fault_for_tests(std::nullopt);
  const Status stopped = server_->stop_command();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Local MCP HTTP server stopped unexpectedly");
  EXPECT_FALSE(server_->status().stopping);
  start();
  EXPECT_FALSE(open_session().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerFailures,
                         ::testing::Values(ListenerFailure{"wait_fails", ListenerFault::PollFails, false},
                                           ListenerFailure{"accept_fails", ListenerFault::AcceptFails, false},
                                           ListenerFailure{"accept_path_throws", ListenerFault::Throws, true}),
                         [](const auto& info) { return info.param.name; });

// The network errors the system may pass on from a new connection at accept; it drops that
// connection, and the listener goes on.
struct PendingNetworkError {
  std::string name;
  int error;
};

class PendingNetworkErrors : public HostilePeers, public ::testing::WithParamInterface<PendingNetworkError> {
 protected:
  void TearDown() override {
    set_accept_error_for_tests(std::nullopt);
    HostilePeers::TearDown();
  }
};

TEST_P(PendingNetworkErrors, DropOnlyTheirConnectionAndTheEndpointServesTheNextRequest) {
  log_here();
  start_alone();
  // A connection idle after a refusal stays open through the error of another.
  RawPeer idle(endpoint_.port);
  ASSERT_TRUE(idle.send("GET /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\n\r\n"));
  ASSERT_TRUE(idle.read_answer());

  set_accept_error_for_tests(GetParam().error);
  RawPeer dropped(endpoint_.port);
  // Taken from the queue, met with the error, and let go.
  EXPECT_TRUE(dropped.ends_within(seconds(10)));
  set_accept_error_for_tests(std::nullopt);

  EXPECT_TRUE(server_->status().running);
  EXPECT_TRUE(idle.still_open());
  ASSERT_TRUE(idle.send("GET /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\n\r\n"));
  const auto answer = idle.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  RawPeer next(endpoint_.port);
  ASSERT_TRUE(next.send("GET /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\n\r\n"));
  const auto refused = next.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_FALSE(open_session().empty());
  const std::string log = logged();
  EXPECT_EQ(log.find("local MCP listener failed"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingNetworkErrors,
                         ::testing::Values(PendingNetworkError{"network_down", ENETDOWN},
                                           PendingNetworkError{"protocol_option", ENOPROTOOPT},
                                           PendingNetworkError{"host_down", EHOSTDOWN},
                                           PendingNetworkError{"not_on_the_network", ENONET},
                                           PendingNetworkError{"host_unreachable", EHOSTUNREACH},
                                           PendingNetworkError{"operation_not_supported", EOPNOTSUPP},
                                           PendingNetworkError{"network_unreachable", ENETUNREACH},
                                           PendingNetworkError{"protocol_error", EPROTO}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::local_mcp
