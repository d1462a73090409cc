/*
 * Pins down the checks made on a reply's parts: its byte range, entity tag, content encoding,
 * declared hashes and first bytes. Each check is called directly with plain values, so no site,
 * client or shared state is involved and the tests can run in any order. The parsers and the
 * predicates differ in sense: true from source_hashes_match is good news, while true from
 * has_content_encoding or header_mismatches_kind reports a problem.
 */
#include "web/sources/reply_checks.hpp"

#include <gtest/gtest.h>

namespace vlm::sources {
namespace {

// A case with a range must parse to it, and its error is then not read. A case without one must
// fail with exactly that error.
struct RangeCase {
  const char* name;
  std::optional<std::string> value;
  std::optional<ContentRange> range;
  const char* error;
};

class ParseContentRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseContentRange, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto got = parse_content_range(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
  if (c.range) {
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, *c.range);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), AppError::invalid(c.error));
  }
}

// The last byte is inclusive, so 0-99/100 is the whole of 100 bytes and 0-100/100 runs one past
// the end. The total 99999999999999999999 does not fit in 64 bits, so it fails as a number before
// any range is compared. A value with a control byte is reported as if the header were absent.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseContentRange,
    ::testing::Values(RangeCase{"whole", "bytes 0-99/100", ContentRange{0, 99, 100}, ""},
                      RangeCase{"plus_signs", "bytes +0-+9/+10", ContentRange{0, 9, 10}, ""},
                      RangeCase{"absent", std::nullopt, std::nullopt, "206 缺少 Content-Range"},
                      RangeCase{"control_byte", "bytes 0-9/10\x01", std::nullopt, "206 缺少 Content-Range"},
                      RangeCase{"capital_unit", "Bytes 0-9/10", std::nullopt, "Content-Range 格式无效"},
                      RangeCase{"equals_sign", "bytes=0-9/10", std::nullopt, "Content-Range 格式无效"},
                      RangeCase{"no_slash", "bytes 0-9", std::nullopt, "Content-Range 格式无效"},
                      RangeCase{"unknown_total", "bytes 0-99/*", std::nullopt, "Content-Range 数值无效"},
                      RangeCase{"overflow", "bytes 0-1/99999999999999999999", std::nullopt, "Content-Range 数值无效"},
                      RangeCase{"end_before_start", "bytes 5-4/100", std::nullopt, "Content-Range 范围无效"},
                      RangeCase{"end_at_total", "bytes 0-100/100", std::nullopt, "Content-Range 范围无效"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseStrongEtag, OnlyQuotedStrongTags) {
  // The tag is returned with its quotes, so an empty tag is still two characters and differs from
  // no tag.
  EXPECT_EQ(parse_strong_etag("\"abc\""), "\"abc\"");
  EXPECT_EQ(parse_strong_etag("\"\""), "\"\"");
  EXPECT_FALSE(parse_strong_etag("W/\"abc\""));
  EXPECT_FALSE(parse_strong_etag("abc"));
  EXPECT_FALSE(parse_strong_etag("\"a bc\""));
  EXPECT_FALSE(parse_strong_etag(std::nullopt));
}

TEST(HasContentEncoding, OnlyExactIdentityMeansNone) {
  EXPECT_FALSE(has_content_encoding(std::nullopt));
  EXPECT_FALSE(has_content_encoding("identity"));
  // One trailing space is enough to count as an encoding, since the value is compared without
  // trimming.
  EXPECT_TRUE(has_content_encoding("identity "));
  EXPECT_TRUE(has_content_encoding("gzip"));
}

TEST(SourceHashes, FormatAndCaseInsensitiveMatch) {
  FileHashes declared;
  declared.sha256 = std::string(64, 'A');
  EXPECT_TRUE(parse_source_hash_hex(declared));
  FileHashes computed;
  computed.sha256 = std::string(64, 'a');
  EXPECT_TRUE(source_hashes_match(declared, computed));
  // Only the last of the 64 digits differs, so a comparison that stopped early would miss it.
  computed.sha256 = std::string(63, 'a') + "b";
  EXPECT_FALSE(source_hashes_match(declared, computed));

  FileHashes short_md5;
  // One digit short of the 32 that an MD5 has; the SHA-1 below has the right length of 40 but ends
  // in a letter that is not hexadecimal.
  short_md5.md5 = std::string(31, '0');
  EXPECT_EQ(parse_source_hash_hex(short_md5).error(), AppError::invalid("来源 hash 格式无效"));
  FileHashes not_hex;
  not_hex.sha1 = std::string(39, '0') + "g";
  EXPECT_FALSE(parse_source_hash_hex(not_hex));
  // A declared hash without a computed counterpart never matches.
  FileHashes sha512_only;
  sha512_only.sha512 = std::string(128, '0');
  EXPECT_FALSE(source_hashes_match(sha512_only, computed));
}

TEST(HeaderMismatchesKind, OnlyWhenAKindIsAnnounced) {
  // Starts with the ZIP signature, so only the announced kind changes between the three checks;
  // with none announced there is nothing to contradict.
  const std::vector<std::uint8_t> zip{0x50, 0x4B, 0x03, 0x04, 0, 0, 0, 0, 9, 9};
  EXPECT_FALSE(header_mismatches_kind(std::nullopt, zip));
  EXPECT_FALSE(header_mismatches_kind(WebArchiveKind::Zip, zip));
  EXPECT_TRUE(header_mismatches_kind(WebArchiveKind::SevenZip, zip));
}

}  // namespace
}  // namespace vlm::sources
