#include "core/util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlm::util {
namespace {

struct DecodeCase {
  std::string name;
  std::string input;
  bool ok;
  std::string decoded;
};

// Decodes the text fed in pieces of `piece` characters, so group boundaries fall anywhere.
std::pair<bool, std::string> decode_in_pieces(const std::string& text, std::size_t piece) {
  std::string out;
  Base64StreamDecoder decoder([&](std::span<const std::uint8_t> bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  });
  for (std::size_t i = 0; i < text.size(); i += piece) {
    if (!decoder.feed(std::string_view(text).substr(i, piece))) return {false, out};
  }
  return {decoder.finish(), out};
}

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, DecodesStrictlyWhateverThePieceSize) {
  const auto& c = GetParam();
  for (std::size_t piece : {1u, 3u, 5u, 1000u}) {
    const auto [ok, out] = decode_in_pieces(c.input, piece);
    EXPECT_EQ(ok, c.ok) << "piece " << piece;
    if (c.ok) {
      EXPECT_EQ(out, c.decoded) << "piece " << piece;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    ::testing::Values(DecodeCase{"Empty", "", true, ""}, DecodeCase{"OneGroup", "TWFu", true, "Man"},
                      DecodeCase{"TwoPads", "TWE=", true, "Ma"}, DecodeCase{"OnePad", "TQ==", true, "M"},
                      DecodeCase{"AllAlphabet", "+/+/", true, "\xfb\xff\xbf"},
                      DecodeCase{"UnfinishedGroup", "TWF", false, ""}, DecodeCase{"MissingPadding", "TQ", false, ""},
                      DecodeCase{"NonCanonicalTwoPads", "TR==", false, ""},
                      DecodeCase{"NonCanonicalOnePad", "TWF=", false, ""},
                      DecodeCase{"DataAfterPadding", "TQ==TWFu", false, ""}, DecodeCase{"PadInsideGroup", "T=Fu", false, ""},
                      DecodeCase{"PadThenData", "TW=u", false, ""}, DecodeCase{"UrlAlphabet", "-_-_", false, ""},
                      DecodeCase{"LineBreak", "TWFu\nTWFu", false, ""}, DecodeCase{"ThreePads", "T===", false, ""}),
    [](const auto& info) { return info.param.name; });

TEST(Base64Decode, StopsWhenTheSinkHasEnough) {
  std::string out;
  Base64StreamDecoder decoder([&](std::span<const std::uint8_t> bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return false;
  });
  ASSERT_TRUE(decoder.feed("TWFuTWFu"));
  EXPECT_TRUE(decoder.stopped());
  EXPECT_EQ(out, "ManMan");  // one run was handed over before the sink said stop
  EXPECT_TRUE(decoder.finish());
}

}  // namespace
}  // namespace vlm::util
