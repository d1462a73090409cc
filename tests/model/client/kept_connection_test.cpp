// The model client's requests against the chat-completions fake served over HTTPS, whose TLS
// layer counts the connections it accepted and the handshakes it ran.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "fakes/chat_completions_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "model/client/model_client.hpp"
#include "web/http/client.hpp"

namespace vlm::agent {
namespace {

using vlm::testing::ChatCompletionsFake;

class ModelConnection : public ::testing::Test {
 protected:
  // The bundle is set through a free function, not on a client object, so the destructor has to
  // undo it for the tests that follow.
  ModelConnection() : ca_(dir_.path()), fake_(ca_.issue({"localhost"})) { http::set_test_ca_bundle(ca_.bundle().string()); }
  ~ModelConnection() override { http::set_test_ca_bundle(""); }

  Result<ModelReply> call(std::stop_token cancel = {}) {
    const ModelEndpoint endpoint{fake_.base_url(), "m", "sk-key", std::nullopt};
    const ReplyHooks hooks{.on_delta = [](std::string_view, std::string_view) { return Status{}; },
                           .on_reset = [] { return Status{}; }};
    return request_model_reply(endpoint, nlohmann::json::array({{{"role", "user"}, {"content", "x"}}}),
                               nlohmann::json::array(), cancel, hooks);
  }

  // The order of these three members matters: the CA is built from the directory's path and the
  // fake from a certificate that CA issues, so each must exist before the next.
  testing::TempDir dir_;
  testing::TestCa ca_;
  ChatCompletionsFake fake_;
};

TEST_F(ModelConnection, TwentyStreamedRepliesRideOneConnectionAndOneHandshake) {
  for (int i = 0; i < 20; ++i) fake_.push(ChatCompletionsFake::text_reply({"reply ", std::to_string(i)}));
  for (int i = 0; i < 20; ++i) {
    auto reply = call();
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->text, "reply " + std::to_string(i));
  }
  EXPECT_EQ(fake_.chat_requests().size(), 20u);
  EXPECT_EQ(fake_.tls_counts().connections, 1);
  EXPECT_EQ(fake_.tls_counts().full_handshakes, 1);
}

// The first call leaves a kept connection, the second is cancelled while streaming on it, and the
// third must open a new one.
TEST_F(ModelConnection, ACancelledStreamsConnectionIsNotHandedToTheNextRequest) {
  fake_.push(ChatCompletionsFake::text_reply({"warm"}));
  ASSERT_TRUE(call());
  auto held = ChatCompletionsFake::text_reply({"a", "b"});
  held.hold_after = 1;
  fake_.push(held);
  std::stop_source stop;
  std::thread canceller([&] {
    // Waiting for the hold puts the cancellation in the middle of the stream, not before the
    // request was sent.
    fake_.wait_until_held();
    stop.request_stop();
  });
  auto cancelled = call(stop.get_token());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  // Without this check the final count of 2 would prove little: the held stream could have opened
  // the second connection and the last call reused it.
  ASSERT_EQ(fake_.tls_counts().connections, 1) << "the held stream rode on the kept connection";

  fake_.push(ChatCompletionsFake::text_reply({"whole ", "reply"}));
  auto next = call();
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->text, "whole reply");
  EXPECT_EQ(fake_.tls_counts().connections, 2);
}

}  // namespace
}  // namespace vlm::agent
