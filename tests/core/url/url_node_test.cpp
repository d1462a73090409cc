// The URL parser against Node's built-in URL (the same standard) on one table of inputs: each
// case must either fail in both or serialise to the same text.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/url/url.hpp"

namespace vlm::url {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string base;  // empty: parsed as an absolute URL
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"plain_https", "https://example.com/a/b?c=d#e", ""},
      {"upper_case_scheme_and_host", "HTTPS://EXAMPLE.COM/Path", ""},
      {"default_port_dropped", "https://example.com:443/x", ""},
      {"explicit_port_kept", "https://example.com:8443/x", ""},
      {"port_out_of_range", "https://example.com:65536/", ""},
      {"credentials", "https://user:pa%20ss@example.com/", ""},
      {"user_without_password", "https://user@example.com/", ""},
      {"empty_credentials", "https://:@example.com/", ""},
      {"backslashes_as_slashes", "https:\\\\example.com\\a\\b", ""},
      {"dot_segments", "https://example.com/a/./b/../c/%2e%2E/d", ""},
      {"trailing_dot_dot", "https://example.com/a/b/..", ""},
      {"spaces_and_quotes_encoded", "https://example.com/a b\"<>`{}?q=a b'\"#f g`", ""},
      {"non_ascii_path", "https://example.com/\xC3\xA9t\xC3\xA9?\xC3\xA9", ""},
      {"tabs_and_newlines_removed", " \thttps://exa\nmple.com/a\tb \n", ""},
      {"idn_host",
       "https://B\xC3\xBC"
       "cher.example/",
       ""},
      {"percent_encoded_host", "https://%65xample.com/", ""},
      {"forbidden_host_char", "https://exa<mple.com/", ""},
      {"ipv4_decimal", "http://127.0.0.1/", ""},
      {"ipv4_shorthand_hex", "http://0x7f.1/", ""},
      {"ipv4_single_number", "http://2130706433/", ""},
      {"ipv4_octal", "http://0177.0.0.01/", ""},
      {"ipv4_trailing_dot", "http://1.2.3.4./", ""},
      {"ipv4_part_too_large", "http://1.2.3.256/", ""},
      {"ipv4_five_parts", "http://1.2.3.4.5/", ""},
      {"ipv6_loopback", "http://[::1]:8080/", ""},
      {"ipv6_compression", "http://[2001:DB8:0:0:1:0:0:1]/", ""},
      {"ipv6_embedded_ipv4", "http://[::ffff:192.168.1.1]/", ""},
      {"ipv6_unclosed", "http://[::1/", ""},
      {"ipv6_bad", "http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"empty_host", "https:///path", ""},
      {"no_scheme", "example.com/path", ""},
      {"opaque_mailto", "mailto:Someone@Example.com?subject=hi", ""},
      {"non_special_with_host", "foo://Host.Example/p?q#f", ""},
      {"data_url", "data:text/plain,hello world", ""},
      {"file_url", "file:///C:/dir/file.txt", ""},
      {"query_only_hash", "https://example.com/?#", ""},
      {"relative_path", "../c/d?x", "https://example.com/a/b/e"},
      {"relative_absolute_path", "/root?q", "https://example.com/a/b"},
      {"relative_scheme_relative", "//other.example:8443/p", "https://example.com/a"},
      {"relative_query", "?only", "https://example.com/a/b?old#frag"},
      {"relative_fragment", "#frag2", "https://example.com/a/b?q"},
      {"relative_absolute_other_scheme", "http://x.example/", "https://example.com/a"},
      {"relative_empty", "", "https://example.com/a/b?q#f"},
      {"relative_same_scheme_no_slashes", "https:next", "https://example.com/a/b"},
  };
  return kCases;
}

// Node's answers for every case at once: the href, or null where URL throws.
std::vector<std::optional<std::string>> node_answers() {
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases()) input.push_back({c.input, c.base});
  const std::string script =
      "const cases=JSON.parse(require('fs').readFileSync(0,'utf8'));"
      "console.log(JSON.stringify(cases.map(([i,b])=>{try{return (b?new URL(i,b):new URL(i)).href}"
      "catch(e){return null}})));";
  char path[] = "/tmp/vlm_url_cases_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  const std::string payload = input.dump();
  EXPECT_EQ(write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  close(fd);
  const std::string command = "node -e \"" + script + "\" < " + path;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  unlink(path);
  std::vector<std::optional<std::string>> answers;
  for (const auto& v : nlohmann::json::parse(out)) {
    answers.push_back(v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>()));
  }
  return answers;
}

class UrlAgainstNode : public ::testing::TestWithParam<std::size_t> {
 protected:
  static void SetUpTestSuite() { answers_ = new std::vector<std::optional<std::string>>(node_answers()); }
  static void TearDownTestSuite() { delete answers_; }
  static std::vector<std::optional<std::string>>* answers_;
};
std::vector<std::optional<std::string>>* UrlAgainstNode::answers_ = nullptr;

TEST_P(UrlAgainstNode, SerialisesAsNodeDoes) {
  const auto& c = cases()[GetParam()];
  ASSERT_EQ(answers_->size(), cases().size());
  std::optional<Url> base;
  if (!c.base.empty()) base = parse(c.base);
  const auto ours = parse(c.input, base ? &*base : nullptr);
  const auto& theirs = (*answers_)[GetParam()];
  ASSERT_EQ(ours.has_value(), theirs.has_value()) << c.input << " node: " << theirs.value_or("<fails>");
  if (ours) {
    EXPECT_EQ(ours->href(), *theirs) << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UrlAgainstNode, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

TEST(UrlParts, ExposeWhatAddressChecksRead) {
  const auto u = parse("https://User:pw@[::1]:8443/a/b?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "pw");
  EXPECT_EQ(u->hostname(), "[::1]");
  EXPECT_EQ(u->host()->kind, HostKind::Ipv6);
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->pathname(), "/a/b");
  EXPECT_EQ(u->query(), "q=1");
  EXPECT_EQ(u->fragment(), "f");
  EXPECT_EQ(u->origin(), "https://[::1]:8443");
  EXPECT_EQ(parse("http://x.example/")->port_or_default(), 80);
  EXPECT_TRUE(same_url("HTTPS://A.example:443/p", "https://a.example/p"));
  EXPECT_FALSE(same_url("https://a.example/p", "https://a.example/q"));
}

}  // namespace
}  // namespace vlm::url
