/*
 * Checks the text rules for permission modes, identifiers, model URLs, settings keys and secret
 * references, with no database involved. Accepted and refused inputs sit next to each other at the
 * limits, so a shifted boundary fails a case. The larger sets are value-parameterised tables whose
 * rows carry their own expected result, and the refusals of the settings checks are compared with
 * the exact error users of these functions receive.
 */
#include <gtest/gtest.h>

#include "core/util/text_checks.hpp"
#include "storage/settings/model_base_url.hpp"
#include "storage/settings/permission_mode.hpp"
#include "storage/settings/settings_keys.hpp"

namespace vlm::settings {
namespace {

using util::is_valid_identifier_text;

// Folds success and failure into one string, so a single table column can state either outcome.
std::string error_text(const Status& s) { return s ? std::string("<ok>") : s.error().text(); }

TEST(CheckPermissionModeValue, AcceptsTheThreeModesExactly) {
  for (auto mode : {"request_approval", "auto_approve", "full_trust"}) {
    EXPECT_TRUE(check_permission_mode_value(mode)) << mode;
  }
  // Matching is exact: nothing is trimmed or case-folded, so "full_trust " with its trailing space
  // is refused just like an unknown word.
  for (auto mode : {"FULL_TRUST", "full_trust ", "", "ask", "Request_approval"}) {
    auto status = check_permission_mode_value(mode);
    ASSERT_FALSE(status) << mode;
    EXPECT_EQ(status.error(), AppError::invalid("无效的 permission_mode"));
  }
}

// The name becomes part of the test's name, so GoogleTest needs it unique within the table and
// free of spaces and punctuation.
struct IdentifierCase {
  std::string name;
  std::string text;
  bool valid;
};

class IsValidIdentifierText : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(IsValidIdentifierText, FollowsLengthWhiteSpaceAndControlRules) {
  EXPECT_EQ(is_valid_identifier_text(GetParam().text), GetParam().valid) << GetParam().text;
}

// 256 characters pass and 257 fail. White space is refused at either end, including the non-ASCII
// U+3000 and U+00A0, but allowed inside. Control characters are refused inside too: line feed,
// delete, and the C1 range up to U+009F, with U+00A0 just past it accepted. The delete case is
// written as two literals because a hex escape takes every hex digit that follows, so the "b"
// would otherwise join it.
INSTANTIATE_TEST_SUITE_P(Cases, IsValidIdentifierText,
                         ::testing::Values(IdentifierCase{"AsciiName", "gpt-5", true},
                                           IdentifierCase{"ChineseWithInnerSpace", "模型 一", true},
                                           IdentifierCase{"LongestAllowed", std::string(256, 'a'), true},
                                           IdentifierCase{"OneByteTooLong", std::string(257, 'a'), false},
                                           IdentifierCase{"Empty", "", false}, IdentifierCase{"LeadingSpace", " m", false},
                                           IdentifierCase{"TrailingSpace", "m ", false},
                                           IdentifierCase{"LeadingTab", "\tm", false},
                                           IdentifierCase{"TrailingIdeographicSpace", "m\u3000", false},
                                           IdentifierCase{"LeadingNoBreakSpace", "\u00a0m", false},
                                           IdentifierCase{"InnerLineFeed", "a\nb", false},
                                           IdentifierCase{"InnerDelete",
                                                          "a\x7f"
                                                          "b",
                                                          false},
                                           IdentifierCase{"InnerNextLine", "a\u0085b", false},
                                           IdentifierCase{"InnerLastC1Control", "a\u009fb", false},
                                           IdentifierCase{"InnerNoBreakSpace", "a\u00a0b", true}),
                         [](const ::testing::TestParamInfo<IdentifierCase>& info) { return info.param.name; });

struct UrlCase {
  std::string name;
  std::string url;
  std::string expected;  // "<ok>" or the error text
};

class ValidateModelBaseUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ValidateModelBaseUrl, AcceptsOnlyPlainHttpAddresses) {
  EXPECT_EQ(error_text(validate_model_base_url(GetParam().url)), GetParam().expected) << GetParam().url;
}

// Must stay equal to the success text of error_text, or the accepted cases fail.
constexpr const char* kOk = "<ok>";
// Expected when the text cannot be parsed as an absolute URL with a usable host and port.
constexpr const char* kNoUrl = "无效的模型 base_url";
// Expected when the text does parse but has a scheme other than HTTP(S), user information, a query
// or a fragment.
constexpr const char* kRefused = "base_url 仅支持无认证信息的 HTTP(S) 地址";

// Parsing is as forgiving as in browsers: outer white space, missing slashes, an empty port and a
// hexadecimal IPv4 form pass. A host whose last label is numeric must be a valid IPv4 address, so
// "foo.09" fails to parse. Parsing comes first, so a user name without a host gives kNoUrl, not
// kRefused. A bare "?" or "#" is refused even with nothing after it, whereas an empty user part
// before "@" is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateModelBaseUrl,
    ::testing::Values(
        UrlCase{"HttpsWithPath", "https://api.example.com/v1", kOk},
        UrlCase{"LoopbackWithPort", "http://127.0.0.1:8080/v1", kOk},
        UrlCase{"UpperCaseSchemeAndHost", "HTTPS://Example.COM", kOk},
        UrlCase{"Ipv6LoopbackWithTrailingSlash", "http://[::1]:11434/v1/", kOk},
        UrlCase{"SurroundingWhiteSpace", "  https://example.com/v1\n", kOk},
        UrlCase{"NoSlashesAfterScheme", "http:example.com", kOk}, UrlCase{"InternationalHost", "https://例え.jp/v1", kOk},
        UrlCase{"EmptyUserInfo", "http://@example.com/v1", kOk}, UrlCase{"NoScheme", "example.com/v1", kNoUrl},
        UrlCase{"Empty", "", kNoUrl}, UrlCase{"PathOnly", "/v1", kNoUrl}, UrlCase{"SchemeOnly", "http://", kNoUrl},
        UrlCase{"SpaceInHost", "https://exa mple.com", kNoUrl},
        UrlCase{"PortOutOfRange", "http://example.com:99999", kNoUrl},
        UrlCase{"PortWithLetter", "http://example.com:8a", kNoUrl}, UrlCase{"UnclosedIpv6Bracket", "http://[::1/v1", kNoUrl},
        UrlCase{"Ipv4OctetOutOfRange", "http://1.2.3.256/", kNoUrl}, UrlCase{"NumericLastLabel", "http://foo.09/", kNoUrl},
        UrlCase{"HexIpv4Form", "http://0x7f.1/v1", kOk}, UrlCase{"FiveIpv4Parts", "http://1.2.3.4.5/", kNoUrl},
        UrlCase{"PercentEncodedHost", "http://exa%20mple.com/", kNoUrl},
        UrlCase{"EmptyPort", "https://example.com:/v1", kOk}, UrlCase{"TwoAtSigns", "http://a@b@example.com/", kRefused},
        UrlCase{"UserWithoutHost", "http://user@/v1", kNoUrl}, UrlCase{"UserName", "http://user@example.com", kRefused},
        UrlCase{"UserNameAndPassword", "http://user:pw@example.com/v1", kRefused},
        UrlCase{"PasswordOnly", "http://:pw@example.com", kRefused},
        UrlCase{"EmptyQuery", "https://example.com/v1?", kRefused}, UrlCase{"Query", "https://example.com/v1?x=1", kRefused},
        UrlCase{"EmptyFragment", "https://example.com/v1#", kRefused}, UrlCase{"FtpScheme", "ftp://example.com/", kRefused},
        UrlCase{"FileScheme", "file:///etc/passwd", kRefused}, UrlCase{"MailtoScheme", "mailto:a@example.com", kRefused},
        UrlCase{"JavascriptScheme", "javascript:alert(1)", kRefused}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

TEST(ParseSettingsKey, AcceptsTheSixKeysAndConversationPermissionKeys) {
  for (auto key : {"model", "models", "base_url", "api_key_ref", "permission_mode", "onboarding_completed"}) {
    auto parsed = parse_settings_key(key);
    ASSERT_TRUE(parsed) << key;
    // The six fixed names share one kind; the conversation form below has its own and also carries
    // the id taken from the middle of the key.
    EXPECT_EQ(parsed->kind, SettingsKey::Kind::AppSetting);
  }
  auto conv = parse_settings_key("conversation.c1.permission_mode");
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->kind, SettingsKey::Kind::ConversationPermission);
  EXPECT_EQ(conv->conversation_id, "c1");
  // An id of 128 characters is the longest accepted; the refusal test uses 129.
  EXPECT_TRUE(parse_settings_key(conversation_permission_key(std::string(128, 'z'))));
  EXPECT_EQ(conversation_permission_key("a-B_9"), "conversation.a-B_9.permission_mode");
}

TEST(ParseSettingsKey, RefusesEveryOtherKey) {
  // Names are case-sensitive, and composer_preferences is refused although such a row exists,
  // because it has its own functions. The conversation forms fail on an empty id, a dot or space
  // in the id, an overlong id, and text after the suffix.
  for (const std::string& key :
       {std::string("app_locale"), std::string("Model"), std::string("composer_preferences"), std::string(""),
        std::string("conversation..permission_mode"), std::string("conversation.a.b.permission_mode"),
        std::string("conversation.a b.permission_mode"), conversation_permission_key(std::string(129, 'z')),
        std::string("conversation.c1.permission_mode.x")}) {
    auto parsed = parse_settings_key(key);
    ASSERT_FALSE(parsed) << key;
    EXPECT_EQ(parsed.error(), AppError::invalid("不支持的设置键"));
  }
}

TEST(CheckSecretRefKey, AcceptsReferenceNamesOnly) {
  EXPECT_TRUE(check_secret_ref_key("model.api_key"));
  // 64 + 32 + 31 + 1 makes 128 characters, the longest accepted length, built from a letter and
  // the three punctuation marks; 129 is refused below.
  EXPECT_TRUE(check_secret_ref_key(std::string(64, 'a') + std::string(32, '.') + std::string(31, '-') + "_"));
  // The last entry is a letter outside ASCII, which is refused although it is short and holds no
  // space.
  for (const std::string& key : {std::string(""), std::string("a b"), std::string(129, 'a'), std::string("键")}) {
    auto status = check_secret_ref_key(key);
    ASSERT_FALSE(status) << key;
    EXPECT_EQ(status.error(), AppError::invalid("无效的密钥引用"));
  }
}

}  // namespace
}  // namespace vlm::util
