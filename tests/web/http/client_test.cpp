// The HTTP client against a real HTTPS server on 127.0.0.1 that presents a certificate of a CA
// made for the test.
#include "web/http/client.hpp"

#include <netdb.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/file_server_fake.hpp"
#include "fakes/https_setup.hpp"
#include "fakes/scoped_env.hpp"

namespace vlm::http {
namespace {

using testing::FileServerFake;
using testing::HttpsSetup;
using testing::ServedFile;

struct Collected {
  ResponseHead head;
  std::string body;
};

std::expected<Collected, TransferError> fetch(const ClientOptions& options, const std::string& url,
                                              std::stop_token stop = {}, Headers headers = {}) {
  Collected out;
  ResponseHandler handler;
  handler.on_head = [&](const ResponseHead& h) -> Status {
    out.head = h;
    return {};
  };
  handler.on_body = [&](std::string_view chunk) -> Status {
    out.body.append(chunk);
    return {};
  };
  Request request;
  request.url = url;
  request.headers = std::move(headers);
  auto done = perform(options, request, handler, stop);
  if (!done) return std::unexpected(done.error());
  return out;
}

class HttpClient : public ::testing::Test {
 protected:
  HttpClient() : https_({"pinned.example"}), files_(https_.server()) {}
  void SetUp() override {
    files_.serve("/file", ServedFile{.body = std::string(5000, 'a'), .etag = "\"v1\""});
    files_.redirect("/moved", "/file");
    files_.serve(
        "/slow",
        ServedFile{.body = std::string(4096, 'b'), .stall_after = 16, .stall_for = std::chrono::milliseconds(2500)});
    https_.server().start();
  }
  HttpsSetup https_;
  FileServerFake files_;
};

TEST_F(HttpClient, StreamsHeadAndBodyOverVerifiedTls) {
  auto got = fetch({}, https_.url("127.0.0.1", "/file"));
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->head.status, 200);
  EXPECT_EQ(got->head.content_length, 5000u);
  EXPECT_EQ(got->head.headers.first("etag"), "\"v1\"");
  EXPECT_EQ(got->body, std::string(5000, 'a'));
  // No User-Agent unless a road names one.
  EXPECT_FALSE(files_.seen("/file").at(0).headers.contains("user-agent"));
  // Nothing asks for a content coding: bodies arrive as the server stored them.
  EXPECT_FALSE(files_.seen("/file").at(0).headers.contains("accept-encoding"));
}

TEST_F(HttpClient, RefusesAServerOutsideTheTrustedCa) {
  set_test_ca_bundle((https_.dir().path() / "missing.pem").string());
  auto got = fetch({}, https_.url("127.0.0.1", "/file"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, TransferFailure::Connect);
  EXPECT_TRUE(files_.seen().empty());
}

TEST_F(HttpClient, RefusesACertificateOfAnotherName) {
  ClientOptions options;
  options.resolve.push_back(pin_entry("other.example", static_cast<std::uint16_t>(https_.port()), {"127.0.0.1"}));
  auto got = fetch(options, https_.url("other.example", "/file"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, TransferFailure::Connect);
  EXPECT_TRUE(files_.seen().empty());
}

TEST_F(HttpClient, LeavesRedirectsToTheCaller) {
  auto got = fetch({}, https_.url("127.0.0.1", "/moved"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->head.status, 302);
  EXPECT_EQ(got->head.headers.first("location"), "/file");
  EXPECT_TRUE(files_.seen("/file").empty());
}

TEST_F(HttpClient, PinnedNameConnectsToTheGivenAddressOnly) {
  ClientOptions options;
  options.resolve.push_back(pin_entry("pinned.example", static_cast<std::uint16_t>(https_.port()), {"127.0.0.1"}));
  auto got = fetch(options, https_.url("pinned.example", "/file"));
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->body.size(), 5000u);
  EXPECT_EQ(files_.seen("/file").at(0).headers.at("host"), "pinned.example:" + std::to_string(https_.port()));
}

TEST_F(HttpClient, ProxyModeDecidesWhetherTheEnvironmentProxyApplies) {
  testing::ScopedEnv env;
  // A proxy that accepts nothing: a request that uses it cannot connect.
  env.set("https_proxy", "http://127.0.0.1:9");
  env.set("HTTPS_PROXY", "http://127.0.0.1:9");
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  // A name of no loopback form, pinned to the fake: only a direct request reaches it.
  const auto pin = pin_entry("pinned.example", static_cast<std::uint16_t>(https_.port()), {"127.0.0.1"});
  ClientOptions direct;
  direct.proxy = ProxyMode::None;
  direct.resolve.push_back(pin);
  EXPECT_TRUE(fetch(direct, https_.url("pinned.example", "/file")));
  ClientOptions via_env;
  via_env.proxy = ProxyMode::Environment;
  via_env.resolve.push_back(pin);
  auto got = fetch(via_env, https_.url("pinned.example", "/file"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, TransferFailure::Connect);
  EXPECT_EQ(files_.seen("/file").size(), 1u);
}

TEST_F(HttpClient, ASlowBodyIsAStallNotAWait) {
  ClientOptions options;
  options.stall = StallLimit{1024, std::chrono::milliseconds(500)};
  const auto started = std::chrono::steady_clock::now();
  auto got = fetch(options, https_.url("127.0.0.1", "/slow"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, TransferFailure::Stalled);
  EXPECT_TRUE(got.error().head_received);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
}

TEST_F(HttpClient, CancellationEndsTheTransfer) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto got = fetch({}, https_.url("127.0.0.1", "/slow"), stop.get_token());
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, TransferFailure::Cancelled);
}

// A plain HTTP server on 127.0.0.1 whose one reply never ends, in large chunks, so that there is
// always more of the body ready than one read of the client takes.
class EndlessReply : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        const std::string chunk(256 * 1024, 'x');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    serving_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless"; }

  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

struct CancelPoint {
  std::string name;
  int chunks_before;  // 0: the caller cancels as the head arrives
};

class CancelledEndlessReply : public EndlessReply, public ::testing::WithParamInterface<CancelPoint> {};

TEST_P(CancelledEndlessReply, NoChunkIsDeliveredOnceTheCallerCancelled) {
  const int cancel_at = GetParam().chunks_before;
  std::stop_source stop;
  int before = 0;
  int after = 0;
  ResponseHandler handler;
  handler.on_head = [&](const ResponseHead&) -> Status {
    if (cancel_at == 0) stop.request_stop();
    return {};
  };
  handler.on_body = [&](std::string_view) -> Status {
    if (stop.stop_requested()) {
      ++after;
    } else if (++before == cancel_at) {
      stop.request_stop();
    }
    return {};
  };
  Request request;
  request.url = url();
  auto done = perform({}, request, handler, stop.get_token());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().failure, TransferFailure::Cancelled);
  EXPECT_TRUE(done.error().head_received);
  EXPECT_EQ(before, cancel_at);
  EXPECT_EQ(after, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelledEndlessReply,
                         ::testing::Values(CancelPoint{"at_the_head", 0}, CancelPoint{"after_three_chunks", 3}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HttpClient, ACallbackRefusalCarriesItsError) {
  ResponseHandler handler;
  handler.on_head = [](const ResponseHead&) -> Status { return fail(AppError::other("too big")); };
  Request request;
  request.url = https_.url("127.0.0.1", "/file");
  auto done = perform({}, request, handler);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().failure, TransferFailure::Refused);
  EXPECT_EQ(done.error().refusal->text(), "too big");
}

// The bundle is replaced the way the system replaces it: a new file renamed over the old one.
void replace_file(const std::filesystem::path& target, const std::filesystem::path& source) {
  const auto staged = target.string() + ".new";
  std::filesystem::copy_file(source, staged, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(staged, target);
}

// The bundle is read once and again only when it changed; what it says from then on holds for
// every request, one on a kept connection made under the old bundle included.
TEST_F(HttpClient, AChangedBundleIsReadAgainAndDecidesFromTheNextRequestOn) {
  const auto bundle = https_.dir().path() / "trusted.pem";
  replace_file(bundle, https_.ca().bundle());
  set_test_ca_bundle(bundle.string());
  ASSERT_TRUE(fetch({}, https_.url("127.0.0.1", "/file")));

  // Another CA alone: the server's certificate is no longer trusted.
  testing::TempDir other_dir;
  testing::TestCa other(other_dir.path());
  replace_file(bundle, other.bundle());
  auto distrusted = fetch({}, https_.url("127.0.0.1", "/file"));
  ASSERT_FALSE(distrusted);
  EXPECT_EQ(distrusted.error().failure, TransferFailure::Connect);
  EXPECT_EQ(files_.seen("/file").size(), 1u);

  replace_file(bundle, https_.ca().bundle());
  auto trusted = fetch({}, https_.url("127.0.0.1", "/file"));
  ASSERT_TRUE(trusted) << trusted.error().detail;
  EXPECT_EQ(files_.seen("/file").size(), 2u);
}

// A DNS label may hold 63 bytes; the resolver refuses a longer one at once, without asking any
// server, so a name with one fails its lookup the same way on every machine.
const std::string kUnresolvableName = std::string(64, 'a') + ".example";

// After a failed name lookup the resolver is asked again whether the failure is for now only;
// the test seam stands in for it.
class NameLookupFailure : public ::testing::Test {
 protected:
  void TearDown() override {
    {
      std::lock_guard lock(stalled_->mutex);
      stalled_->released = true;
    }
    stalled_->changed.notify_all();
    set_test_name_check(nullptr);
  }
  // The resolver stalls until the test ends (at most a while, so that a caller it holds up fails
  // the test rather than hang it), and says when it was asked.
  void stall_the_resolver() {
    auto state = stalled_;
    set_test_name_check([state](const std::string&) {
      std::unique_lock lock(state->mutex);
      state->asked = true;
      state->changed.notify_all();
      state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->released; });
      return EAI_AGAIN;
    });
  }
  std::string url() const { return "https://" + kUnresolvableName + "/mods"; }

  struct Stalled {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
  };
  std::shared_ptr<Stalled> stalled_ = std::make_shared<Stalled>();
};

TEST_F(NameLookupFailure, ACancelEndsTheWaitForAStalledResolverAtOnce) {
  stall_the_resolver();
  std::stop_source stop;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::unique_lock lock(stalled_->mutex);
    stalled_->changed.wait(lock, [&] { return stalled_->asked; });
    cancelled_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto got = fetch({}, url(), stop.get_token());
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, TransferFailure::Cancelled);
  EXPECT_LT(ended_at - cancelled_at, std::chrono::milliseconds(100));
}

struct LookupCase {
  std::string name;
  int code;
  bool transient;
};

class NameLookupAnswer : public NameLookupFailure, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(NameLookupAnswer, DecidesWhetherTheFailureIsTransient) {
  const int code = GetParam().code;
  set_test_name_check([code](const std::string&) { return code; });
  auto got = fetch({}, url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, TransferFailure::Connect);
  EXPECT_EQ(got.error().transient, GetParam().transient);
}

INSTANTIATE_TEST_SUITE_P(Codes, NameLookupAnswer,
                         ::testing::Values(LookupCase{"try_again_later", EAI_AGAIN, true},
                                           LookupCase{"no_such_name", EAI_NONAME, false}),
                         [](const auto& info) { return info.param.name; });

TEST(DescribeForLog, HidesKeysQueriesAndCredentials) {
  Request request;
  request.url = "https://user:secret@api.example/v1/mods?key=abc";
  request.headers.add("x-api-key", "KEY-123", true);
  request.headers.add("Accept", "application/json");
  const auto line = describe_for_log(request);
  EXPECT_EQ(line, "GET https://api.example/v1/mods; x-api-key: [redacted]; Accept: application/json");
}

// A failing comparison names the value it met, not its bytes.
TEST(ClientEnums, PrintByName) {
  const std::vector<std::pair<TransferFailure, std::string>> failures{
      {TransferFailure::Connect, "TransferFailure::Connect"},
      {TransferFailure::Timeout, "TransferFailure::Timeout"},
      {TransferFailure::Stalled, "TransferFailure::Stalled"},
      {TransferFailure::Cancelled, "TransferFailure::Cancelled"},
      {TransferFailure::Refused, "TransferFailure::Refused"},
      {TransferFailure::Broken, "TransferFailure::Broken"},
      {TransferFailure::ProxyRefused, "TransferFailure::ProxyRefused"},
      {static_cast<TransferFailure>(42), "TransferFailure(42)"}};
  for (const auto& [failure, name] : failures) EXPECT_EQ(::testing::PrintToString(failure), name);
  EXPECT_EQ(::testing::PrintToString(ProxyMode::Environment), "ProxyMode::Environment");
  EXPECT_EQ(::testing::PrintToString(ProxyMode::None), "ProxyMode::None");
}

}  // namespace
}  // namespace vlm::http
