// The service's model list against the chat-completions fake on 127.0.0.1.
#include "model/catalog/model_list.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/chat_completions_fake.hpp"

namespace vlm::agent {
namespace {

using vlm::testing::ChatCompletionsFake;
using vlm::testing::ScriptedReply;

// Builds a scripted answer with the JSON content type set whatever the body holds, so a case can
// send an empty or malformed body and still fail on its status or its content alone.
ScriptedReply json_document(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = std::move(body);
  return reply;
}

// Six entries go in and two come out: "b" appears twice and is kept once, " padded" is dropped for
// its leading space, "echo-sk-1" because it contains the key, and "" because it is empty.
TEST(ModelList, ListsValidIdentifiersSortedWithoutRepeatsOrTheKey) {
  ChatCompletionsFake fake;
  fake.serve_document("/v1/models",
                      json_document(200, R"({"data":[{"id":"b","owned_by":"x"},{"id":"a"},{"id":"b"},{"id":" padded"},)"
                                         R"({"id":"echo-sk-1"},{"id":""}],"object":"list"})"));
  // The two extra slashes must not reach the service: the request path checked below is still
  // exactly /v1/models.
  auto models = list_service_models(fake.base_url() + "//", std::string("sk-1"));
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_EQ(*models, (std::vector<std::string>{"a", "b"}));
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v1/models");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer sk-1");
}

struct ListFailure {
  std::string name;
  ScriptedReply reply;
  // The complete error text, compared for equality, so a change of wording in the implementation
  // has to be repeated here.
  std::string text;
};

class ModelListFailures : public ::testing::TestWithParam<ListFailure> {};

TEST_P(ModelListFailures, NameWhatWentWrong) {
  ChatCompletionsFake fake;
  fake.serve_document("/v1/models", GetParam().reply);
  // Asking without a key must leave the authorization header out altogether, which the last check
  // of this test confirms on the request the fake received.
  auto models = list_service_models(fake.base_url(), std::nullopt);
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().kind(), ErrorKind::Other);
  EXPECT_EQ(models.error().text(), GetParam().text);
  EXPECT_FALSE(fake.requests().at(0).headers.contains("authorization"));
}

// The first three bodies never matter, because the status alone decides and its reason phrase goes
// into the text. 8388609 is 8 * 1024 * 1024 + 1, one byte past the limit. NotJson holds a complete
// document followed by " x", so trailing text is refused too, and NoData is valid JSON without the
// "data" member.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelListFailures,
    ::testing::Values(
        ListFailure{"Unauthorized", json_document(401, "{}"), "读取模型列表失败 (HTTP 401 Unauthorized)"},
        ListFailure{"Redirect", json_document(302, ""), "读取模型列表失败 (HTTP 302 Found)"},
        ListFailure{"UnknownStatus", json_document(599, ""), "读取模型列表失败 (HTTP 599 <unknown status code>)"},
        ListFailure{"OverEightMiB", json_document(200, std::string(8388609, ' ')), "读取模型列表失败，响应超过大小限制"},
        ListFailure{"NotJson", json_document(200, "{\"data\":[]} x"), "读取模型列表失败，响应格式无效"},
        ListFailure{"NoData", json_document(200, R"({"models":[]})"), "读取模型列表失败，响应格式无效"}),
    [](const auto& info) { return info.param.name; });

TEST(ModelList, ExactlyEightMiBIsRead) {
  ChatCompletionsFake fake;
  std::string body = R"({"data":[{"id":"m"}]})";
  // Whitespace after the document is legal JSON, so padding with spaces reaches exactly 8 * 1024 *
  // 1024 bytes while the list stays readable. Together with the OverEightMiB case this fixes the
  // limit as inclusive.
  body.resize(8388608, ' ');
  fake.serve_document("/v1/models", json_document(200, body));
  auto models = list_service_models(fake.base_url(), std::nullopt);
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_EQ(*models, std::vector<std::string>{"m"});
}

TEST(ModelList, AKeyIsNotSentOverPlainHttpToAnotherMachine) {
  auto refused = list_service_models("http://192.0.2.1/v1", std::string("sk-1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "API Key 只能通过 HTTPS 发送（本机回环地址除外）");
  // No key is given here, so this refusal comes from the scheme and not from the rule about keys.
  EXPECT_EQ(list_service_models("ftp://h/v1", std::nullopt).error().text(), "base_url 仅支持无认证信息的 HTTP(S) 地址");
}

}  // namespace
}  // namespace vlm::agent
