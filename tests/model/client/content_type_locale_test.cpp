// The model client's content-type check with the process under the user's locale, as the desktop
// window runs it, against the chat-completions fake on 127.0.0.1.
#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include "fakes/chat_completions_fake.hpp"
#include "fakes/scoped_locale.hpp"
#include "model/client/model_client.hpp"

namespace vlm::agent {
namespace {

using vlm::testing::ChatCompletionsFake;

struct LocaleCase {
  std::string name;
  const char* locale;
  std::string content_type;
};

void PrintTo(const LocaleCase& c, std::ostream* out) { *out << c.name; }

class ModelClientUnderLocale : public ::testing::TestWithParam<LocaleCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(locale_.active()) << GetParam().locale << " is missing; scripts/setup --tests generates it";
    // No waits between attempts: the plain attempt follows the two broken streams at once.
    set_retry_sleeper([](std::chrono::milliseconds, std::stop_token) { return true; });
  }
  void TearDown() override { set_retry_sleeper(nullptr); }

  // Before the fake's threads start.
  vlm::testing::ScopedProcessLocale locale_{GetParam().locale};
  ChatCompletionsFake fake_;
};

// Media types compare without regard to ASCII case; under tr_TR the C library's tolower keeps
// "I" as it is, since its lower case there is the dotless i.
TEST_P(ModelClientUnderLocale, AcceptsAPlainReplyWhoseContentTypeIsInCapitals) {
  const auto broken = ChatCompletionsFake::broken_stream();
  fake_.push(broken);
  fake_.push(broken);
  auto plain = ChatCompletionsFake::plain_json_reply(
      R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"whole"}}]})");
  plain.content_type = GetParam().content_type;
  fake_.push(plain);

  const ReplyHooks hooks{.on_delta = [](std::string_view, std::string_view) { return Status{}; },
                         .on_reset = [] { return Status{}; }};
  auto reply = request_model_reply(ModelEndpoint{fake_.base_url(), "m", std::nullopt, std::nullopt},
                                   nlohmann::json::array({{{"role", "user"}, {"content", "x"}}}), nlohmann::json::array(),
                                   {}, hooks);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "whole");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].headers.at("accept"), "application/json");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelClientUnderLocale,
    ::testing::Values(LocaleCase{"Turkish", vlm::testing::kTurkishLocale, "APPLICATION/JSON; CHARSET=UTF-8"},
                      LocaleCase{"German", vlm::testing::kGermanLocale, "APPLICATION/JSON; CHARSET=UTF-8"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::agent
