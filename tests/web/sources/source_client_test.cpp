// Source requests against an HTTPS fake of a mod-site API.
#include "web/sources/source_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "fakes/file_server_fake.hpp"
#include "fakes/https_setup.hpp"
#include "web/sources/http_cache.hpp"

namespace vlm::sources {
namespace {

using namespace std::chrono_literals;

// Sends requests through the client under test to an HTTPS fake on 127.0.0.1. gtest builds a new
// fixture for each test, so api_.seen() counts only what the running test has sent.
class SourceClient : public ::testing::Test {
 protected:
  SourceClient() : api_(https_.server()) {}
  void SetUp() override {
    api_.json("/mods", 200, R"({"hits":[1,2]})");
    api_.json("/null", 200, "null");
    api_.json("/number", 200, " 42 \n");
    api_.json("/trailing", 200, R"({"a":1} x)");
    // 129 opening and 129 closing brackets are balanced, valid JSON, so only the nesting depth can
    // get this body refused.
    api_.json("/deep", 200, std::string(129, '[') + std::string(129, ']'));
    api_.json("/nocache", 200, R"({"n":1})", {{"Cache-Control", "no-store"}});
    api_.redirect("/moved", "/mods");
    api_.json("/limited", 429, "{}", {{"Retry-After", "120"}});
    api_.json("/busy", 503, "{}");
    api_.json("/gone", 404, "{}");
    api_.json("/forbidden", 403, "{}");
    // The announced length is 16 * 1024 * 1024 + 1, one byte past 16 MiB, so the reply can be
    // refused from its headers alone.
    https_.server().server().Get("/huge-announced", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(16777217, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) {
        return false;  // the body must never be asked for
      });
    });
    // A chunked reply carries no Content-Length, so the client learns its size only by counting
    // the bytes that arrive.
    const auto chunked = [](std::size_t total) {
      return [total](const httplib::Request&, httplib::Response& res) {
        // The provider is called once per piece and may be copied, so the count lives behind a
        // shared pointer. It is created inside the handler, which starts each request at zero.
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("application/json", [total, sent](std::size_t, httplib::DataSink& sink) {
          // A JSON string of `total` bytes: the quotes and x's in between.
          if (*sent == total) {
            // Ends the chunked body; without it the server would go on asking for pieces.
            sink.done();
            return true;
          }
          std::string piece;
          // Pieces hold at most 1 MiB. A total of 16777216 takes 16 of them, and 16777217 adds a
          // seventeenth of one byte, the closing quote.
          const std::size_t n = std::min<std::size_t>(1 << 20, total - *sent);
          for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = *sent + i;
            // Only the first and last byte of the whole body are quotes, whatever piece they fall
            // in, so the body stays one valid JSON string.
            piece.push_back(at == 0 || at + 1 == total ? '"' : 'x');
          }
          *sent += n;
          return sink.write(piece.data(), piece.size());
        });
      };
    };
    https_.server().server().Get("/exact-limit", chunked(16777216));
    https_.server().server().Get("/over-limit", chunked(16777217));
    // The server starts once every route is registered, so no request can meet a half-filled
    // table.
    https_.server().start();
    client_ = *build_source_http_client();
  }

  // Takes the two steps in order: the headers are applied, then the request is sent. A URL that
  // cannot be built shows up as the error of the second step. The defaults stand for a source used
  // without a key.
  Result<nlohmann::json> send(const std::string& path, SourceKey key = {}, std::string_view source = "modrinth") {
    auto request = apply_source_request_headers(client_, source, key, https_.url("127.0.0.1", path));
    return send_source_request(request);
  }

  // Members are built in this order: https_ has to stay above api_, whose constructor takes its
  // server.
  testing::HttpsSetup https_;
  testing::FileServerFake api_;
  SourceHttpClient client_;
};

// The top-level value need not be an object. A body of null is a successful reply holding a null
// value, not an error, and the blanks around 42 are accepted.
TEST_F(SourceClient, AnswersTheJsonValueOfAnyType) {
  auto mods = send("/mods");
  ASSERT_TRUE(mods) << mods.error().debug();
  EXPECT_EQ((*mods)["hits"].size(), 2u);
  EXPECT_TRUE(send("/null")->is_null());
  EXPECT_EQ(*send("/number"), 42);
}

TEST_F(SourceClient, RefusesTrailingGarbageAndTooDeepNesting) {
  EXPECT_EQ(send("/trailing").error(), AppError::other(std::string(kNotJsonText)));
  EXPECT_EQ(send("/deep").error(), AppError::other(std::string(kNotJsonText)));
}

// Requests are counted at the fake, so a reply served from the cache shows as a missing second
// request.
TEST_F(SourceClient, IdenticalRequestsWithinTheLifetimeReachTheSiteOnce) {
  ASSERT_TRUE(send("/mods"));
  ASSERT_TRUE(send("/mods"));
  EXPECT_EQ(api_.seen("/mods").size(), 1u);
  // A reply marked no-store is fetched every time.
  ASSERT_TRUE(send("/nocache"));
  ASSERT_TRUE(send("/nocache"));
  EXPECT_EQ(api_.seen("/nocache").size(), 2u);
}

// The redirect is reported as an error with its status. The empty list for /mods proves that the
// target, which would have answered 200, was never asked.
TEST_F(SourceClient, NeverFollowsARedirect) {
  auto got = send("/moved");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::other("来源返回 HTTP 302"));
  EXPECT_TRUE(api_.seen("/mods").empty());
}

// These two statuses have an error kind and text of their own, unlike 302 and 503, whose number
// appears in the message.
TEST_F(SourceClient, MapsStatusesToTheirTexts) {
  EXPECT_EQ(send("/gone").error(), AppError::not_found(std::string(kNotFoundText)));
  EXPECT_EQ(send("/forbidden").error(), AppError::denied(std::string(kAccessDeniedText)));
}

// The cooldown covers the site, not the path: /mods is refused although only /limited answered
// 429.
TEST_F(SourceClient, TooManyRequestsCoolsTheSiteDown) {
  auto got = send("/limited");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::other(std::string(kTooManyRequestsText)));
  // The site asked for two minutes: the next request to it fails at once, unsent.
  const auto t0 = std::chrono::steady_clock::now();
  auto next = send("/mods");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "来源请求处于限流冷却或并发队列已超时，请稍后重试");
  // The refusal must come back without waiting for the 120 seconds to pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(api_.seen("/mods").empty());
}

// /busy sends no Retry-After header, yet one 503 is enough to count a throttle and set a cooldown.
TEST_F(SourceClient, UnavailableNamesTheStatusAndCoolsDown) {
  auto got = send("/busy");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::other("来源返回 HTTP 503"));
  // The pacer is looked up with the path / while the request went to /busy, so both must lead to
  // the same one.
  auto origin = SourceHttpState::instance().origin_pacer_for_url(*url::parse(https_.url("127.0.0.1", "/")));
  ASSERT_TRUE(origin);
  EXPECT_EQ((*origin)->snapshot().throttle_count, 1u);
  EXPECT_TRUE((*origin)->snapshot().cool_down_until);
}

// Checks the bound from both sides, with an announced length and with a counted one. A body of
// exactly 16777216 bytes still passes.
TEST_F(SourceClient, RepliesAreBoundedToSixteenMebibytes) {
  EXPECT_EQ(send("/huge-announced").error(), AppError::other(std::string(kTooLargeText)));
  auto exact = send("/exact-limit");
  ASSERT_TRUE(exact) << exact.error().debug();
  // The 16777216 bytes include the two quotes, which leaves 16777214 characters in the parsed
  // string.
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), 16777214u);
  EXPECT_EQ(send("/over-limit").error(), AppError::other(std::string(kTooLargeText)));
}

// The keyless request goes first, so its reply could be reused by the second one if the key did
// not tell the two apart.
TEST_F(SourceClient, SendsEachSourcesKeyHeadersOnlyWithAConfiguredKey) {
  ASSERT_TRUE(send("/mods", {SourceKeyKind::Missing, ""}, "nexus"));
  const auto without = api_.seen("/mods").back().headers;
  EXPECT_FALSE(without.contains("apikey"));
  EXPECT_FALSE(without.contains("application-name"));
  EXPECT_FALSE(without.contains("application-version"));

  // Another key makes another request: the reply of the keyless one is not reused.
  ASSERT_TRUE(send("/mods", {SourceKeyKind::Configured, "NEXUS-KEY"}, "nexus"));
  const auto with = api_.seen("/mods").back().headers;
  EXPECT_EQ(with.at("apikey"), "NEXUS-KEY");
  EXPECT_EQ(with.at("application-name"), "Velmora");
  EXPECT_EQ(with.at("application-version"), "1.0.1");
  EXPECT_EQ(api_.seen("/mods").size(), 2u);
}

// Each request starts without headers, so nothing carries over from the source before it. The key
// header must also be marked sensitive.
TEST(ApplySourceAuthHeaders, PerSource) {
  const SourceKey key{SourceKeyKind::Configured, "K"};
  for (const auto& [source, header] : std::vector<std::pair<std::string, std::string>>{
           {"oruvo", "Authorization"}, {"curseforge", "x-api-key"}, {"nexus", "apikey"}}) {
    http::Request r;
    apply_source_auth_headers(source, key, r);
    ASSERT_TRUE(r.headers.first(header)) << source;
    EXPECT_EQ(*r.headers.first(header), "K");
    EXPECT_TRUE(r.headers.entries().front().sensitive);
  }
  // These sources take no key header, even when a configured key is passed in.
  for (const char* source : {"modrinth", "thunderstore"}) {
    http::Request r;
    apply_source_auth_headers(source, key, r);
    EXPECT_TRUE(r.headers.entries().empty()) << source;
  }
  // The kind of the key decides, not its text: "K" is present but marked invalid, so no header is
  // added.
  http::Request invalid;
  apply_source_auth_headers("curseforge", {SourceKeyKind::Invalid, "K"}, invalid);
  EXPECT_TRUE(invalid.headers.entries().empty());
}

// Applying headers to a malformed URL does not report the failure itself; the request carries it
// until it is sent, where it becomes an Invalid error. No server is needed.
TEST(SendSourceRequest, RefusesARequestThatCannotBeBuilt) {
  auto client = *build_source_http_client();
  auto request = apply_source_request_headers(client, "modrinth", {}, "not a url");
  EXPECT_EQ(send_source_request(request).error(), AppError::invalid(std::string(kBadRequestText)));
}

// An empty refusal means the URL is accepted, and message is then not read. Messages are compared
// as C strings, so constants passed through data() must end in a NUL.
struct UrlCase {
  const char* name;
  const char* text;
  std::optional<ErrorKind> refusal;
  const char* message;
};

class CheckSourceUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(CheckSourceUrl, Decides) {
  auto got = check_source_url(GetParam().text);
  if (!GetParam().refusal) {
    ASSERT_TRUE(got) << got.error().debug();
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), *GetParam().refusal);
  EXPECT_EQ(got.error().text(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckSourceUrl,
    ::testing::Values(UrlCase{"not_a_url", "://x", ErrorKind::Invalid, "无效下载 URL"},
                      UrlCase{"plain_http", "http://cdn.example.com/a.zip", ErrorKind::Invalid, kHttpsOnlyText.data()},
                      UrlCase{"user_name", "https://u@cdn.example.com/a.zip", ErrorKind::Invalid, kHttpsOnlyText.data()},
                      UrlCase{"fragment", "https://cdn.example.com/a.zip#x", ErrorKind::Invalid, kHttpsOnlyText.data()},
                      UrlCase{"localhost_upper_dot", "https://LOCALHOST./a", ErrorKind::Denied, kNonPublicUrlText.data()},
                      UrlCase{"dot_local", "https://nas.local/a", ErrorKind::Denied, kNonPublicUrlText.data()},
                      UrlCase{"sub_localhost", "https://a.localhost/a", ErrorKind::Denied, kNonPublicUrlText.data()},
                      UrlCase{"single_label", "https://intranet/a", ErrorKind::Denied, kNonPublicUrlText.data()},
                      UrlCase{"ipv6_loopback", "https://[::1]/a", ErrorKind::Denied, kNonPublicUrlText.data()},
                      UrlCase{"private_ipv4", "https://10.0.0.5/a", ErrorKind::Denied, kNonPublicUrlText.data()},
                      UrlCase{"shorthand_loopback", "https://0x7f.1/a", ErrorKind::Denied, kNonPublicUrlText.data()},
                      UrlCase{"public_ipv4", "https://1.2.3.4/a", std::nullopt, ""},
                      UrlCase{"two_labels", "https://cdn.modrinth.com/data/a.zip?x=1", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::sources
