// Kept connections against a real HTTPS server on 127.0.0.1 that counts the connections it
// accepted and the TLS handshakes it ran: which transfers leave their connection for the next
// request, which end it, and which may never ride on one made under other pins or trust.
#include "web/http/client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "fakes/https_setup.hpp"

namespace vlm::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpsSetup;

constexpr std::size_t kItemBytes = 1024;
// A DNS label may hold 63 bytes; the resolver refuses a longer one at once, without asking any
// server, so a name with one fails its lookup the same way on every machine.
const std::string kUnresolvableName = std::string(64, 'a') + ".example";

struct Collected {
  ResponseHead head;
  std::string body;
};

std::expected<Collected, TransferError> fetch(const ClientOptions& options, const std::string& url) {
  Collected out;
  ResponseHandler handler;
  handler.on_body = [&](std::string_view chunk) -> Status {
    out.body.append(chunk);
    return {};
  };
  Request request;
  request.url = url;
  auto done = perform(options, request, handler);
  if (!done) return std::unexpected(done.error());
  out.head = *done;
  return out;
}

// Lets a reply that waits go on, or end when its client left.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until open, or until the client is gone; true when opened.
  bool wait(httplib::DataSink& sink) {
    std::unique_lock lock(mutex_);
    while (!open_) {
      changed_.wait_for(lock, 20ms);
      lock.unlock();
      const bool gone = !sink.is_writable();
      lock.lock();
      if (gone) return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class KeptConnection : public ::testing::Test {
 protected:
  KeptConnection() : https_({kUnresolvableName}) {}
  void SetUp() override {
    auto& server = https_.server().server();
    server.Get("/item", [this](const httplib::Request&, httplib::Response& res) {
      ++served_;
      res.set_content(std::string(kItemBytes, 'i'), "application/octet-stream");
    });
    // Two pieces, then the body's end at once.
    server.Get("/two-pieces", [](const httplib::Request&, httplib::Response& res) {
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/plain", [sent](std::size_t, httplib::DataSink& sink) {
        if (++*sent > 2) {
          sink.done();
          return true;
        }
        return sink.write(*sent == 1 ? "first" : "second", *sent == 1 ? 5 : 6);
      });
    });
    // One piece, then nothing until the gate opens.
    server.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      auto gate = gate_;
      res.set_chunked_content_provider("text/plain", [gate](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("first", 5);
        if (!gate->wait(sink)) return false;
        sink.done();
        return true;
      });
    });
    // Announces more than it sends, then drops the connection.
    server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("short", 5);
        return false;
      });
    });
    https_.server().start();
  }
  void TearDown() override { gate_->open(); }

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const { return https_.url(host, path); }
  ClientOptions pinned(const std::string& address) const {
    ClientOptions options;
    options.resolve.push_back(pin_entry(kUnresolvableName, static_cast<std::uint16_t>(https_.port()), {address}));
    return options;
  }
  testing::TlsCounts counts() { return https_.server().tls_counts(); }

  HttpsSetup https_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::atomic<int> served_{0};
};

TEST_F(KeptConnection, SequentialRequestsRideOneConnectionAndOneHandshake) {
  for (int i = 0; i < 20; ++i) {
    auto got = fetch({}, url("/item"));
    ASSERT_TRUE(got) << got.error().detail;
    ASSERT_EQ(got->body.size(), kItemBytes);
  }
  EXPECT_EQ(counts().connections, 1);
  EXPECT_EQ(counts().full_handshakes, 1);
}

class TransferEnding;

// How the transfer before the next one ended, on a connection kept from a first request.
struct Ending {
  std::string name;
  std::function<std::expected<ResponseHead, TransferError>(TransferEnding&)> run;
  std::optional<TransferFailure> failure;  // none: a success
  bool keeps_connection = false;
};

class TransferEnding : public KeptConnection, public ::testing::WithParamInterface<Ending> {
 public:
  // The held reply's first piece arrives, then the caller does `react` (cancels, refuses) from
  // within its own handler; `enough` is the handler's own.
  std::expected<ResponseHead, TransferError> held(const ClientOptions& options,
                                                  std::function<Status(std::stop_source&)> react,
                                                  std::function<bool()> enough = {}) {
    std::stop_source stop;
    ResponseHandler handler;
    handler.on_body = [&](std::string_view) { return react(stop); };
    handler.enough = std::move(enough);
    Request request;
    request.url = url("/held");
    return perform(options, request, handler, stop.get_token());
  }
  std::expected<ResponseHead, TransferError> plain(const std::string& path, std::function<bool()> enough = {}) {
    ResponseHandler handler;
    handler.on_body = [](std::string_view) -> Status { return {}; };
    handler.enough = std::move(enough);
    Request request;
    request.url = url(path);
    return perform({}, request, handler);
  }
};

Status go_on(std::stop_source&) { return {}; }

TEST_P(TransferEnding, DecidesWhetherTheNextRequestRidesOnItsConnection) {
  ASSERT_TRUE(fetch({}, url("/item")));
  ASSERT_EQ(counts().connections, 1);

  auto ended = GetParam().run(*this);
  if (GetParam().failure) {
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().failure, *GetParam().failure);
  } else {
    ASSERT_TRUE(ended) << ended.error().detail;
  }
  gate_->open();

  auto next = fetch({}, url("/item"));
  ASSERT_TRUE(next) << next.error().detail;
  EXPECT_EQ(next->head.status, 200);
  EXPECT_EQ(next->body, std::string(kItemBytes, 'i'));
  EXPECT_EQ(counts().connections, GetParam().keeps_connection ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferEnding,
    ::testing::Values(
        Ending{"a_whole_reply", [](TransferEnding& t) { return t.plain("/two-pieces"); }, std::nullopt, true},
        Ending{"enough_and_the_rest_at_once", [](TransferEnding& t) { return t.plain("/two-pieces", [] { return true; }); },
               std::nullopt, true},
        Ending{"enough_and_the_rest_held_back", [](TransferEnding& t) { return t.held({}, go_on, [] { return true; }); },
               std::nullopt, false},
        Ending{"cancelled",
               [](TransferEnding& t) {
                 return t.held({}, [](std::stop_source& stop) {
                   stop.request_stop();
                   return Status{};
                 });
               },
               TransferFailure::Cancelled, false},
        Ending{"refused_by_the_caller",
               [](TransferEnding& t) {
                 return t.held({}, [](std::stop_source&) -> Status { return fail(AppError::other("enough of that")); });
               },
               TransferFailure::Refused, false},
        Ending{"stalled",
               [](TransferEnding& t) {
                 ClientOptions options;
                 options.stall = StallLimit{1, 300ms};
                 return t.held(options, go_on);
               },
               TransferFailure::Stalled, false},
        Ending{"cut_by_the_server", [](TransferEnding& t) { return t.plain("/cut"); }, TransferFailure::Broken, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(KeptConnection, ADrainedRestThatNeverEndsCostsNoMoreThanItsGrace) {
  ResponseHandler handler;
  handler.on_body = [](std::string_view) -> Status { return {}; };
  handler.enough = [] { return true; };
  Request request;
  request.url = url("/held");
  const auto started = Clock::now();
  auto done = perform({}, request, handler);
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(done->status, 200);
  // The grace is a tenth of a second; the reply itself would wait for the gate for ever.
  EXPECT_LT(Clock::now() - started, 5s);
}

// A connection kept to a pinned name, then requests for that name under other pins.
TEST_F(KeptConnection, ARequestUnderOtherPinsNeverRidesOnAKeptConnection) {
  auto first = fetch(pinned("127.0.0.1"), url("/item", kUnresolvableName));
  ASSERT_TRUE(first) << first.error().detail;
  ASSERT_EQ(served_.load(), 1);

  // Nothing listens on 127.0.0.2: riding on the kept connection is the only way to an answer.
  auto elsewhere = fetch(pinned("127.0.0.2"), url("/item", kUnresolvableName));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().failure, TransferFailure::Connect);
  // Without a pin the name has to be looked up, and that fails.
  auto unpinned = fetch({}, url("/item", kUnresolvableName));
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().failure, TransferFailure::Connect);
  EXPECT_EQ(served_.load(), 1);

  // The same pin again still finds its connection.
  ASSERT_TRUE(fetch(pinned("127.0.0.1"), url("/item", kUnresolvableName)));
  EXPECT_EQ(served_.load(), 2);
  EXPECT_EQ(counts().connections, 1);
}

}  // namespace
}  // namespace vlm::http
