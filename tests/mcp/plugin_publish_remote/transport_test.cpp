// The publication session against the maker platform fake over real HTTPS: the key it opens
// with, the tools it admits, the answers it accepts, the uploads it sends and where they may go.
#include "mcp/plugin_publish_remote/transport.hpp"

#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/maker_platform_fake.hpp"
#include "fakes/stored_secrets.hpp"
#include "mcp/plugin_publish_remote/uncertain.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/db/manager_db.hpp"
#include "web/download_tasks/version_order.hpp"
#include "web/http/client.hpp"

namespace vlm::plugin_publish {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::MakerPlatformFake;

const std::string kKey = "mk_live_0123456789abcdef";

// The one answer for failures after which the caller cannot know whether the platform acted.
// Callers must first assert that the result failed, because this reads its error.
void expect_uncertain(const AppError& error) {
  EXPECT_EQ(error.kind(), ErrorKind::Other) << error.display();
  EXPECT_EQ(error.text(), kUncertainRequestText);
}

// A data root with manager.db and the credential store, and the key stored under its reference.
class PlatformSession : public ::testing::Test {
 protected:
  // Opens the store but leaves the key out, so that tests can open a session with a different key
  // or with none.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(stored_.open()); }
  // The assertion leaves this helper alone, not the calling test. A key that failed to store would
  // show up as a session that does not open.
  void store_key(const std::string& key) {
    ASSERT_TRUE(stored_.secrets->set_secret_value(download_tasks::kPlatformApiKeyRef, key));
  }
  Result<PublicationTransport> open(std::uint64_t limit = 1048576) {
    // The token is handed over at opening and goes on governing later calls: a stop requested
    // afterwards also ends a tool call that is under way.
    return open_platform_publication_session(*stored_.secrets, stop_.get_token(), limit);
  }
  // The platform with the stored key and an open session to it; the caller asserts it opened.
  Result<PublicationTransport> open_session(std::uint64_t limit = 1048576) {
    // The key has to be stored first, because opening reads it from the store.
    store_key(kKey);
    return open(limit);
  }

  vlm::testing::StoredSecrets stored_;
  // A stop request cannot be taken back, so a test that has cancelled can open no further session
  // from this fixture.
  std::stop_source stop_;
};

TEST_F(PlatformSession, CallsAToolWithTheBearerKeyAndAnswersItsStructuredPayload) {
  MakerPlatformFake platform(kKey);
  platform.answer("get_upload_status", R"({"file":{"id":7},"part_size":1})");
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  auto payload = invoke_publication_tool(transport, "get_upload_status", {{"file_id", 7}});
  ASSERT_TRUE(payload) << payload.error().display();
  EXPECT_EQ(*payload, json::parse(R"({"file":{"id":7},"part_size":1})"));
  const auto calls = platform.calls();
  // Opening the session has already sent requests for its handshake, but calls() records tool
  // calls alone, hence one.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "get_upload_status");
  // Parsed before comparing, so that the spacing or key order of the sent text does not matter.
  EXPECT_EQ(json::parse(calls[0].arguments_json), json({{"file_id", 7}}));
  EXPECT_EQ(calls[0].authorization, "Bearer " + kKey);
}

TEST_F(PlatformSession, RefusesEveryToolOutsideTheSixBeforeSendingIt) {
  MakerPlatformFake platform(kKey);
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  // Names are matched exactly, so a different case or a trailing space is enough to be refused.
  // put_upload_part is a function of this module and no tool of the platform, and the empty name
  // is refused like the rest.
  for (const std::string tool : {"Get_upload_status", "LIST_WORKS", "list_works ", "delete_work", "put_upload_part", ""}) {
    auto payload = invoke_publication_tool(transport, tool, json::object());
    ASSERT_FALSE(payload) << tool;
    EXPECT_EQ(payload.error().kind(), ErrorKind::Denied) << tool;
    EXPECT_EQ(payload.error().text(), kToolNotAdmittedText) << tool;
  }
  // The refusal comes from the session itself; had a name been sent, the fake would have recorded
  // it.
  EXPECT_TRUE(platform.calls().empty());
}

TEST_F(PlatformSession, ArgumentsThatAreNoObjectOrTooLargeAreUncertainAndNeverSent) {
  MakerPlatformFake platform(kKey);
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  // An array, a bare string, and an object that is too large: the blob alone is 262144 bytes, and
  // {"blob":""} around it adds 11, which makes 262155 in compact form.
  for (const json& arguments : {json::array({1, 2}), json("file_id"), json{{"blob", std::string(262144, 'x')}}}) {
    auto payload = invoke_publication_tool(transport, "list_works", arguments);
    ASSERT_FALSE(payload);
    // Unlike a tool that is not admitted, bad arguments give the uncertain error, although nothing
    // was sent.
    expect_uncertain(payload.error());
  }
  EXPECT_TRUE(platform.calls().empty());
}

// A tool result as the platform writes it, and what the session makes of it.
struct ResultCase {
  std::string name;
  json result;
  std::optional<json> payload;  // none: the uncertain request error
  friend void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }
};

// Takes WithParamInterface because PlatformSession is already a ::testing::Test. TestWithParam
// would bring in a second Test base and make the fixture ambiguous.
class ToolResult : public PlatformSession, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ToolResult, GivesThePayloadOrTheUncertainError) {
  MakerPlatformFake platform(kKey);
  // Under "raw" the fake replies with the case's result as it stands, including malformed ones.
  platform.script("list_works", json{{"raw", GetParam().result}}.dump());
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  auto payload = invoke_publication_tool(transport, "list_works", {{"scope", "mine"}});
  if (GetParam().payload) {
    ASSERT_TRUE(payload) << payload.error().display();
    EXPECT_EQ(*payload, *GetParam().payload);
  } else {
    ASSERT_FALSE(payload) << payload->dump();
    expect_uncertain(payload.error());
  }
  // Holds for the failing cases too: an answer that cannot be used is not a reason to send the
  // call again.
  EXPECT_EQ(platform.calls().size(), 1u);
}

json text_item(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// Structured content is taken as it is, even an array; without it, a single text item has to hold
// JSON. The key spoils a result wherever it turns up: in a note beside a good payload, or as the
// name of a member. The size bound covers the whole result as well, for the last case has a tiny
// payload and 1048576 bytes of padding outside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolResult,
    ::testing::Values(
        ResultCase{"StructuredContentOfAnyType",
                   {{"structuredContent", json::array({1})}, {"content", json::array()}},
                   json::array({1})},
        ResultCase{"IsErrorTrueEvenWithStructuredContent",
                   {{"isError", true}, {"structuredContent", {{"items", json::array()}}}},
                   std::nullopt},
        // Only a boolean true marks a failed call; another value there is let through.
        ResultCase{"IsErrorThatIsNoBooleanPasses",
                   {{"isError", "yes"}, {"structuredContent", {{"items", json::array()}}}},
                   json{{"items", json::array()}}},
        ResultCase{"OneTextItemHoldingJson",
                   {{"content", json::array({text_item(R"({"items":[]})")})}},
                   json{{"items", json::array()}}},
        ResultCase{"TwoTextItems", {{"content", json::array({text_item("{}"), text_item("{}")})}}, std::nullopt},
        ResultCase{"OneTextItemThatIsNotJson", {{"content", json::array({text_item("works: none")})}}, std::nullopt},
        ResultCase{"AnImageItem", {{"content", json::array({{{"type", "image"}, {"text", "{}"}}})}}, std::nullopt},
        ResultCase{"AnItemWithoutItsType", {{"content", json::array({{{"text", "{}"}}})}}, std::nullopt},
        ResultCase{
            "ATextThatIsNoString", {{"content", json::array({{{"type", "text"}, {"text", json::object()}}})}}, std::nullopt},
        ResultCase{"TheKeyInATextValue",
                   {{"structuredContent", {{"items", json::array()}}}, {"note", "token " + kKey + " used"}},
                   std::nullopt},
        ResultCase{"TheKeyAsAnObjectKey", {{"structuredContent", {{kKey, 1}}}}, std::nullopt},
        ResultCase{"AResultAboveOneMebibyte",
                   {{"structuredContent", {{"items", json::array()}}}, {"padding", std::string(1048576, 'p')}},
                   std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(PlatformSession, APayloadAboveTheCallersLimitIsUncertain) {
  MakerPlatformFake platform(kKey);
  // This payload is 62 bytes in compact form: 20 up to the opening quote of the note, 40 digits
  // and 2 to close.
  platform.answer("list_works", R"({"items":[],"note":"0123456789012345678901234567890123456789"})");
  // A limit of 32 still lets the session open, so the failure below belongs to the payload alone.
  auto opened = open_session(32);
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  auto payload = invoke_publication_tool(transport, "list_works", json::object());
  ASSERT_FALSE(payload);
  expect_uncertain(payload.error());
}

TEST_F(PlatformSession, AReplyCutMidWayIsUncertain) {
  MakerPlatformFake platform(kKey);
  // The call reaches the platform and its reply breaks off, so the upload may have been completed.
  // That is why the outcome is uncertain and not a plain failure.
  platform.script("complete_upload", R"({"cut":true})");
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  auto payload = invoke_publication_tool(transport, "complete_upload", {{"file_id", 3}});
  ASSERT_FALSE(payload);
  expect_uncertain(payload.error());
  // A second call here could complete the upload twice, so the broken reply must not trigger a
  // resend.
  EXPECT_EQ(platform.calls().size(), 1u);
}

TEST_F(PlatformSession, ACancelledCallIsCancelledEvenWhileThePlatformHoldsIt) {
  MakerPlatformFake platform(kKey);
  platform.script("publish_work", R"({"hold":true,"result":{"structuredContent":{"id":1}}})");
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  // The stop must come from another thread, because the call below blocks. Waiting until the fake
  // holds publish_work makes sure that the cancel hits a call already at the platform, not one
  // still to be sent.
  std::jthread canceller([&] {
    EXPECT_EQ(platform.wait_until_held(), "publish_work");
    stop_.request_stop();
  });
  auto payload = invoke_publication_tool(transport, "publish_work", json::object());
  ASSERT_FALSE(payload);
  // Cancelled takes precedence over the uncertain error, even though the platform had received the
  // call.
  EXPECT_EQ(payload.error().kind(), ErrorKind::Cancelled);
  canceller.join();
  // Released after the call has returned, which shows that the stop and not a late reply ended it.
  platform.release_held();
}

// The one test that lets the 30 s deadline of a tool call pass: the platform never answers.
TEST_F(PlatformSession, AToolCallThePlatformNeverAnswersEndsUncertainAfterItsDeadline) {
  MakerPlatformFake platform(kKey);
  platform.script("start_upload", R"({"hang":true})");
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  // Taken after opening, so the time of the handshake does not count towards the deadline.
  const auto started = std::chrono::steady_clock::now();
  auto payload = invoke_publication_tool(transport, "start_upload", json::object());
  ASSERT_FALSE(payload);
  expect_uncertain(payload.error());
  // A lower bound alone: it shows that the call waited its full deadline and did not fail early
  // for another reason, without depending on how fast the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kToolCallDeadline);
}

// A stored key and what opening the session makes of it: an admitted key goes to the platform as
// the bearer token (the fake's HTTP servers may refuse a header that long or those bytes, which is
// the platform's answer and so uncertain, not the key check's refusal); a refused key sends
// nothing.
struct KeyCase {
  std::string name;
  std::optional<std::string> key;  // none: nothing stored
  bool admitted;
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class ApiKey : public PlatformSession, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ApiKey, IsSentOnlyWhenItIsAValidStoredKey) {
  const auto& c = GetParam();
  // The fake expects the very key that is stored, so a refusal cannot come from a mismatch. When
  // nothing is stored it gets the usual key, which goes unused.
  MakerPlatformFake platform(c.key.value_or(kKey));
  if (c.key) store_key(*c.key);
  // open() and not open_session(), which would store the usual key over the one from the case.
  auto transport = open();
  if (c.admitted) {
    // Opened, or refused by the platform's side: never the key check's own refusal.
    if (!transport) expect_uncertain(transport.error());
    return;
  }
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(transport.error().text(), kMissingApiKeyText);
  // Counts all requests, the handshake included, so a refused key has not left the process in any
  // header.
  EXPECT_EQ(platform.request_count(), 0u);
}

// The length limit is inclusive: 8192 bytes are admitted and 8193 are not. Control characters are
// refused, be it a tab, DEL (0x7f) or U+0085, which is the two bytes c2 85 in UTF-8. The check
// therefore has to look at characters and not at single high bytes, since the letter é (c3 a9) is
// admitted.
INSTANTIATE_TEST_SUITE_P(Cases, ApiKey,
                         ::testing::Values(KeyCase{"Of8192Bytes", std::string(8192, 'k'), true},
                                           KeyCase{"Of8193Bytes", std::string(8193, 'k'), false},
                                           KeyCase{"WithATab", "mk\tlive", false},
                                           KeyCase{"WithAC1Control", "mk\xc2\x85live", false},
                                           KeyCase{"WithADelete", "mk\x7flive", false},
                                           KeyCase{"WithNonAsciiLetters", "mk_\xc3\xa9t\xc3\xa9", true},
                                           KeyCase{"NoneStored", std::nullopt, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PlatformSession, AKeyThePlatformRefusesEndsTheHandshakeUncertain) {
  // The stored key is well formed but not the one this fake accepts, so the key check passes and
  // the platform does the refusing.
  MakerPlatformFake platform("another-key");
  store_key(kKey);
  auto transport = open();
  ASSERT_FALSE(transport);
  expect_uncertain(transport.error());
  // At least one request went out, which separates this from a key that is refused locally with
  // the denied error and no request.
  EXPECT_GE(platform.request_count(), 1u);
}

TEST_F(PlatformSession, AnUnreadableCredentialStoreIsItsOwnError) {
  MakerPlatformFake platform(kKey);
  // Without its table the store cannot be read at all. That must not be reported as a missing key,
  // which would be a Denied error with another text.
  ASSERT_TRUE(stored_.db->lock()->execute("DROP TABLE secrets_ref", {}));
  auto transport = open();
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().kind(), ErrorKind::Other);
  EXPECT_EQ(transport.error().text(), kCredentialsUnreadableText);
}

TEST_F(PlatformSession, ACancelledOperationOpensNothing) {
  MakerPlatformFake platform(kKey);
  store_key(kKey);
  // Stopped before opening: a good key is stored, yet the result is Cancelled and not even the
  // handshake is sent.
  stop_.request_stop();
  auto transport = open();
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(platform.request_count(), 0u);
}

TEST_F(PlatformSession, PutsAPartWithItsHeadersAndTakesA204AsSuccess) {
  MakerPlatformFake platform(kKey);
  // 204 carries no body, so success is decided by the status and no reply content is needed.
  platform.set_upload_status(204);
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  ASSERT_TRUE(put_upload_part(transport, "/api/v1/uploads/12/multipart/3", "PK\x03\x04 part bytes"));
  const auto uploads = platform.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/api/v1/uploads/12/multipart/3");
  EXPECT_EQ(uploads[0].authorization, "Bearer " + kKey);
  EXPECT_EQ(uploads[0].content_type, "application/octet-stream");
  // The length counts bytes: PK and two control bytes make 4, " part" 5 and " bytes" 6, together
  // 15.
  EXPECT_EQ(uploads[0].content_length, "15");
  EXPECT_EQ(uploads[0].body, std::string("PK\x03\x04 part bytes"));
}

// No request of a publication that may act goes out twice; since the HTTP client never lets its
// library send one again, the publication's requests ride on kept connections like any other.
TEST_F(PlatformSession, RequestsRideKeptConnectionsAndEachGoesOutOnce) {
  MakerPlatformFake platform(kKey);
  platform.answer("get_upload_status", R"({"file":{"id":7},"part_size":1})");
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  ASSERT_TRUE(invoke_publication_tool(transport, "get_upload_status", {{"file_id", 7}}));
  ASSERT_TRUE(put_upload_part(transport, "/api/v1/uploads/12/multipart/1", "one"));
  ASSERT_TRUE(put_upload_part(transport, "/api/v1/uploads/12/multipart/2", "two"));
  EXPECT_EQ(platform.calls().size(), 1u);
  EXPECT_EQ(platform.uploads().size(), 2u);
  // Fewer connections than requests means that at least one connection was used again. The exact
  // numbers are left open because the handshake's own requests are counted too.
  EXPECT_LT(static_cast<std::size_t>(platform.connections()), platform.request_count());
}

// The session before left its connection kept; the platform closes it while idle just after the
// pool handed it to the next session's first request, before that request goes out. Nothing was
// sent: the session opens on a new connection, and nothing is reported uncertain.
TEST_F(PlatformSession, ASessionWhoseKeptConnectionThePlatformClosesBeforeItsFirstRequestOpens) {
  MakerPlatformFake platform(kKey);
  platform.answer("list_works", R"({"works":[]})");
  {
    // Lives in its own block so that the first session is gone, and its connection idle, before
    // the next one opens.
    auto opened = open_session();
    ASSERT_TRUE(opened) << opened.error().display();
    auto& earlier = *opened;
    ASSERT_TRUE(invoke_publication_tool(earlier, "list_works", {{"scope", "mine"}}));
  }
  // The baseline for the check that exactly one new connection is made later on.
  const int connections = platform.connections();
  // -1 means that the hook has not run yet. It closes connections on its first run alone, so the
  // retry and later requests are left undisturbed.
  int closed = -1;
  http::set_test_before_kept_send([&](const http::Request&) {
    if (closed < 0) closed = platform.close_idle_connections();
  });
  // The key is still stored from the first session, so opening is enough.
  auto transport = open(1048576);
  // Cleared before any assertion can leave the test: the hook refers to local variables and would
  // outlive them.
  http::set_test_before_kept_send({});
  ASSERT_TRUE(transport) << transport.error().display();
  // One idle connection was closed, which also proves that the hook ran and that the first session
  // had left its connection behind.
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(platform.connections(), connections + 1);
  auto payload = invoke_publication_tool(*transport, "list_works", {{"scope", "mine"}});
  ASSERT_TRUE(payload) << payload.error().display();
  // One call from each session: replacing the lost connection did not send a tool call twice.
  EXPECT_EQ(platform.calls().size(), 2u);
}

TEST_F(PlatformSession, APutAnsweredOutsideTwoHundredIsUncertainAndNotFollowed) {
  MakerPlatformFake platform(kKey);
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  // A server error and a redirect are treated alike: neither is a 2xx status, so it is unknown
  // whether the part was stored.
  for (const int status : {500, 302}) {
    platform.set_upload_status(status);
    auto put = put_upload_part(transport, "/api/v1/uploads/12/multipart/4", "bytes");
    ASSERT_FALSE(put) << status;
    expect_uncertain(put.error());
  }
  // Two puts, two uploads: the 500 was not tried again and the 302 did not lead to a further put.
  EXPECT_EQ(platform.uploads().size(), 2u);
}

TEST_F(PlatformSession, AnUploadPathOfAnotherFormIsRefusedBeforeAnyRequest) {
  MakerPlatformFake platform(kKey);
  auto opened = open_session();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& transport = *opened;
  // Opening the session has already sent requests, so the count is compared with this value and
  // not with zero.
  const std::size_t before = platform.request_count();
  // The path must match one exact form with two canonical ids. Refused are a leading zero, a plus
  // sign, a zero id, 2^63 as one past the largest id, a missing leading slash, a trailing slash, a
  // query, a space and another API version. A path that names a host is refused too, even the
  // platform's own, so the bearer key cannot be steered to another address by the path.
  for (const std::string path :
       {"/api/v1/uploads/012/multipart/3", "/api/v1/uploads/+12/multipart/3", "/api/v1/uploads/0/multipart/3",
        "/api/v1/uploads/12/multipart/9223372036854775808", "api/v1/uploads/12/multipart/3",
        "//evil.example/api/v1/uploads/12/multipart/3", "/api/v1/uploads/12/multipart/3/",
        "/api/v1/uploads/12/multipart/3?x=1", "/api/v1/uploads/12/multipart/ 3",
        "https://www.marrowick.com/api/v1/uploads/1/multipart/2", "/api/v2/uploads/12/multipart/3"}) {
    auto put = put_upload_part(transport, path, "bytes");
    ASSERT_FALSE(put) << path;
    EXPECT_EQ(put.error().kind(), ErrorKind::Denied) << path;
    EXPECT_EQ(put.error().text(), kUploadPathRefusedText) << path;
  }
  EXPECT_EQ(platform.request_count(), before);
  EXPECT_TRUE(platform.uploads().empty());
}

TEST(UploadAddress, ResolvesAgainstTheEndpointsOrigin) {
  auto resolved = resolve_upload_address("/api/v1/uploads/12/multipart/3");
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(*resolved, "https://www.marrowick.com/api/v1/uploads/12/multipart/3");
  // 2^63-1 is still accepted as an id; one more is refused in the test above.
  auto largest = resolve_upload_address("/api/v1/uploads/9223372036854775807/multipart/1");
  ASSERT_TRUE(largest) << largest.error().display();
}

TEST(CanonicalPositiveId, TakesOnlyTheCanonicalDecimalForm) {
  for (const std::string_view good : {"1", "12", "9223372036854775807"}) EXPECT_TRUE(is_canonical_positive_id(good)) << good;
  // 9223372036854775808 has as many digits as the largest id, so a check of the length alone would
  // let it through. Signs, blanks, leading zeros, exponents and hexadecimal are refused rather
  // than converted, so each id has a single spelling.
  for (const std::string_view bad : {"", "0", "012", "+12", "-1", " 1", "1 ", "9223372036854775808", "1e3", "0x1"}) {
    EXPECT_FALSE(is_canonical_positive_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace vlm::plugin_publish
