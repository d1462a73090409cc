// The extra-field screen over hand-built blocks, in both modes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/archive/zip_extra_fields.hpp"

namespace vlm::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One record: tag and size little-endian, then `data_size` bytes of data.
Bytes record(std::uint16_t tag, std::uint16_t declared_size, std::size_t data_size) {
  // The declared size is separate from the real one so that a record can lie: record(0x5455, 20,
  // 9) is 13 bytes long and claims 20 bytes of data behind its 4-byte header.
  Bytes out = {static_cast<std::uint8_t>(tag & 0xFF), static_cast<std::uint8_t>(tag >> 8),
               static_cast<std::uint8_t>(declared_size & 0xFF), static_cast<std::uint8_t>(declared_size >> 8)};
  // The data is a constant filler, so the cases depend on tags and lengths and not on the content
  // of a record.
  out.resize(out.size() + data_size, 0x5A);
  return out;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The two flags are the expected results, true meaning that the block is accepted in that mode.
struct ScreenCase {
  std::string name;
  Bytes block;
  bool lenient;
  bool strict;
};

class ScreenZipExtraFields : public ::testing::TestWithParam<ScreenCase> {};

// Both modes screen the same block, so a change that loosens one of them shows up next to the
// other.
TEST_P(ScreenZipExtraFields, AcceptsOrRefusesInEachMode) {
  const ScreenCase& c = GetParam();
  EXPECT_EQ(screen_zip_extra_fields(c.block, ExtraFieldScreen::Lenient), c.lenient);
  EXPECT_EQ(screen_zip_extra_fields(c.block, ExtraFieldScreen::Strict), c.strict);
}

// The table has three outcomes: accepted in both modes, accepted in the lenient one alone, or
// refused in both. Broken framing and ZIP64 records belong to the last group. Two stray bytes are
// too short for a 4-byte record header and spoil the valid record before them. A ZIP64 record is
// found behind an allowed one too, so a screen that looks at the first record alone would fail.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ScreenZipExtraFields,
    ::testing::Values(ScreenCase{"Empty", {}, true, true},
                      ScreenCase{"TimestampFillingTheBlock", record(0x5455, 9, 9), true, true},
                      ScreenCase{"TwoAllowedRecords", join(record(0x5455, 5, 5), record(0x000A, 32, 32)), true, true},
                      ScreenCase{"TimestampAndTwoStrayBytes", join(record(0x5455, 9, 9), Bytes{0x01, 0x02}), false, false},
                      ScreenCase{"UnixRecord", record(0x000D, 12, 12), true, false},
                      ScreenCase{"UnicodePathRecord", record(0x7075, 6, 6), true, false},
                      ScreenCase{"AsiUnixRecord", record(0x756E, 6, 6), true, false},
                      ScreenCase{"AesRecord", record(0x9901, 7, 7), true, false},
                      ScreenCase{"Zip64Record", record(0x0001, 16, 16), false, false},
                      ScreenCase{"Zip64AfterAnAllowedRecord", join(record(0x5455, 5, 5), record(0x0001, 8, 8)), false,
                                 false},
                      ScreenCase{"DeclaredSizePastTheEnd", record(0x5455, 20, 9), false, false},
                      ScreenCase{"ThreeBytesOnly", Bytes{0x55, 0x54, 0x00}, false, false}),
    [](const ::testing::TestParamInfo<ScreenCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::archive
