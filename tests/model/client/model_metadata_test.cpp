// The public model catalog and the context-window sources: provider matching, reasoning levels,
// the settings page's metadata query against the fake's catalog document, and the process cache.
#include "model/catalog/context_cache.hpp"
#include "model/catalog/model_metadata.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "storage/settings/app_settings.hpp"

namespace vlm::agent {
namespace {

using settings::ReasoningEffort;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ScriptedReply;

// Starts at the server's root, not under /v1, so the fixtures below cut "/v1" off the fake's base
// URL before appending it.
constexpr std::string_view kCatalogPath = "/llm-metadata/api/all.json";

ScriptedReply json_document(std::string body, int status = 200) {
  ScriptedReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = std::move(body);
  return reply;
}

// A document that cannot be read marks the test as failed but still yields an empty catalog, so
// the caller's remaining checks run instead of dereferencing an error.
ModelCatalog catalog_of(const nlohmann::json& document) {
  auto catalog = read_model_catalog(document);
  EXPECT_TRUE(catalog) << catalog.error().display();
  return catalog.value_or(ModelCatalog{});
}

// Wraps the values in a one-element array because a model's reasoning_options is a list of option
// objects, of which the "effort" one carries the levels.
nlohmann::json effort(std::vector<std::string> values) {
  return nlohmann::json::array({{{"type", "effort"}, {"values", values}}});
}

// ---- provider matching ----

struct ServesCase {
  std::string name;
  std::string provider_id;
  // nullopt stands for a provider whose catalog entry has no "api" member, which differs from one
  // whose "api" is not a URL.
  std::optional<std::string> api;
  std::string base_url;
  bool serves;
};

class ProviderServesBaseUrl : public ::testing::TestWithParam<ServesCase> {};

TEST_P(ProviderServesBaseUrl, ComparesTheAddressesWithoutTrailingSlashes) {
  // The provider has no models, so only its identifier and its address can decide the answer.
  const CatalogProvider provider{GetParam().api, {}};
  EXPECT_EQ(provider_serves_base_url(GetParam().provider_id, provider, GetParam().base_url), GetParam().serves);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderServesBaseUrl,
    ::testing::Values(
        ServesCase{"OpenAiWithoutApiServesItsV1", "openai", std::nullopt, "https://api.openai.com/v1/", true},
        ServesCase{"OpenAiWithoutApiNotWithoutV1", "openai", std::nullopt, "https://api.openai.com", false},
        ServesCase{"OtherProviderWithoutApiServesNothing", "acme", std::nullopt, "https://api.openai.com/v1", false},
        ServesCase{"ApiWithoutV1ServesThePlainForm", "acme", "https://llm.example/", "https://llm.example", true},
        ServesCase{"ApiWithoutV1ServesTheV1Form", "acme", "https://llm.example", "https://llm.example/v1///", true},
        ServesCase{"HostCaseIsNormalised", "acme", "https://LLM.example/api", "https://llm.EXAMPLE/api/", true},
        ServesCase{"ApiThatIsNoUrl", "acme", "not a url", "https://llm.example", false},
        ServesCase{"OtherPath", "acme", "https://llm.example/v2", "https://llm.example/v1", false}),
    [](const auto& info) { return info.param.name; });

// ---- reasoning levels and windows ----

TEST(CatalogReasoningLevels, IntersectUnrelatedProvidersAndKeepTheirOrder) {
  // For "m1", alpha offers high, low and medium, and beta offers xhigh, medium, high and the
  // unknown "bogus". Only medium and high are common to both. They come back in ascending order of
  // effort, although alpha lists high first. In gamma, "odd" holds a plain string and a "toggle"
  // option, neither of which contributes a level, not even the toggle's "low".
  const auto catalog = catalog_of({
      {"alpha",
       {{"api", "https://alpha.example/v1"},
        {"models", {{"m1", {{"reasoning_options", effort({"high", "low", "medium"})}}}}}}},
      {"beta", {{"models", {{"m1", {{"reasoning_options", effort({"xhigh", "medium", "high", "bogus"})}}}}}}},
      {"gamma",
       {{"models",
         {{"odd", {{"reasoning_options", nlohmann::json::array({"x", {{"type", "toggle"}, {"values", {"low"}}}})}}},
          {"plain", nlohmann::json::object()}}}}},
  });
  // No provider in this catalog serves this address, so the lookup has to consider every provider
  // that lists the model.
  const std::string elsewhere = "https://other.example/v1";
  EXPECT_EQ(catalog_reasoning_levels(catalog, elsewhere, "m1"),
            (std::vector<ReasoningEffort>{ReasoningEffort::Medium, ReasoningEffort::High}));
  // The provider serving the base URL alone decides.
  EXPECT_EQ(catalog_reasoning_levels(catalog, "https://alpha.example/v1", "m1"),
            (std::vector<ReasoningEffort>{ReasoningEffort::Low, ReasoningEffort::Medium, ReasoningEffort::High}));
  // "provider/model" finds the model under the provider before the slash.
  EXPECT_EQ(catalog_reasoning_levels(catalog, elsewhere, "beta/m1"),
            (std::vector<ReasoningEffort>{ReasoningEffort::Medium, ReasoningEffort::High, ReasoningEffort::Xhigh}));
  // An empty list means the model is in the catalog but offers no levels; nullopt, as for
  // "absent", means no provider lists it. Callers can tell the two apart, so they must not be
  // merged.
  EXPECT_EQ(catalog_reasoning_levels(catalog, elsewhere, "odd"), std::vector<ReasoningEffort>{});
  EXPECT_EQ(catalog_reasoning_levels(catalog, elsewhere, "plain"), std::vector<ReasoningEffort>{});
  EXPECT_EQ(catalog_reasoning_levels(catalog, elsewhere, "absent"), std::nullopt);
}

TEST(CatalogContextWindow, TakesAnyProviderOnlyForTheGateway) {
  // "shared" has the same window under two providers, "split" has 1 under one and 2 under the
  // other, and "float" is written as 128000.0, which JSON parsing keeps as a floating-point
  // number.
  const auto catalog = catalog_of({
      {"one",
       {{"models", {{"shared", {{"limit", {{"context", 65536}}}}}, {"float", {{"limit", {{"context", 128000.0}}}}}}}}},
      {"two", {{"models", {{"shared", {{"limit", {{"context", 65536}}}}}, {"split", {{"limit", {{"context", 1}}}}}}}}},
      {"three", {{"models", {{"split", {{"limit", {{"context", 2}}}}}}}}},
  });
  const std::string gateway = settings::default_model_base_url();
  EXPECT_EQ(catalog_context_window(catalog, gateway, "shared"), 65536u);
  // None of these providers has an "api", so none serves this address, and agreement among
  // unrelated providers counts only at the gateway.
  EXPECT_EQ(catalog_context_window(catalog, "https://other.example/v1", "shared"), std::nullopt);
  // Providers that disagree give no answer at all; neither the smaller nor the first value is
  // taken.
  EXPECT_EQ(catalog_context_window(catalog, gateway, "split"), std::nullopt);
  EXPECT_EQ(catalog_context_window(catalog, gateway, "float"), std::nullopt);
}

TEST(ServiceContextWindow, IsTheSmallestIntegerCandidate) {
  EXPECT_EQ(service_context_window({{"context_window", 131072}, {"max_model_len", 65536}}), 65536u);
  // A number written as a string is not converted; it is passed over as if the field were absent.
  EXPECT_EQ(service_context_window({{"context_length", "131072"}}), std::nullopt);
  // The nested limit.context competes on equal terms with the top-level fields: 4096 wins over
  // 8192 because it is smaller.
  EXPECT_EQ(service_context_window({{"limit", {{"context", 4096}}}, {"max_context_tokens", 8192}}), 4096u);
  // Zero and negative values are no candidates. Were they let in, the minimum would pick them over
  // any real window.
  EXPECT_EQ(service_context_window({{"context_window", -5}, {"max_context_length", 0}}), std::nullopt);
  // The largest 64-bit unsigned value must survive unchanged, so the reading may not pass through
  // a signed or floating-point type.
  EXPECT_EQ(service_context_window({{"max_model_len", 18446744073709551615u}}), 18446744073709551615u);
}

// 1048576 is 1024 * 1024. The endpoint matches with or without /v1 and with a trailing slash, but
// not with /v2, and a "deepseek/" prefix on the model is accepted. The gateway has a list of its
// own: it knows "deepseek-v4-flash" but not "deepseek-chat".
TEST(PresetContextWindow, KnowsTheListedEndpoints) {
  EXPECT_EQ(preset_context_window("https://api.deepseek.com/", "deepseek-chat"), 1048576u);
  EXPECT_EQ(preset_context_window("https://api.deepseek.com/v1", "deepseek/deepseek-v4-flash"), 1048576u);
  EXPECT_EQ(preset_context_window(settings::default_model_base_url(), "deepseek-v4-flash"), 1048576u);
  EXPECT_EQ(preset_context_window(settings::default_model_base_url(), "deepseek-chat"), std::nullopt);
  EXPECT_EQ(preset_context_window("https://api.deepseek.com/v2", "deepseek-chat"), std::nullopt);
}

TEST(ReadModelCatalog, RefusesADocumentOfAnotherShape) {
  // In order: a root that is no object, a provider without "models", a "limit" that is a number,
  // and an "api" that is a number. Each one fails the whole document instead of being skipped.
  for (const auto& document : {nlohmann::json::array(), nlohmann::json{{"p", {{"api", "x"}}}},
                               nlohmann::json{{"p", {{"models", {{"m", {{"limit", 5}}}}}}}},
                               nlohmann::json{{"p", {{"api", 1}, {"models", nlohmann::json::object()}}}}}) {
    auto catalog = read_model_catalog(document);
    ASSERT_FALSE(catalog) << document.dump();
    EXPECT_EQ(catalog.error(), AppError::other("读取 BaseLLM 模型元数据失败，响应格式无效"));
  }
  // Null counts as absent for "api" and "limit", and members the reader does not know, such as
  // "other", are ignored.
  EXPECT_TRUE(read_model_catalog({{"p", {{"api", nullptr}, {"other", 1}, {"models", {{"m", {{"limit", nullptr}}}}}}}}));
}

// ---- the settings page's query ----

class ModelMetadataQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base URL ends in "/v1", so dropping three characters leaves the server's root. The
    // address set here is global state, not part of the fixture.
    set_model_catalog_address(fake_.base_url().substr(0, fake_.base_url().size() - 3) + std::string(kCatalogPath));
  }
  // Clears the override after each test, so that no later test in this process asks a fake that
  // has already been destroyed.
  void TearDown() override { set_model_catalog_address(std::nullopt); }
  ChatCompletionsFake fake_;
};

// The answer follows the question and not the catalog: "b" is asked for twice and returned twice,
// while "unknown" is left out without an error. The levels of "a" are listed as high, none in the
// document and come back as none, high.
TEST_F(ModelMetadataQuery, AnswersTheKnownModelsInTheOrderAsked) {
  fake_.serve_document(
      std::string(kCatalogPath),
      json_document(nlohmann::json{
          {"acme",
           {{"models", {{"a", {{"reasoning_options", effort({"high", "none"})}}}, {"b", nlohmann::json::object()}}}}}}
                        .dump()));
  auto metadata = get_agent_model_metadata("https://llm.example/v1", {"b", "unknown", "a", "b"});
  ASSERT_TRUE(metadata) << metadata.error().display();
  EXPECT_EQ(
      json::write(*metadata),
      R"([{"id":"b","reasoningLevels":[]},{"id":"a","reasoningLevels":["none","high"]},{"id":"b","reasoningLevels":[]}])");
  // Four identifiers cost one download, and the catalog request carries no authorization header.
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_FALSE(fake_.requests()[0].headers.contains("authorization"));

  // Asking about no models still downloads the catalog, which brings the count to two; it also
  // shows that this query does not reuse the document from the call before.
  auto empty = get_agent_model_metadata("https://llm.example/v1", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(ModelMetadataQuery, RefusesBadArgumentsAndNamesACatalogFailure) {
  auto long_id = get_agent_model_metadata("https://llm.example/v1", {std::string(257, 'm')});
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error(), AppError::invalid("模型元数据查询参数无效"));
  // The address is checked even when the list of models is empty.
  EXPECT_FALSE(get_agent_model_metadata("ftp://llm.example", {}));
  // Both refusals happen before any traffic, so bad arguments cannot cause a download.
  EXPECT_TRUE(fake_.requests().empty());

  // The body "{}" is a readable, empty catalog, so only the status can cause the failure below.
  fake_.serve_document(std::string(kCatalogPath), json_document("{}", 404));
  auto missing = get_agent_model_metadata("https://llm.example/v1", {"a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::other("读取 BaseLLM 模型元数据失败 (HTTP 404 Not Found)"));
}

// ---- the context-window cache ----

class ContextCache : public ::testing::Test {
 protected:
  std::string catalog_address() const {
    return fake_.base_url().substr(0, fake_.base_url().size() - 3) + std::string(kCatalogPath);
  }
  // Two layers come back from the cache: an outer error, which fails the test here, and an inner
  // nullopt, which means that no source knows the window. Tests see only the inner one. The base
  // URL defaults to the fake's own.
  std::optional<std::uint64_t> resolve(std::string_view model, std::optional<std::string> key = {},
                                       std::optional<std::string> base = {}) {
    auto window = cache_.resolve(base.value_or(fake_.base_url()), model, key, catalog_address(), {});
    EXPECT_TRUE(window) << window.error().display();
    return window.value_or(std::nullopt);
  }
  // Counts the requests that reached the fake for exactly this path. An unchanged count after a
  // resolve is how the tests recognise a cached answer.
  std::size_t gets_of(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : fake_.requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  ChatCompletionsFake fake_;
  // The cache's clock reads this member, so time moves only when a test adds to it. It is declared
  // before the cache so that it is initialised by the time the clock can be called.
  std::chrono::steady_clock::time_point now_{};
  ModelContextCache cache_{[this] { return now_; }};
};

// On the test's clock, the good answer fetched at 0 s is reused at 899 s and has expired at 901 s.
// The failure met there is reused at 960 s, 59 s later, and has expired at 962 s, when the third
// request goes out.
TEST_F(ContextCache, ReusesAGoodServiceAnswerFor900SecondsAndAFailureFor60) {
  fake_.serve_document("/v1/models", json_document(R"({"data":[{"id":"m","context_window":32768}]})"));
  EXPECT_EQ(resolve("m"), 32768u);
  now_ += std::chrono::seconds(899);
  EXPECT_EQ(resolve("m"), 32768u);
  EXPECT_EQ(gets_of("/v1/models"), 1u);
  now_ += std::chrono::seconds(2);
  fake_.serve_document("/v1/models", json_document("{}", 500));
  // An empty catalog keeps the fallback from supplying a window, so the nullopt below shows that
  // the expired 32768 is not served again after a failed refresh.
  fake_.serve_document(std::string(kCatalogPath), json_document("{}"));
  EXPECT_EQ(resolve("m"), std::nullopt);
  EXPECT_EQ(gets_of("/v1/models"), 2u);
  now_ += std::chrono::seconds(59);
  EXPECT_EQ(resolve("m"), std::nullopt);
  EXPECT_EQ(gets_of("/v1/models"), 2u);
  now_ += std::chrono::seconds(2);
  fake_.serve_document("/v1/models", json_document(R"({"data":[{"id":"m","max_model_len":4096}]})"));
  EXPECT_EQ(resolve("m"), 4096u);
  EXPECT_EQ(gets_of("/v1/models"), 3u);
}

TEST_F(ContextCache, AsksTheCatalogWhenTheServiceContradictsItself) {
  // The same identifier appears with 8192 and with 4096. Neither is chosen; the service counts as
  // having no answer, and the catalog's 16384 is used, from a provider whose "api" is the fake's
  // own address.
  fake_.serve_document("/v1/models",
                       json_document(R"({"data":[{"id":"m","context_window":8192},{"id":"m","context_window":4096}]})"));
  fake_.serve_document(std::string(kCatalogPath),
                       json_document(nlohmann::json{
                           {"local", {{"api", fake_.base_url()}, {"models", {{"m", {{"limit", {{"context", 16384}}}}}}}}}}
                                         .dump()));
  EXPECT_EQ(resolve("m"), 16384u);
  EXPECT_EQ(resolve("m"), 16384u);
  // The second resolve fell back to the catalog as well, but used the stored copy.
  EXPECT_EQ(gets_of(kCatalogPath), 1u);
  // An identifier with a line break gives no window and no error, so a caller need not check model
  // names beforehand.
  EXPECT_EQ(resolve("not\nvalid"), std::nullopt);
}

// A catalog kept from one address is not the answer for another (the address is fixed in the
// program, but tests point it at fakes of their own).
TEST_F(ContextCache, AStoredCatalogStandsOnlyForTheAddressItCameFrom) {
  fake_.serve_document(std::string(kCatalogPath),
                       json_document(nlohmann::json{
                           {"local", {{"api", fake_.base_url()}, {"models", {{"m", {{"limit", {{"context", 2048}}}}}}}}}}
                                         .dump()));
  EXPECT_EQ(resolve("m"), 2048u);
  EXPECT_EQ(resolve("m"), 2048u);
  EXPECT_EQ(gets_of(kCatalogPath), 1u);
  // The query string makes this a different address, yet the fake answers it with the same
  // document and records the same path. The second download can therefore only come from the cache
  // comparing the full address.
  auto other = cache_.resolve(fake_.base_url(), "m", std::nullopt, catalog_address() + "?copy", {});
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 2048u);
  EXPECT_EQ(gets_of(kCatalogPath), 2u);
}

// Each key has its own entry even at the same base URL: key-a and key-b cost two requests, and the
// return to key-a costs none.
TEST_F(ContextCache, KeepsServicesApartByKeyFingerprintAndBoundsTheList) {
  fake_.serve_document("/v1/models", json_document(R"({"data":[{"id":"m","context_window":1000}]})"));
  fake_.serve_document(std::string(kCatalogPath), json_document("{}"));
  EXPECT_EQ(resolve("m", "key-a"), 1000u);
  EXPECT_EQ(resolve("m", "key-b"), 1000u);
  EXPECT_EQ(resolve("m", "key-a"), 1000u);
  EXPECT_EQ(gets_of("/v1/models"), 2u);
  EXPECT_EQ(fake_.requests()[1].headers.at("authorization"), "Bearer key-b");
  // With key-a and key-b this makes 42 different keys, more than the cache keeps, so the oldest
  // entries have to give way.
  for (int i = 0; i < 40; ++i) resolve("m", "key-" + std::to_string(i));
  EXPECT_EQ(cache_.service_count(), kMaxCachedServices);
  // key-a was pushed out by the newer services and is fetched again.
  const auto before = gets_of("/v1/models");
  EXPECT_EQ(resolve("m", "key-a"), 1000u);
  EXPECT_EQ(gets_of("/v1/models"), before + 1);
}

TEST_F(ContextCache, NeverSendsAKeyOverPlainHttpToAnotherMachine) {
  // 192.0.2.1 never answers: a connection attempt would take the whole 2-second limit.
  const auto started = std::chrono::steady_clock::now();
  // The unusable service is reported as an unknown window and not as an error, so resolving a
  // model does not fail because its key may not be sent.
  auto window = cache_.resolve("http://192.0.2.1/v1", "m", std::string("sk-1"), std::nullopt, {});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, std::nullopt);
  // "deepseek-chat" has a preset window, but only at the listed endpoints; the model's name alone
  // does not bring it in here.
  EXPECT_EQ(*cache_.resolve("http://192.0.2.1/v1", "deepseek-chat", std::string("sk-1"), std::nullopt, {}), std::nullopt);
}

TEST_F(ContextCache, EndsAtCancellation) {
  std::stop_source stop;
  // The stop is requested before the call, so the result does not depend on timing. Cancellation
  // comes back as an error, unlike an unavailable source, which the cache tests above see as an
  // empty window.
  stop.request_stop();
  auto window = fetch_model_metadata(fake_.base_url(), "m", std::nullopt, stop.get_token());
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace vlm::agent
