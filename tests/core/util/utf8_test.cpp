// The one UTF-8 encoder: every length boundary, each form read back as valid UTF-8.
#include "core/util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlm::util {
namespace {

struct EncodeCase {
  const char* name;
  char32_t code_point;
  std::string bytes;
};

class AppendUtf8 : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(AppendUtf8, WritesTheShortestForm) {
  // Starts with a byte already in place, to show that the encoder appends and does not overwrite.
  std::string out = "x";
  append_utf8(out, GetParam().code_point);
  EXPECT_EQ(out, "x" + GetParam().bytes);
  EXPECT_TRUE(is_valid_utf8(out));
}

// U+07FF fills all 5 + 6 payload bits of a two-byte form, giving DF BF. U+0800 needs a twelfth bit
// and so moves to three bytes, E0 A0 80. U+10FFFF is the highest code point Unicode has.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, AppendUtf8,
    ::testing::Values(EncodeCase{"LastOneByte", 0x7F, "\x7F"}, EncodeCase{"FirstTwoBytes", 0x80, "\xC2\x80"},
                      EncodeCase{"LastTwoBytes", 0x7FF, "\xDF\xBF"}, EncodeCase{"FirstThreeBytes", 0x800, "\xE0\xA0\x80"},
                      EncodeCase{"Ideograph", 0x4E2D, "\xE4\xB8\xAD"}, EncodeCase{"LastThreeBytes", 0xFFFD, "\xEF\xBF\xBD"},
                      EncodeCase{"FirstFourBytes", 0x10000, "\xF0\x90\x80\x80"},
                      EncodeCase{"LastScalar", 0x10FFFF, "\xF4\x8F\xBF\xBF"}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::util
