/*
 * Tests how the host of a download URL becomes a client pinned to checked addresses. The first
 * part covers address literals, the second feeds hand-built JSON answers to the DNS parser and
 * checker, and the third runs the whole look-up against a local HTTPS server. In that last part a
 * faked system answer comes first, and a DNS-over-HTTPS query follows only for some of those
 * answers, so the tests also count queries. The fixture sets its resolver, endpoint and address
 * policy through global test seams and resets them after each test.
 */
#include "web/sources/download_dns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/doh_fake.hpp"
#include "fakes/file_server_fake.hpp"
#include "fakes/https_setup.hpp"

namespace vlm::sources {
namespace {

// The result is dereferenced without a check, so the text must be a URL that parses.
url::Url must_parse(const std::string& text) { return *url::parse(text); }

// The host is written as it stands in a URL, so an IPv6 literal needs its brackets. The flag says
// whether it must be accepted.
class DownloadHostLiteral : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(DownloadHostLiteral, BindsPublicLiteralsAndRefusesTheRest) {
  const auto [host, is_public] = GetParam();
  auto client = resolve_download_host(must_parse(std::string("https://") + host + "/f.zip"), std::nullopt);
  if (is_public) {
    ASSERT_TRUE(client) << host;
    ASSERT_EQ(client->options.resolve.size(), 1u);
    // A proxy would open the connection in the client's place, and the pinned address would then
    // no longer decide where it goes.
    EXPECT_EQ(client->options.proxy, http::ProxyMode::None);
  } else {
    ASSERT_FALSE(client) << host;
    EXPECT_EQ(client.error(), AppError::denied(std::string(kNonPublicHostText)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadHostLiteral,
    ::testing::Values(std::pair{"127.0.0.1", false}, std::pair{"10.1.2.3", false}, std::pair{"100.64.0.1", false},
                      std::pair{"192.168.1.1", false}, std::pair{"198.18.0.1", false}, std::pair{"203.0.113.9", false},
                      std::pair{"224.0.0.1", false}, std::pair{"[::1]", false}, std::pair{"[fe80::1]", false},
                      std::pair{"[fd00::1]", false}, std::pair{"[2001:db8::1]", false}, std::pair{"[2002::1]", false},
                      std::pair{"[::ffff:192.168.1.1]", false}, std::pair{"100.128.0.1", true},
                      std::pair{"172.32.0.1", true}, std::pair{"192.0.3.1", true}, std::pair{"[2606:4700::1]", true}),
    [](const auto& info) {
      std::string name;
      // Test names may not hold dots, colons or brackets, so "[::1]" becomes "___1_". The cast
      // matters because isalnum is undefined for negative char values.
      for (char c : std::string(info.param.first)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(DownloadHostLiteral, PinsTheLiteralWithTheUrlPort) {
  auto client = resolve_download_host(must_parse("https://[2606:4700::1]:8443/f"), std::nullopt);
  ASSERT_TRUE(client);
  // The entry reads host, port, address. The port is the URL's 8443, and both IPv6 parts keep
  // their brackets, which separate their colons from the dividing ones.
  EXPECT_EQ(client->options.resolve.at(0), "[2606:4700::1]:8443:[2606:4700::1]");
}

// Answers of the resolver and what the check makes of them.
nlohmann::json answer(const std::string& qname, int qtype, nlohmann::json records) {
  // The extra braces around the question make it a list with one object. Status 0 and TC false are
  // what a complete, successful answer carries.
  return {{"Status", 0}, {"TC", false}, {"Question", {{{"name", qname}, {"type", qtype}}}}, {"Answer", records}};
}
nlohmann::json record(const std::string& name, int type, const std::string& data) {
  return {{"name", name}, {"type", type}, {"TTL", 30}, {"data", data}};
}

// Sends the document through its text form so that parser and checker are both exercised. A parse
// failure gets the same error kind as a failed check, so callers that compare the kind cannot tell
// which stage refused.
Result<std::vector<url::IpAddress>> check(const nlohmann::json& doc, DnsRecordType type = DnsRecordType::A) {
  auto parsed = parse_dns_answer(doc.dump());
  if (!parsed) return fail(AppError::download_dns("unparsed"));
  return check_dns_answer(*parsed, "mods.example.com", type);
}

TEST(CheckDnsAnswer, FollowsAliasesAndMatchesNamesLoosely) {
  auto got = check(answer("MODS.example.com.", 1,
                          {record("mods.example.com", 5, "edge.cdn.example."), record("Edge.CDN.example", 1, "1.2.3.4"),
                           record("other.example", 1, "5.6.7.8"), record("edge.cdn.example.", 28, "2606:4700::1")}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).to_string(), "1.2.3.4");
}

TEST(CheckDnsAnswer, AbsentAnswerGivesNoAddresses) {
  auto doc = answer("mods.example.com", 1, {});
  // The empty braces above make "Answer" a null value. Erasing the key tests a member that is
  // absent altogether, which counts as no addresses and not as an error.
  doc.erase("Answer");
  auto got = check(doc);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

nlohmann::json chain(int links) {
  nlohmann::json records = nlohmann::json::array();
  std::string current = "mods.example.com";
  for (int i = 0; i < links; ++i) {
    const std::string next = "hop" + std::to_string(i) + ".example";
    records.push_back(record(current, 5, next));
    current = next;
  }
  records.push_back(record(current, 1, "1.2.3.4"));
  return answer("mods.example.com", 1, records);
}

TEST(CheckDnsAnswer, FollowsSixteenAliasesButNotSeventeen) {
  EXPECT_TRUE(check(chain(16)));
  EXPECT_FALSE(check(chain(17)));
}

struct BadAnswer {
  const char* name;
  nlohmann::json doc;
};

class CheckDnsAnswerRefuses : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(CheckDnsAnswerRefuses, WithTheDnsError) {
  auto got = check(GetParam().doc);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::DownloadDns);
}

// Takes the document by value, so a row can change one key and leave the shared good answer as it
// was.
nlohmann::json with(nlohmann::json doc, const std::string& key, nlohmann::json value) {
  doc[key] = std::move(value);
  return doc;
}

const nlohmann::json kGood = answer("mods.example.com", 1, {record("mods.example.com", 1, "1.2.3.4")});

INSTANTIATE_TEST_SUITE_P(
    Table, CheckDnsAnswerRefuses,
    ::
        testing::
            Values(
                BadAnswer{"truncated", with(kGood, "TC", true)}, BadAnswer{"error_status", with(kGood, "Status", 2)},
                BadAnswer{
                    "two_questions",
                    with(kGood, "Question", {{{"name", "mods.example.com"}, {"type", 1}}, {{"name", "x"}, {"type", 1}}})},
                BadAnswer{"question_for_other_name", with(kGood, "Question", {{{"name", "other.example"}, {"type", 1}}})},
                BadAnswer{"question_of_other_type", with(kGood, "Question", {{{"name", "mods.example.com"}, {"type", 28}}})},
                BadAnswer{
                    "two_aliases_for_one_name",
                    answer("mods.example.com", 1,
                           {record("mods.example.com", 5, "a.example"), record("mods.example.com", 5, "b.example")})},
                BadAnswer{"empty_alias", answer("mods.example.com", 1, {record("mods.example.com", 5, "")})},
                BadAnswer{
                    "ipv6_in_a_record",
                    answer("mods.example.com", 1, {record("mods.example.com", 1, "2606:4700::1")})},
                BadAnswer{
                    "missing_tc",
                    [] {
                      // with() can set a key but not remove one, so this row erases it from its
                      // own copy. A missing TC must not be read as false.
                      auto d = kGood;
                      d.erase("TC");
                      return d;
                    }()},
                BadAnswer{"string_status", with(kGood, "Status", "0")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsNameEq, IgnoresCaseAndTrailingDots) {
  EXPECT_TRUE(dns_name_eq("Mods.Example.COM..", "mods.example.com"));
  EXPECT_FALSE(dns_name_eq("mods.example.com", "mods.example.co"));
}

// Name resolution through the test resolver seam and the DNS-over-HTTPS fake.
class DownloadHostLookup : public ::testing::Test {
 protected:
  // Both fakes hang on the one HTTPS server, so resolver queries and the download arrive at the
  // same port. https_ has to stay declared before them, because members are built in declaration
  // order and both take its server.
  DownloadHostLookup() : https_({"dns.test", "mods.example.com"}), doh_(https_.server()), files_(https_.server()) {}
  void SetUp() override {
    files_.serve("/f.zip", testing::ServedFile{.body = "PK\x03\x04payload"});
    https_.server().start();
    set_test_doh_endpoint("dns.test", static_cast<std::uint16_t>(https_.port()), {"127.0.0.1"});
    set_test_address_policy([](const url::IpAddress& ip) { return ip == *url::parse_ip_literal("127.0.0.1"); });
  }
  // The seams live outside the fixture object, so without this the next test would inherit them.
  void TearDown() override { reset_test_network_seams(); }
  void system_answers(std::vector<std::string> addresses) {
    const auto port = static_cast<std::uint16_t>(https_.port());
    // Addresses and port are captured by value because the resolver runs after this function has
    // returned. connect_port carries the test server's port, which the URLs in these tests do not
    // name.
    set_test_resolver([addresses, port](const std::string&) -> std::optional<TestResolvedHost> {
      TestResolvedHost out;
      for (const auto& a : addresses) out.addresses.push_back(*url::parse_ip_literal(a));
      out.connect_port = port;
      return out;
    });
  }
  testing::HttpsSetup https_;
  testing::DohFake doh_;
  testing::FileServerFake files_;
};

TEST_F(DownloadHostLookup, SystemAnswerOfALocalAddressIsRefusedWithoutAskingTheResolver) {
  set_test_address_policy(nullptr);
  system_answers({"127.0.0.1"});
  auto got = resolve_download_host(must_parse("https://mods.example.com/f.zip"), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::denied(std::string(kNonPublicHostText)));
  EXPECT_EQ(doh_.queries(), 0);
}

TEST_F(DownloadHostLookup, FakeIpAnswerIsLookedUpOverHttpsAndThePinnedClientReachesIt) {
  system_answers({"198.18.0.20"});
  doh_.answer_a("mods.example.com", {"127.0.0.1"});
  auto got = resolve_download_host(must_parse("https://mods.example.com/f.zip"), std::nullopt);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(doh_.queries(), 2);  // A and AAAA
  ASSERT_EQ(got->addresses.size(), 1u);
  EXPECT_EQ(got->addresses[0].to_string(), "127.0.0.1");

  std::string body;
  http::Request request;
  request.url = "https://mods.example.com/f.zip";
  auto done = http::perform(got->options, request, {nullptr, [&](std::string_view c) -> Status {
                                                      body.append(c);
                                                      return {};
                                                    }});
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(body, "PK\x03\x04payload");
}

TEST_F(DownloadHostLookup, FakeIpForASpecialUseNameIsRefused) {
  system_answers({"198.18.0.20"});
  for (const char* host : {"mods.test", "files.internal", "box.local"}) {
    auto got = resolve_download_host(must_parse(std::string("https://") + host + "/f.zip"), std::nullopt);
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error(), AppError::denied(std::string(kNonPublicHostText)));
  }
  // Checked after all three hosts: names of this kind are refused before any query goes out.
  EXPECT_EQ(doh_.queries(), 0);
}

TEST_F(DownloadHostLookup, MixedFakeAndPrivateAnswerIsRefused) {
  // One fake address does not excuse the private one beside it, and no query is sent.
  system_answers({"198.18.0.20", "10.0.0.1"});
  auto got = resolve_download_host(must_parse("https://mods.example.com/f.zip"), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::denied(std::string(kNonPublicHostText)));
  EXPECT_EQ(doh_.queries(), 0);
}

TEST_F(DownloadHostLookup, TruncatedResolverAnswerGivesNoPublicAddress) {
  system_answers({"198.18.0.20"});
  auto truncated = answer("mods.example.com", 1, {record("mods.example.com", 1, "127.0.0.1")});
  // The record holds an address the policy allows, so only the truncation mark can be what makes
  // the look-up fail.
  truncated["TC"] = true;
  doh_.answer("mods.example.com", "A", truncated.dump());
  auto got = resolve_download_host(must_parse("https://mods.example.com/f.zip"), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::download_dns(std::string(kNoPublicAddressText)));
}

TEST_F(DownloadHostLookup, EmptyResolverAnswersGiveNoPublicAddress) {
  system_answers({"198.18.0.20"});
  auto got = resolve_download_host(must_parse("https://mods.example.com/f.zip"), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::download_dns(std::string(kNoPublicAddressText)));
}

TEST_F(DownloadHostLookup, ResolverAnswerWithAPrivateAddressIsRefused) {
  system_answers({"198.18.0.20"});
  // The allowed address is not picked out of the pair: one private address refuses the whole
  // answer.
  doh_.answer_a("mods.example.com", {"127.0.0.1", "192.168.0.7"});
  auto got = resolve_download_host(must_parse("https://mods.example.com/f.zip"), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::denied(std::string(kNonPublicHostText)));
}

TEST_F(DownloadHostLookup, AFailedQueryEndsTheLookUpWhileTheOtherIsStillUnanswered) {
  system_answers({"198.18.0.20"});
  doh_.hold("mods.example.com", "A");
  auto truncated = answer("mods.example.com", 28, {});
  truncated["TC"] = true;
  doh_.answer("mods.example.com", "AAAA", truncated.dump());
  auto got = resolve_download_host(must_parse("https://mods.example.com/f.zip"), std::nullopt);
  // Must be read before release(), since a held answer sent later would hide that the look-up had
  // waited. The release in turn comes before the ASSERT, which would leave the test with the
  // answer still held.
  EXPECT_FALSE(doh_.answered_held()) << "the look-up waited for the A answer";
  doh_.release();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::download_dns(std::string(kNoPublicAddressText)));
}

TEST_F(DownloadHostLookup, UnknownHostGivesNoPublicAddress) {
  set_test_resolver([](const std::string&) { return std::nullopt; });
  auto got = resolve_download_host(must_parse("https://nowhere.example.com/f.zip"), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::DownloadDns);
}

}  // namespace
}  // namespace vlm::sources
