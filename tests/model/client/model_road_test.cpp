// The model service's roads (the chat request and the model list) against a loopback service
// that sees every byte: a connection the service closed while idle costs the next request
// nothing, a large request goes out without an expectation, the list carries the key and nothing
// of the client's own, both roads take the environment's proxy except to this machine, a proxy
// that refuses the tunnel ends the chat request at once, a cancel after the stream's end marker
// leaves the reply standing, and a reply that stays silent for minutes is waited for on a
// connection with TCP keep-alive.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "fakes/chat_completions_fake.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/tunnel_proxy_fake.hpp"
#include "fakes/wire_fake.hpp"
#include "model/catalog/model_list.hpp"
#include "model/client/model_client.hpp"
#include "web/http/client.hpp"

namespace vlm::agent {
namespace {

using namespace std::chrono_literals;
using testing::ChatCompletionsFake;
using testing::WireAnswer;
using testing::WireFake;
using testing::WireRequest;

std::string sse_of(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& event : events) out += "data: " + event + "\n\n";
  return out;
}

// A streamed reply of `text`, whole, with Content-Length.
WireAnswer streamed_text(const std::string& text) {
  const std::string body = sse_of(
      {ChatCompletionsFake::delta_event(text), ChatCompletionsFake::finish_event("stop"), "[DONE]"});
  return WireAnswer::reply(200, "text/event-stream", body);
}

WireAnswer model_list() { return WireAnswer::reply(200, "application/json", R"({"data":[{"id":"m"}]})"); }

// A chat-completions service on a name of no loopback form: it sits behind the proxy.
WireAnswer service(const WireRequest& r) {
  if (r.target.ends_with("/v1/models")) return model_list();
  if (r.target.ends_with("/v1/chat/completions")) return streamed_text("via the proxy");
  return WireAnswer::reply(404, "", "");
}

const nlohmann::json kMessages = nlohmann::json::array({{{"role", "user"}, {"content", "x"}}});

Result<ModelReply> ask(const std::string& base_url, std::optional<std::string> key = std::nullopt,
                       const nlohmann::json& messages = kMessages, std::stop_token cancel = {}, ReplyHooks hooks = {}) {
  if (!hooks.on_delta) hooks.on_delta = [](std::string_view, std::string_view) { return Status{}; };
  if (!hooks.on_reset) hooks.on_reset = [] { return Status{}; };
  const ModelEndpoint endpoint{base_url, "m", std::move(key), std::nullopt};
  return request_model_reply(endpoint, messages, nlohmann::json::array(), cancel, hooks);
}

class ModelRoad : public ::testing::Test {
 protected:
  ~ModelRoad() override { http::close_idle_connections_for_tests(); }
};

TEST_F(ModelRoad, AConnectionTheServiceClosedWhileIdleCostsTheNextRequestNothing) {
  WireFake fake([](const WireRequest&) { return streamed_text("hello"); });
  const std::string base = fake.base_url() + "/v1";
  ASSERT_TRUE(ask(base));
  ASSERT_EQ(fake.close_idle_connections(), 1);
  auto reply = ask(base);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "hello");
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.connections(), 2);
}

TEST_F(ModelRoad, ALargeChatRequestGoesOutAtOnceWithoutAnExpectation) {
  WireFake fake([](const WireRequest&) { return streamed_text("read it"); });
  const nlohmann::json messages = nlohmann::json::array(
      {{{"role", "user"}, {"content", std::string(2 * 1024 * 1024, 'x')}}});
  auto reply = ask(fake.base_url() + "/v1", "sk-key", messages);
  ASSERT_TRUE(reply) << reply.error().display();
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Expect"));
  EXPECT_GT(requests[0].body.size(), 2u * 1024 * 1024);
  // libcurl's wait for a "100 Continue" lasts a second.
  EXPECT_LT(requests[0].body_at - requests[0].head_at, 1s);
}

TEST_F(ModelRoad, AServiceThatRefusesExpectationsSeesTheLargeRequestOnce) {
  WireFake fake([](const WireRequest&) { return streamed_text("read it"); });
  fake.refuse_expectations();
  const nlohmann::json messages = nlohmann::json::array(
      {{{"role", "user"}, {"content", std::string(2 * 1024 * 1024, 'x')}}});
  auto reply = ask(fake.base_url() + "/v1", "sk-key", messages);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "read it");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ModelRoad, TheModelListCarriesTheKeyAndNothingOfTheClientsOwn) {
  WireFake fake([](const WireRequest&) { return model_list(); });
  auto models = list_service_models(fake.base_url() + "/v1", std::string("sk-key"));
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_EQ(*models, std::vector<std::string>{"m"});
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header_names(), (std::vector<std::string>{"Host", "Authorization"}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-key");
}

class ModelBehindAProxy : public ModelRoad {
 protected:
  ModelBehindAProxy()
      : proxy_([this](const WireRequest& r) {
          std::lock_guard lock(mutex_);
          proxied_.push_back(r.target);
          return service(r);
        }) {
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy_.port());
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) env_.set(name, address);
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env_.unset(name);
  }
  std::vector<std::string> proxied() {
    std::lock_guard lock(mutex_);
    return proxied_;
  }

  testing::ScopedEnv env_;
  std::mutex mutex_;
  std::vector<std::string> proxied_;
  WireFake proxy_;
};

TEST_F(ModelBehindAProxy, TheListAndTheChatGoThroughTheEnvironmentsProxy) {
  auto models = list_service_models("http://models.example/v1", std::nullopt);
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_EQ(*models, std::vector<std::string>{"m"});
  auto reply = ask("http://models.example/v1");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "via the proxy");
  EXPECT_EQ(proxied(),
            (std::vector<std::string>{"http://models.example/v1/models", "http://models.example/v1/chat/completions"}));
}

TEST_F(ModelBehindAProxy, AServiceOnThisMachineIsReachedDirectly) {
  WireFake local([](const WireRequest& r) { return r.method == "GET" ? model_list() : streamed_text("direct"); });
  const std::string base = local.base_url() + "/v1";
  ASSERT_TRUE(list_service_models(base, std::string("sk-key")));
  auto reply = ask(base, "sk-key");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "direct");
  EXPECT_EQ(local.requests().size(), 2u);
  EXPECT_TRUE(proxied().empty());
  EXPECT_EQ(proxy_.connections(), 0);
}

// A chat service behind the environment's proxy, which refuses the tunnel to it. A wait before a
// retry would end the call as cancelled.
class ModelBehindARefusingProxy : public ModelRoad, public ::testing::WithParamInterface<int> {
 protected:
  ModelBehindARefusingProxy() {
    proxy_.refuse_with(GetParam());
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) env_.set(name, proxy_.url());
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env_.unset(name);
    set_retry_sleeper([this](std::chrono::milliseconds, std::stop_token) {
      ++retries_;
      return false;
    });
  }
  ~ModelBehindARefusingProxy() override { set_retry_sleeper(nullptr); }

  testing::TunnelProxyFake proxy_;
  testing::ScopedEnv env_;
  std::atomic<int> retries_{0};
};

TEST_P(ModelBehindARefusingProxy, EndsTheCallAfterOneAttemptWithTheProxysStatus) {
  auto reply = ask("https://models.example/v1", "sk-key");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), AppError::other("无法连接模型服务\n代理拒绝了连接 (HTTP " + std::to_string(GetParam()) + ")"));
  EXPECT_EQ(retries_.load(), 0);
  EXPECT_EQ(proxy_.connects(), std::vector<std::string>{"models.example:443"});
}

INSTANTIATE_TEST_SUITE_P(Statuses, ModelBehindARefusingProxy, ::testing::Values(407, 403),
                         [](const auto& info) { return "http_" + std::to_string(info.param); });

// The last piece and the end marker come in one write; the stream then stays open. The caller
// cancels 20 ms after it has seen the last piece, while the client drains the stream's rest.
TEST_F(ModelRoad, ACancelAfterTheEndMarkerLeavesTheReplyStanding) {
  const std::string held = sse_of({ChatCompletionsFake::delta_event("whole "), ChatCompletionsFake::delta_event("reply"),
                                   ChatCompletionsFake::finish_event("stop"), "[DONE]"});
  WireFake fake([&held](const WireRequest& r) {
    if (r.on_connection > 0 || r.connection > 0) return streamed_text("next");
    return WireAnswer{
        .steps = {{0ms, testing::wire_head(200, {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"})},
                  {0ms,
                   [&] {
                     std::ostringstream chunk;
                     chunk << std::hex << held.size() << "\r\n" << held << "\r\n";
                     return chunk.str();
                   }()}},
        .hold_after = true};
  });
  std::stop_source cancel;
  std::thread canceller;
  std::string shown;
  ReplyHooks hooks;
  hooks.on_delta = [&](std::string_view text, std::string_view) {
    shown += text;
    if (shown == "whole reply") {
      canceller = std::thread([&cancel] {
        std::this_thread::sleep_for(20ms);
        cancel.request_stop();
      });
    }
    return Status{};
  };
  auto reply = ask(fake.base_url() + "/v1", std::nullopt, kMessages, cancel.get_token(), hooks);
  ASSERT_TRUE(canceller.joinable());
  canceller.join();
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "whole reply");
  EXPECT_EQ(reply->finish_reason, "stop");

  auto next = ask(fake.base_url() + "/v1");
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->text, "next");
  EXPECT_EQ(fake.connections(), 2);
}

// This process's socket connected to 127.0.0.1:`port` (the client's end, not the fake's), or -1.
int client_socket_to(int port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peer_length = sizeof peer;
    socklen_t local_length = sizeof local;
    if (entry->d_name[0] == '.' || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
      continue;
    }
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port && ntohs(local.sin_port) != port) found = fd;
  }
  ::closedir(fds);
  return found;
}

int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

// A reasoning model that thinks for more than five minutes before its first streamed byte: the
// head comes at once, the body 305 s later. The chat request has no time-out of its own to cut
// it; its connection carries TCP keep-alive instead, read back from the socket it kept.
TEST(SlowModelRoad, AReplySilentForFiveMinutesAfterItsHeadStandsFromOneRequest) {
  const std::string body = sse_of(
      {ChatCompletionsFake::delta_event("thought it through"), ChatCompletionsFake::finish_event("stop"), "[DONE]"});
  WireFake fake([&body](const WireRequest&) {
    return WireAnswer{.steps = {{0ms, testing::wire_head(200, {"Content-Type: text/event-stream",
                                                               "Content-Length: " + std::to_string(body.size())})},
                                {305s, body}}};
  });
  std::atomic<int> retries{0};
  set_retry_sleeper([&retries](std::chrono::milliseconds, std::stop_token) {
    ++retries;
    return false;
  });
  auto reply = ask(fake.base_url() + "/v1");
  set_retry_sleeper(nullptr);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "thought it through");
  EXPECT_EQ(retries.load(), 0);
  EXPECT_EQ(fake.requests().size(), 1u);

  const int fd = client_socket_to(fake.port());
  ASSERT_GE(fd, 0) << "the reply's connection is kept for the next request";
  EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
  http::close_idle_connections_for_tests();
}

}  // namespace
}  // namespace vlm::agent
