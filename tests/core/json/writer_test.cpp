// The compact writer, the value form and the digest stream, which all come from one description.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "core/json/record.hpp"
#include "test_records.hpp"

namespace vlm::json::testing {
namespace {

// The reference the Digest tests compare with: one OpenSSL call over the whole text. The length
// comes from the view, so a zero byte would be hashed like any other.
Sha256Digest sha256_of(std::string_view bytes) {
  Sha256Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

Manifest sample_manifest() {
  Manifest m;
  m.schema_version = 7;
  m.slug = "stardew";
  m.platforms = {Platform::Windows, Platform::Macos};
  m.markers = {Marker{"Stardew Valley.exe", EntryKind::File, true, {Platform::Windows}},
               Marker{"Content/", EntryKind::Directory, false, {Platform::Windows, Platform::Macos}}};
  m.steam_app_id = std::nullopt;
  m.cover_url = "https://example.invalid/cover.png";
  // The nullopt between "docs" and "npx" leaves no key in the expected texts, while the empty
  // steam_app_id above is written as null.
  m.servers = {Server{"docs", std::nullopt, "npx", {"-y", "server"}, false}};
  return m;
}

struct EscapeCase {
  std::string_view label;
  // Owned, with its own length: the hex row starts with a zero byte and passes 5 explicitly, as a
  // plain literal would end at once.
  std::string text;
  std::string_view written;
};

class CompactEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(CompactEscaping, EscapesOnlyQuoteBackslashAndControls) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(write(Label{c.text}), "{\"text\":" + std::string(c.written) + "}");
  EXPECT_EQ(write(c.text), c.written);
  // And the reader takes every escape back.
  const auto back = read<std::string>(c.written);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, c.text);
}

// clang-format off
const EscapeCase kEscapes[] = {
    {"Quote", "a\"b", R"("a\"b")"},
    {"Backslash", "a\\b", R"("a\\b")"},
    {"NamedControls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
    {"OtherControlsAsLowerCaseHex", std::string("\x00\x01\x0b\x1a\x1f", 5), R"("\u0000\u0001\u000b\u001a\u001f")"},
    {"SlashStaysRaw", "a/b", R"("a/b")"},
    {"DeleteStaysRaw", "a\x7f" "b", "\"a\x7f" "b\""},
    {"NonAsciiStaysRaw", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
    {"LineSeparatorStaysRaw", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Strings, CompactEscaping, ::testing::ValuesIn(kEscapes),
                         [](const auto& info) { return std::string(info.param.label); });

// A whole double keeps a ".0", so 1.0 does not read as an integer. The rows pin where the exponent
// form starts: 1e15 is spelled out and 1e16 is not, 1e-5 is 0.00001 and 1e-6 is not. NaN and
// infinity have no JSON number and become null.
TEST(CompactNumbers, IntegersPlainAndFloatsShortest) {
  struct Case {
    double value;
    std::string_view written;
  };
  for (const Case c :
       {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{100.0, "100.0"}, Case{-0.0, "-0.0"}, Case{123.456, "123.456"},
        Case{1e15, "1000000000000000.0"}, Case{1e16, "1e16"}, Case{1.5e300, "1.5e300"}, Case{0.00012, "0.00012"},
        Case{1e-5, "0.00001"}, Case{1e-6, "1e-6"}, Case{5e-324, "5e-324"},
        Case{std::numeric_limits<double>::quiet_NaN(), "null"}, Case{-std::numeric_limits<double>::infinity(), "null"}}) {
    EXPECT_EQ(write(c.value), c.written) << c.value;
  }
  Numbers n;
  n.u8 = 255;
  n.i32 = -7;
  n.u32 = 4294967295u;
  n.i64 = std::numeric_limits<std::int64_t>::min();
  // 18446744073709551615 has no exact double, so a detour through double would show in the digits.
  n.u64 = std::numeric_limits<std::uint64_t>::max();
  n.f64 = 2.0;
  EXPECT_EQ(write(n),
            R"({"u8":255,"i32":-7,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615,"f64":2.0})");
}

TEST(CompactText, NoWhitespaceAndDeclarationOrder) {
  EXPECT_EQ(write(sample_manifest()),
            R"({"schemaVersion":7,"slug":"stardew","platforms":["windows","macos"],)"
            R"("markers":[{"path":"Stardew Valley.exe","kind":"file","required":true,"platforms":["windows"]},)"
            R"({"path":"Content/","kind":"directory","required":false,"platforms":["windows","macos"]}],)"
            R"("steamAppId":null,"coverUrl":"https://example.invalid/cover.png",)"
            R"("mcpServers":[{"id":"docs","command":"npx","args":["-y","server"],"bearerToken":false}]})");
}

TEST(CompactText, WriteToAppends) {
  std::string out = "prefix:";
  write_to(out, Label{"x"});
  EXPECT_EQ(out, R"(prefix:{"text":"x"})");
}

TEST(ValueForm, ObjectsListKeysInByteOrder) {
  // nlohmann::json keeps an object in a sorted map by default, so the declaration order is lost:
  // "schemaVersion" comes before "slug" since c sorts before l.
  const nlohmann::json value = to_value(sample_manifest());
  std::vector<std::string> keys;
  for (const auto& [key, unused] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"coverUrl", "markers", "mcpServers", "platforms", "schemaVersion", "slug",
                                            "steamAppId"}));
  EXPECT_EQ(value.dump(),
            R"({"coverUrl":"https://example.invalid/cover.png",)"
            R"("markers":[{"kind":"file","path":"Stardew Valley.exe","platforms":["windows"],"required":true},)"
            R"({"kind":"directory","path":"Content/","platforms":["windows","macos"],"required":false}],)"
            R"("mcpServers":[{"args":["-y","server"],"bearerToken":false,"command":"npx","id":"docs"}],)"
            R"("platforms":["windows","macos"],"schemaVersion":7,"slug":"stardew","steamAppId":null})");
}

TEST(ValueForm, AgreesWithTheCompactText) {
  Manifest m = sample_manifest();
  // Two kinds of emptiness meet here: the reset cover_url and the cleared servers must drop their
  // keys, while the empty steam_app_id keeps its key with a null.
  m.cover_url.reset();
  m.servers.clear();
  const nlohmann::json value = to_value(m);
  EXPECT_EQ(value, nlohmann::json::parse(write(m)));
  EXPECT_FALSE(value.contains("coverUrl"));
  EXPECT_FALSE(value.contains("mcpServers"));
  // Must hold before the lookup below: operator[] on a const value has undefined behaviour for a
  // missing key.
  ASSERT_TRUE(value.contains("steamAppId"));
  EXPECT_TRUE(value["steamAppId"].is_null());
  // The == above treats 2 and 2.0 as equal, so the stored number type needs checks of its own.
  EXPECT_TRUE(to_value(2.0).is_number_float());
  EXPECT_TRUE(to_value(std::uint64_t{2}).is_number_unsigned());
}

TEST(Digest, IsTheSha256OfExactlyTheCompactText) {
  const Manifest m = sample_manifest();
  EXPECT_EQ(sha256_digest(m), sha256_of(write(m)));
  // Sizes around the 64-byte block boundary.
  for (std::size_t n = 50; n < 140; ++n) {
    // Label adds 11 bytes around the text, so n from 50 to 139 gives 61 to 150 bytes. That passes
    // the block ends at 64 and 128, and also the step from 119 to 120, where the padding no longer
    // fits the second block.
    const Label label{std::string(n, 'x')};
    ASSERT_EQ(sha256_digest(label), sha256_of(write(label))) << n;
  }
  EXPECT_EQ(sha256_digest(Nothing{}), sha256_of("{}"));
}

TEST(Digest, ChangesWithAnyWrittenByteButNotWithInputLayout) {
  const auto compact = read<Marker>(R"({"path":"a","kind":"file","required":true,"platforms":[]})");
  // The same fields in another order, with spaces and a line break. The digest is taken from the
  // written form, so the input's layout must leave no trace in it.
  const auto spread = read<Marker>("{ \"platforms\" : [ ] ,\n \"required\": true, \"kind\":\"file\", \"path\":\"a\" }");
  ASSERT_TRUE(compact && spread);
  EXPECT_EQ(sha256_digest(*compact), sha256_digest(*spread));
  Marker changed = *compact;
  changed.required = false;
  EXPECT_NE(sha256_digest(changed), sha256_digest(*compact));
}

}  // namespace
}  // namespace vlm::json::testing
