/*
 * Runs the catalogue client against servers on this machine and checks the requests it sends, the
 * bodies it accepts and the errors it returns. Most tests register replies by path in a
 * CatalogFake, start it, fetch, and then read the requests it recorded; a test that never starts
 * it gets a network error. The last group uses a scripted TLS server instead, to see how requests
 * are spread over connections. That group changes process-wide test settings for the port and the
 * trusted certificates, so its fixture has to undo them.
 */
#include "model/manager_catalog/catalog_client.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "catalog_fixture.hpp"
#include "fakes/catalog_fake.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/wire_fake.hpp"
#include "web/http/client.hpp"

namespace vlm::manager_catalog {
namespace {

using vlm::testing::CatalogFake;
using vlm::testing::CatalogReply;

// Both paths belong to release 70 and must agree with the id passed to set_release and
// fetch_catalog_release_files, because replies and expected headers are chosen by path.
const std::string kAdapterPath = "/api/v1/manager-plugins/releases/70/adapter.json";
const std::string kSkillPath = "/api/v1/manager-plugins/releases/70/SKILL.md";

// The client is declared after the fake, so it is destroyed first and its connections end before
// the server goes away.
class CatalogClientTest : public ::testing::Test {
 protected:
  // The client is built here and not in a constructor because ASSERT_TRUE needs a function
  // returning void. If it fails, GoogleTest skips the test body, so no test runs with an unbuilt
  // client.
  void SetUp() override {
    auto built = build_catalog_http_client();
    ASSERT_TRUE(built) << built.error().debug();
    client_ = std::move(*built);
  }
  CatalogFake fake_;
  CatalogClient client_;
};

TEST_F(CatalogClientTest, ReadsTheGamesListAnonymouslyWithItsAcceptHeader) {
  fake_.set_games(testing::fixture_games().dump());
  fake_.start();
  auto read = fetch_catalog_games(client_);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->list.total_games, 1u);
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, std::string(kGamesPath));
  EXPECT_EQ(requests[0].accept, "application/json");
  // Anonymous here means that the client does not even name itself: no User-Agent header is sent.
  EXPECT_FALSE(requests[0].has_user_agent);
}

// The fake stands behind the catalogue's real host name, which the test seam sends to this machine:
// direct, whatever proxy the environment names, as a loopback address is. The proxy never sees it.
class CatalogBehindAProxy : public CatalogClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CatalogBehindAProxy, TheSeamSendsTheCatalogsHostDirect) {
  // Declared before the proxy because its handler captures the counter by reference; the counter
  // must outlive the server.
  std::atomic<int> proxied{0};
  vlm::testing::WireFake proxy([&](const vlm::testing::WireRequest&) {
    ++proxied;
    return vlm::testing::WireAnswer::closing();
  });
  vlm::testing::ScopedEnv env;
  // The other variables are cleared first so that only the tested one can name a proxy. An
  // exemption left in no_proxy would let the test pass without the seam doing anything.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(name);
  env.set(GetParam(), "http://127.0.0.1:" + std::to_string(proxy.port()));
  fake_.set_games(testing::fixture_games().dump());
  fake_.start();
  auto read = fetch_catalog_games(client_);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(proxied.load(), 0);
  // Counting connections is stricter than counting requests: a connection opened to the proxy and
  // dropped before a request would leave the counter above at zero.
  EXPECT_EQ(proxy.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Variables, CatalogBehindAProxy, ::testing::Values("https_proxy", "HTTPS_PROXY", "ALL_PROXY"),
                         [](const auto& info) { return std::string(info.param); });

// One body size around the limit. A chunked body announces no length, so its size is only known
// while it is being read; the cases with a length cover the other way a body can turn out too
// large.
struct SizeCase {
  std::string name;
  std::size_t bytes;
  bool chunked;
  bool accepted;
};

class CatalogBodyLimitTest : public CatalogClientTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CatalogBodyLimitTest, TheGamesListIsBoundedAtFourMebibytes) {
  fake_.set(std::string(kGamesPath),
            CatalogReply{.body = std::string(GetParam().bytes, 'x'), .chunked = GetParam().chunked});
  fake_.start();
  // Fetches the raw text, since a body made only of the letter x would not parse as a games list.
  // The refusal must give the size error and not a shortened text.
  auto text = fetch_catalog_text(client_, kGamesPath, "application/json", kGamesLimit);
  if (GetParam().accepted) {
    ASSERT_TRUE(text) << text.error().debug();
    EXPECT_EQ(text->size(), GetParam().bytes);
  } else {
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), AppError::invalid("云端目录或插件文件超过大小限制"));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CatalogBodyLimitTest,
                         ::testing::Values(SizeCase{"ExactlyTheLimitWithLength", kGamesLimit, false, true},
                                           SizeCase{"ExactlyTheLimitChunked", kGamesLimit, true, true},
                                           SizeCase{"OneMoreWithLength", kGamesLimit + 1, false, false},
                                           SizeCase{"OneMoreChunked", kGamesLimit + 1, true, false}),
                         [](const auto& info) { return info.param.name; });

struct StatusCase {
  std::string name;
  int status;
  AppError error;
};

class CatalogStatusTest : public CatalogClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CatalogStatusTest, OnlyA200IsRead) {
  CatalogReply reply{.status = GetParam().status, .body = "{}"};
  // Integer division picks out the 3xx statuses: 301 / 100 is 3, while 204 / 100 is 2. Only those
  // replies get a Location.
  if (GetParam().status / 100 == 3) reply.location = "/api/v1/manager-plugins/games-moved";
  fake_.set(std::string(kGamesPath), reply);
  // The redirect's target would answer with a valid empty list, so a client that followed it would
  // succeed and fail this test.
  fake_.set("/api/v1/manager-plugins/games-moved", CatalogReply{.body = R"({"data": []})"});
  fake_.start();
  auto read = fetch_catalog_games(client_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), GetParam().error);
  // A redirect is never followed.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// 404 and 410 share one not-found error, which tells the user that the entry may have been
// withdrawn. The others, 204 included although it is a success status, give an error that carries
// the number.
INSTANTIATE_TEST_SUITE_P(
    Statuses, CatalogStatusTest,
    ::testing::Values(StatusCase{"Moved", 301, AppError::other("读取云端插件失败，HTTP 301")},
                      StatusCase{"Found", 302, AppError::other("读取云端插件失败，HTTP 302")},
                      StatusCase{"ServerError", 500, AppError::other("读取云端插件失败，HTTP 500")},
                      StatusCase{"NoContent", 204, AppError::other("读取云端插件失败，HTTP 204")},
                      StatusCase{"NotFound", 404, AppError::not_found("云端插件目录或指定版本的文件不存在，可能已下架")},
                      StatusCase{"Gone", 410, AppError::not_found("云端插件目录或指定版本的文件不存在，可能已下架")}),
    [](const auto& info) { return info.param.name; });

// The first body starts with a byte order mark and ends with a line break, and both must survive,
// so the text is neither trimmed nor normalised. In the second, the byte C3 opens a two-byte UTF-8
// sequence, but 28 is not a continuation byte (80 to BF), so the whole text is refused.
TEST_F(CatalogClientTest, ATextIsReturnedAsReceivedAndMustBeUtf8) {
  fake_.set(kAdapterPath, CatalogReply{.body = "\xEF\xBB\xBF{}\n"});
  fake_.set(kSkillPath, CatalogReply{.body = "bad \xC3\x28"});
  fake_.start();
  auto kept = fetch_catalog_text(client_, kAdapterPath, "application/json, text/plain", kAdapterLimit);
  ASSERT_TRUE(kept) << kept.error().debug();
  EXPECT_EQ(*kept, "\xEF\xBB\xBF{}\n");
  auto refused = fetch_catalog_text(client_, kSkillPath, "text/markdown, text/plain", kSkillLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::invalid("云端目录或插件文件必须是有效的 UTF-8"));
}

TEST_F(CatalogClientTest, AnUnreachablePlatformIsANetError) {
  // Never started: nothing listens on the address the platform's host is sent to.
  auto read = fetch_catalog_games(client_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Net);
}

TEST_F(CatalogClientTest, BothReleaseFilesComeWithTheirOwnAcceptHeaders) {
  fake_.set_release("70", testing::demo_adapter(), testing::demo_skill());
  fake_.start();
  auto texts = fetch_catalog_release_files(client_, "70");
  ASSERT_TRUE(texts) << texts.error().debug();
  EXPECT_EQ(texts->adapter_json, testing::demo_adapter());
  EXPECT_EQ(texts->skill_markdown, testing::demo_skill());
  // The order in which the two requests arrive is not assumed; the expected header is chosen by
  // each request's path.
  for (const auto& request : fake_.requests()) {
    EXPECT_EQ(request.accept, request.path == kAdapterPath ? "application/json, text/plain" : "text/markdown, text/plain");
  }
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(CatalogClientTest, AMissingFileEndsBothRequestsEvenWhenTheOtherHangs) {
  // The adapter never answers; the skill's 410 must end the call without waiting for it.
  fake_.set(kAdapterPath, CatalogReply{.silent = true});
  fake_.set(kSkillPath, CatalogReply{.status = 410});
  fake_.start();
  auto texts = fetch_catalog_release_files(client_, "70");
  ASSERT_FALSE(texts);
  // The error has to be the one from the skill's 410, not a timeout from the adapter that stays
  // silent.
  EXPECT_EQ(texts.error(), AppError::not_found("云端插件目录或指定版本的文件不存在，可能已下架"));
}

TEST_F(CatalogClientTest, AReleaseIdThatIsNoCatalogIdIsRefusedBeforeAnyRequest) {
  // The fake is started although no request is expected; otherwise the empty list at the end would
  // prove nothing.
  fake_.start();
  // An id must be a positive decimal number in its plain form: zero, a sign, a leading zero and an
  // empty text are refused.
  for (const std::string id : {"0", "-1", "01", "+7", ""}) {
    auto texts = fetch_catalog_release_files(client_, id);
    ASSERT_FALSE(texts) << id;
    EXPECT_EQ(texts.error(), AppError::invalid("云插件版本 ID 必须是正整数")) << id;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

// The catalogue against a server that sees every byte: a request is never sent again, and a
// connection the server closed while idle costs the next request nothing.
class CatalogOnTheWire : public ::testing::Test {
 protected:
  // The certificate carries the catalogue's host name because the client still connects under that
  // name. The authority's bundle must be set before a test builds its client and makes a TLS
  // request.
  CatalogOnTheWire() : ca_(dir_.path()), certificate_(ca_.issue({"www.marrowick.com"})) {
    http::set_test_ca_bundle(ca_.bundle().string());
  }
  // Undoes the process-wide settings so that later tests do not inherit them. Idle connections are
  // closed as well, since a kept one could otherwise be reused by a test with another server.
  ~CatalogOnTheWire() override {
    set_test_catalog_port(0);
    http::close_idle_connections_for_tests();
    http::set_test_ca_bundle("");
  }
  // The port is known only once the server exists, so the seam is set after it is created. The
  // caller must hold the returned pointer for as long as it sends requests.
  std::unique_ptr<vlm::testing::WireFake> serve(vlm::testing::WireScript script) {
    auto fake = std::make_unique<vlm::testing::WireFake>(std::move(script), certificate_);
    set_test_catalog_port(static_cast<std::uint16_t>(fake->port()));
    return fake;
  }
  static vlm::testing::WireAnswer games(const vlm::testing::WireRequest&) {
    return vlm::testing::WireAnswer::reply(200, "application/json", testing::fixture_games().dump());
  }

  // The order of these members matters: the directory is made first, the authority is created in
  // its path, and the certificate is issued by that authority. They are destroyed in reverse.
  vlm::testing::TempDir dir_;
  vlm::testing::TestCa ca_;
  vlm::testing::ServerCertificate certificate_;
};

TEST_F(CatalogOnTheWire, AGetWhoseKeptConnectionClosesFailsAndIsSentOnce) {
  auto fake = serve([](const vlm::testing::WireRequest& r) {
    // on_connection counts requests within a connection from 0. The first gets the list; the
    // second, on the same connection, is read by the server and then answered by closing.
    return r.on_connection == 0 ? games(r) : vlm::testing::WireAnswer::closing();
  });
  auto client = build_catalog_http_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(fetch_catalog_games(*client));
  auto again = fetch_catalog_games(*client);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Net);
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 1 shows that the second request reused the first connection. A retry would appear as a
  // third request or a second connection.
  EXPECT_EQ(requests[1].on_connection, 1);
  EXPECT_EQ(fake->connections(), 1);
}

TEST_F(CatalogOnTheWire, AConnectionItsServerClosedWhileIdleCostsTheNextGetNothing) {
  auto fake = serve(games);
  auto client = build_catalog_http_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(fetch_catalog_games(*client));
  // Expecting exactly one closed connection also proves that the client had kept it open. Unlike
  // the test above, the close comes before the next request is sent, so a new connection can be
  // used without sending anything twice.
  ASSERT_EQ(fake->close_idle_connections(), 1);
  auto again = fetch_catalog_games(*client);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->list.total_games, 1u);
  EXPECT_EQ(fake->requests().size(), 2u);
  // Only the Accept header of the request, and Host.
  EXPECT_EQ(fake->requests()[1].header_names(), (std::vector<std::string>{"Host", "Accept"}));
}

}  // namespace
}  // namespace vlm::manager_catalog
