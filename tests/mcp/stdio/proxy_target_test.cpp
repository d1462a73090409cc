#include "mcp/stdio/proxy_target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlm::mcp_stdio {
namespace {

// 64 hexadecimal digits of 4 bits each give the required 256 bits. Cases that test the endpoint
// use this token, so a refusal there can't come from the token.
const std::string kToken(64, 'a');
constexpr std::string_view kNotAUrl = "Invalid desktop MCP endpoint";
constexpr std::string_view kRefused = "Proxy requires numeric loopback HTTP /mcp and a 256-bit token";

// One endpoint and token with the outcome. The strings are owned, so the table may be built from
// temporaries.
struct TargetCase {
  std::string name;
  std::string endpoint;
  std::string token;
  std::string expected;  // the normalised URL, or the refusal text
};

class CheckProxyTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(CheckProxyTarget, AcceptsOnlyNumericLoopbackHttpMcp) {
  const auto& c = GetParam();
  auto target = check_proxy_target(c.endpoint, c.token);
  // Neither refusal text begins this way, so the prefix is enough to tell the two outcomes apart.
  // A new refusal text must keep to that.
  if (c.expected.starts_with("http://")) {
    // Stops here on a refusal, because the lines below read the target through the result.
    ASSERT_TRUE(target.has_value()) << c.endpoint << " " << target.error().text();
    EXPECT_EQ(target->url, c.expected);
    // The token comes back exactly as given. The one with 32 "A" digits isn't turned into lower
    // case, unlike the scheme of the URL.
    EXPECT_EQ(target->token, c.token);
  } else {
    ASSERT_FALSE(target.has_value()) << c.endpoint;
    EXPECT_EQ(target.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(target.error().text(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, CheckProxyTarget,
    ::testing::Values(
        TargetCase{"LoopbackIpv4", "http://127.0.0.1:41234/mcp", kToken, "http://127.0.0.1:41234/mcp"},
        TargetCase{"OtherLoopbackIpv4", "http://127.1.2.3:9/mcp", kToken, "http://127.1.2.3:9/mcp"},
        TargetCase{"LoopbackIpv6", "http://[::1]:9/mcp", kToken, "http://[::1]:9/mcp"},
        TargetCase{"UpperCaseScheme", "HTTP://127.0.0.1:9/mcp", kToken, "http://127.0.0.1:9/mcp"},
        TargetCase{"ShortIpv4Form", "http://127.1:9/mcp", kToken, "http://127.0.0.1:9/mcp"},
        TargetCase{"DotSegmentsResolved", "http://127.0.0.1:9/x/../mcp", kToken, "http://127.0.0.1:9/mcp"},
        TargetCase{"UpperCaseHexToken", "http://127.0.0.1:9/mcp", std::string(32, 'A') + std::string(32, '0'),
                   "http://127.0.0.1:9/mcp"},
        TargetCase{"LocalhostByName", "http://localhost:9/mcp", kToken, std::string(kRefused)},
        TargetCase{"Https", "https://127.0.0.1:9/mcp", kToken, std::string(kRefused)},
        TargetCase{"TrailingSlash", "http://127.0.0.1:9/mcp/", kToken, std::string(kRefused)},
        TargetCase{"UpperCasePath", "http://127.0.0.1:9/MCP", kToken, std::string(kRefused)},
        TargetCase{"EmptyQuery", "http://127.0.0.1:9/mcp?", kToken, std::string(kRefused)},
        TargetCase{"Query", "http://127.0.0.1:9/mcp?a=1", kToken, std::string(kRefused)},
        TargetCase{"EmptyFragment", "http://127.0.0.1:9/mcp#", kToken, std::string(kRefused)},
        TargetCase{"UserName", "http://user@127.0.0.1:9/mcp", kToken, std::string(kRefused)},
        TargetCase{"Password", "http://:secret@127.0.0.1:9/mcp", kToken, std::string(kRefused)},
        TargetCase{"NoPort", "http://127.0.0.1/mcp", kToken, std::string(kRefused)},
        TargetCase{"DefaultPort", "http://127.0.0.1:80/mcp", kToken, std::string(kRefused)},
        TargetCase{"PrivateAddress", "http://10.0.0.1:9/mcp", kToken, std::string(kRefused)},
        TargetCase{"OtherIpv6Address", "http://[::2]:9/mcp", kToken, std::string(kRefused)},
        TargetCase{"OtherScheme", "mailto:127.0.0.1", kToken, std::string(kRefused)},
        TargetCase{"TokenOneDigitShort", "http://127.0.0.1:9/mcp", std::string(63, 'a'), std::string(kRefused)},
        TargetCase{"TokenWithNonHexDigit", "http://127.0.0.1:9/mcp", std::string(63, 'a') + "g", std::string(kRefused)},
        TargetCase{"TokenWithSpace", "http://127.0.0.1:9/mcp", std::string(63, 'a') + " ", std::string(kRefused)},
        TargetCase{"EmptyEndpoint", "", kToken, std::string(kNotAUrl)},
        TargetCase{"NoScheme", "127.0.0.1:9/mcp", kToken, std::string(kNotAUrl)},
        TargetCase{"NotAUrl", "not a url", kToken, std::string(kNotAUrl)},
        TargetCase{"PortOutOfRange", "http://127.0.0.1:99999/mcp", kToken, std::string(kNotAUrl)},
        TargetCase{"PortWithLetter", "http://127.0.0.1:9x/mcp", kToken, std::string(kNotAUrl)},
        TargetCase{"Ipv4OctetOutOfRange", "http://256.0.0.1:9/mcp", kToken, std::string(kNotAUrl)},
        TargetCase{"UnclosedIpv6Bracket", "http://[::1:9/mcp", kToken, std::string(kNotAUrl)},
        TargetCase{"EmptyHostTakesPathAsHost", "http:///mcp", kToken, std::string(kRefused)},  // "mcp" is the host
        TargetCase{"SchemeOnly", "http://", kToken, std::string(kNotAUrl)}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::mcp_stdio
