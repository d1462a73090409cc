// A TCP keep-alive setting that the system refuses, against a loopback server: the connection
// serves without it, and the program's log says once which setting it was.
#include "web/http/client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakes/log_capture.hpp"
#include "fakes/wire_fake.hpp"

VLM_CAPTURE_LOG();

namespace vlm::http {
namespace {

using testing::WireAnswer;
using testing::WireFake;
using testing::WireRequest;

struct Refused {
  std::string name;
  std::string setting;
};

class RefusedKeepAliveSetting : public ::testing::TestWithParam<Refused> {
 protected:
  ~RefusedKeepAliveSetting() override {
    set_test_refused_keep_alive_setting("");
    close_idle_connections_for_tests();
  }
};

TEST_P(RefusedKeepAliveSetting, LeavesTheConnectionUsableAndIsLoggedOnce) {
  WireFake fake([](const WireRequest&) { return WireAnswer::reply(200, "text/plain", "served"); });
  set_test_refused_keep_alive_setting(GetParam().setting);
  ClientOptions options;
  options.keep_alive = KeepAlive{};
  Request request;
  request.url = fake.base_url() + "/thing";
  for (int i = 0; i < 2; ++i) {
    std::string body;
    ResponseHandler handler;
    handler.on_body = [&](std::string_view chunk) -> Status {
      body.append(chunk);
      return {};
    };
    auto done = perform(options, request, handler);
    ASSERT_TRUE(done) << "request " << i << ": " << done.error().detail;
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(body, "served");
    // The next request opens a socket of its own, which meets the refusal again.
    close_idle_connections(request.url);
  }
  EXPECT_EQ(fake.connections(), 2);
  const auto lines = testing::LogCapture::lines_with("setting=" + GetParam().setting + " ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN velmora_lib::web::http: TCP keep-alive setting refused by the system"), std::string::npos)
      << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Settings, RefusedKeepAliveSetting,
                         ::testing::Values(Refused{"keep_alive_itself", "SO_KEEPALIVE"},
                                           Refused{"idle_time", "TCP_KEEPIDLE"}, Refused{"probe_interval", "TCP_KEEPINTVL"},
                                           Refused{"probe_count", "TCP_KEEPCNT"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::http
