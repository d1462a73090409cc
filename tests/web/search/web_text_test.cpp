/*
 * Checks the text and link rules of web search with three tables: spotting a local path in free
 * text, cleaning text before it is stored, and accepting or refusing a link. Rows run as separate
 * tests and share no state. In each suite the body passes a row's input to one function and
 * compares the result with the row's expected value. The lambda that closes a table takes the
 * test's name from the row, so names must be unique within a table and hold only letters, digits
 * and underscores.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/search/public_query.hpp"
#include "web/search/web_text.hpp"

namespace vlm::web_search {
namespace {

struct PathCase {
  std::string name;
  std::string text;
  bool local;
};

class LocalPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(LocalPaths, AreFoundOutsideWebAddresses) {
  EXPECT_EQ(contains_private_path(GetParam().text), GetParam().local) << GetParam().text;
}

// A slash counts by what stands before it: in "/etc/hosts" it opens the text and in "open /home/a"
// it follows a space, while in "and/or" it follows a letter. A web address hides its own slashes
// but not the text after it, so "/tmp/x" behind a link is still found. A file address gets no such
// exemption.
INSTANTIATE_TEST_SUITE_P(
    Texts, LocalPaths,
    ::testing::Values(PathCase{"WindowsDrive", "C:\\Games\\Mods", true}, PathCase{"ForwardDrive", "d:/x", true},
                      PathCase{"DriveWordOnly", "see c:", false}, PathCase{"NetworkShare", "\\\\server\\share", true},
                      PathCase{"AbsoluteAtStart", "/etc/hosts", true}, PathCase{"AbsoluteAfterSpace", "open /home/a", true},
                      PathCase{"SlashInsideWord", "a/b", false}, PathCase{"AndOr", "and/or", false},
                      PathCase{"TwoSlashesAfterSpace", "x //y", false}, PathCase{"HomeFolder", "~/mods", true},
                      PathCase{"QuotedPath", "name=\"/opt/game\"", true},
                      PathCase{"WebAddressWithPath", "https://example.org/wiki/a/b", false},
                      PathCase{"WebAddressThenPath", "https://example.org/wiki/a /tmp/x", true},
                      PathCase{"FileAddress", "file:///C:/x", true}),
    [](const auto& info) { return info.param.name; });

struct RedactCase {
  std::string name;
  std::string text;
  std::size_t limit;
  std::string screened;
};

class StoredTexts : public ::testing::TestWithParam<RedactCase> {};

TEST_P(StoredTexts, AreScreened) { EXPECT_EQ(redact_stored_text(GetParam().text, GetParam().limit), GetParam().screened); }

// Two sizes matter. Input of 16385 bytes is replaced by the marker even though a limit of 1536
// could have cut it, while 16384 bytes pass whole when the limit allows. The limit applies to what
// is left once control characters are dropped. One private path replaces the whole text, so "Saves
// are in" goes too.
INSTANTIATE_TEST_SUITE_P(
    Texts, StoredTexts,
    ::testing::Values(RedactCase{"PlainTextStays", "  Mystery Quest - Wiki ", 512, "Mystery Quest - Wiki"},
                      RedactCase{"LimitExactlyAtText", std::string(16384, 'a'), 16384, std::string(16384, 'a')},
                      RedactCase{"OversizedEvenWhenHarmless", std::string(16385, 'a'), 1536,
                                 std::string(kOversizedTextMarker)},
                      RedactCase{"WindowsPath", "Saves are in C:\\Users\\me\\Saves", 1536, std::string(kPrivatePathMarker)},
                      RedactCase{"PublicLinkWithLongPath", "see https://example.org/a/b/c/d/e/f/g", 1536,
                                 "see https://example.org/a/b/c/d/e/f/g"},
                      RedactCase{"LineBreakAndOverrideRemoved", "Mystery\n Quest\u202e!", 512, "Mystery Quest!"},
                      RedactCase{"OnlyControlsBecomeEmpty", "\x01\t\r\n\x7f\u0085", 512, ""},
                      // "é" is two bytes: the cut falls before it rather than inside it, then the space goes.
                      RedactCase{"CutAtWholeCharacter", "abc \u00e9t\u00e9", 5, "abc"},
                      RedactCase{"HiddenCharactersDoNotCountTowardsTheLimit", "\x01\x02\x03xyz", 3, "xyz"}),
    [](const auto& info) { return info.param.name; });

struct LinkCase {
  std::string name;
  std::string link;
  std::string normalised;  // empty: refused
};

class WebLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(WebLinks, AcceptOnlyPublicWebHosts) {
  const auto checked = validate_web_archive_url(GetParam().link);
  if (GetParam().normalised.empty()) {
    // The streamed text is evaluated only when the expectation fails, which is when the link was
    // accepted and there is an href() to show.
    EXPECT_FALSE(checked) << checked->href();
  } else {
    // Ends the test if the link was refused, so the next line never dereferences an empty result.
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->href(), GetParam().normalised);
  }
}

// Accepted links come back with a lower-case host, and a trailing dot is kept. The dot does not
// help a local name: "localhost." is refused just as "localhost" is.
INSTANTIATE_TEST_SUITE_P(
    Links, WebLinks,
    ::testing::Values(
        LinkCase{"PublicName", "https://Example.ORG/wiki/Quest", "https://example.org/wiki/Quest"},
        LinkCase{"PublicAddress", "http://8.8.8.8/", "http://8.8.8.8/"},
        LinkCase{"PublicIpv6", "https://[2606:4700::1]/x", "https://[2606:4700::1]/x"},
        LinkCase{"TrailingDotName", "https://example.org./", "https://example.org./"},
        LinkCase{"LocalHost", "http://localhost/", ""}, LinkCase{"LocalHostWithDot", "http://localhost./", ""},
        LinkCase{"Loopback", "http://127.0.0.1/", ""}, LinkCase{"PrivateNetwork", "http://10.1.2.3/", ""},
        LinkCase{"Ipv6Loopback", "http://[::1]/", ""}, LinkCase{"Ipv6LinkLocal", "http://[fe80::1]/", ""},
        LinkCase{"MappedLoopback", "http://[::ffff:127.0.0.1]/", ""}, LinkCase{"MulticastDns", "http://printer.local/", ""},
        LinkCase{"TestDomain", "https://shop.test/", ""}, LinkCase{"ExampleDomain", "https://www.example/", ""},
        LinkCase{"SingleLabel", "http://intranet/", ""}, LinkCase{"Credentials", "https://user:pw@example.org/", ""},
        LinkCase{"UserOnly", "https://user@example.org/", ""}, LinkCase{"OtherScheme", "ftp://example.org/file", ""},
        LinkCase{"SpaceInside", "https://example.org/a b", ""},
        LinkCase{"NoBreakSpaceInside", "https://example.org/a\u00a0b", ""},
        LinkCase{"DirectionOverride", "https://example.org/\u202e", ""}, LinkCase{"Unparsable", "https://", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::web_search
