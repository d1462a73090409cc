#include <gtest/gtest.h>

#include <string>

#include "core/url/ip_address.hpp"

namespace vlm::url {
namespace {

struct AddressCase {
  const char* name;
  const char* text;
  bool is_public;
};

class PublicAddressRule : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PublicAddressRule, ClassifiesAddress) {
  const auto ip = parse_ip_literal(GetParam().text);
  ASSERT_TRUE(ip) << GetParam().text;
  EXPECT_EQ(is_public_ip(*ip), GetParam().is_public) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublicAddressRule,
    ::testing::Values(
        AddressCase{"this_network", "0.1.2.3", false}, AddressCase{"loopback", "127.0.0.1", false},
        AddressCase{"private_10", "10.1.2.3", false}, AddressCase{"cgn", "100.64.0.1", false},
        AddressCase{"cgn_upper_edge", "100.127.255.255", false}, AddressCase{"after_cgn", "100.128.0.1", true},
        AddressCase{"link_local", "169.254.1.1", false}, AddressCase{"private_172", "172.31.255.255", false},
        AddressCase{"after_172", "172.32.0.1", true}, AddressCase{"protocol_assignments", "192.0.0.8", false},
        AddressCase{"documentation_1", "192.0.2.1", false}, AddressCase{"next_to_doc", "192.0.3.1", true},
        AddressCase{"private_192", "192.168.1.1", false}, AddressCase{"benchmark", "198.18.0.1", false},
        AddressCase{"benchmark_upper", "198.19.255.255", false}, AddressCase{"after_benchmark", "198.20.0.1", true},
        AddressCase{"documentation_2", "198.51.100.7", false}, AddressCase{"documentation_3", "203.0.113.9", false},
        AddressCase{"multicast", "224.0.0.1", false}, AddressCase{"broadcast", "255.255.255.255", false},
        AddressCase{"last_public_v4", "223.255.255.255", true}, AddressCase{"public_v4", "1.2.3.4", true},
        AddressCase{"v6_loopback", "::1", false}, AddressCase{"v6_unspecified", "::", false},
        AddressCase{"v6_link_local", "fe80::1", false}, AddressCase{"v6_unique_local", "fd00::1", false},
        AddressCase{"v6_documentation", "2001:db8::1", false}, AddressCase{"v6_teredo", "2001::1", false},
        AddressCase{"v6_assignments_edge", "2001:1ff::1", false}, AddressCase{"v6_after_assignments", "2001:200::1", true},
        AddressCase{"v6_6to4", "2002::1", false}, AddressCase{"v6_public", "2606:4700::1", true},
        AddressCase{"v6_multicast", "ff02::1", false}, AddressCase{"v6_mapped_private", "::ffff:192.168.1.1", false},
        AddressCase{"v6_mapped_public", "::ffff:1.2.3.4", true}, AddressCase{"v6_compatible_public_v4", "::1.2.3.4", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FakeIpRule, RecognisesProxyAnswersOnly) {
  EXPECT_TRUE(is_fake_ip(*parse_ip_literal("198.18.0.20")));
  EXPECT_TRUE(is_fake_ip(*parse_ip_literal("198.19.255.1")));
  EXPECT_TRUE(is_fake_ip(*parse_ip_literal("::ffff:198.18.3.4")));
  EXPECT_TRUE(is_fake_ip(*parse_ip_literal("2001:2::5")));
  EXPECT_FALSE(is_fake_ip(*parse_ip_literal("2001:2:1::5")));
  EXPECT_FALSE(is_fake_ip(*parse_ip_literal("10.0.0.1")));
}

TEST(IpLiteral, RefusesUrlShorthandAndBrackets) {
  EXPECT_FALSE(parse_ip_literal("0x7f.1"));
  EXPECT_FALSE(parse_ip_literal("[::1]"));
  EXPECT_FALSE(parse_ip_literal("example.com"));
  EXPECT_EQ(parse_ip_literal("2606:4700:0:0:0:0:0:1")->to_string(), "2606:4700::1");
}

}  // namespace
}  // namespace vlm::url
