/*
 * Feeds hand-built byte sequences to parse_tes4_header and compares the list of masters or the
 * error kind and reason. The parser gets the bytes at hand and the size of the whole file, which
 * lets it tell a damaged file (Invalid) from one that goes past what was read or what is allowed
 * (Limited). Failures run through one parameterized test with a row for each cause. The tests
 * after it cover accepted input, including the largest counts and sizes that still pass, so each
 * limit is checked from both sides.
 */
#include "mods/diagnostics_bethesda/tes4_header.hpp"

#include "mods/diagnostics_bethesda/tes4_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlm::diagnostics {
namespace {

using Kind = PluginHeaderError::Kind;

// Gives the bytes' own length as the file size, so no data can lie beyond them.
Tes4Masters parse_whole(const Bytes& bytes) { return parse_tes4_header(bytes, bytes.size()); }

// An 18-byte subrecord: 6 bytes of type and size, then 12 of payload. subrecord() returns a
// reference to the temporary writer, so the move takes its contents before it is destroyed at the
// end of the expression.
Tes4Writer with_hedr() { return std::move(Tes4Writer().subrecord("HEDR", Bytes(12, 0))); }

// The bytes come from a function, so a row's input is built when its test runs and not when the
// table is set up.
struct FailureCase {
  std::string name;
  std::function<Bytes()> build;
  Kind kind;
  std::string reason;
  std::uint64_t extra_file_bytes = 0;  // the file is longer than the bytes handed over
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it a failed row would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Tes4Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Tes4Failure, ReportsKindAndReason) {
  const auto& c = GetParam();
  const Bytes bytes = c.build();
  // Extra bytes raise only the stated file size, never the data. In DataAreaBeyondPrefix the
  // parser holds 42 bytes and is told the file has 1042.
  const auto result = parse_tes4_header(bytes, bytes.size() + c.extra_file_bytes);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, c.kind);
  EXPECT_EQ(result.error().reason, c.reason);
}

// The number in each name keeps the masters distinct; otherwise the duplicate check would refuse
// the header before the count matters. Every master also writes a DATA subrecord, so 257 masters
// make 514 subrecords, far below the limit of 4096.
Bytes many_masters(std::size_t count) {
  Tes4Writer w;
  for (std::size_t k = 0; k < count; ++k) w.master("M" + std::to_string(k) + ".esp");
  return w.bytes();
}

// Empty payloads keep a subrecord at 6 bytes. 4097 of them take 24,582 bytes, well inside the
// 131,072 allowed for the data area, so the count alone is what fails.
Bytes many_subrecords(std::size_t count) {
  Tes4Writer w;
  for (std::size_t k = 0; k < count; ++k) w.subrecord("CNAM", {});
  return w.bytes();
}

// The two rows with data_size(100) share the same 42 bytes, while the record claims 24 + 100 =
// 124. If the file ends at 42, it is truncated and Invalid; if it has 1042 bytes, the record may
// be whole and only the prefix is too short, so the result is Limited.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tes4Failure,
    ::testing::Values(
        FailureCase{"TwentyThreeBytes", [] { return Bytes(23, 0); }, Kind::Invalid, "文件短于 TES4 记录头"},
        FailureCase{"OtherRecordType",
                    [] {
                      // Turns the type TES4 into TES3 and leaves the rest of the record well
                      // formed.
                      auto b = with_hedr().bytes();
                      b[3] = '3';
                      return b;
                    },
                    Kind::Invalid, "首个记录不是 TES4"},
        FailureCase{"CompressedFlag", [] { return with_hedr().flags(kTes4CompressedFlag).bytes(); }, Kind::Limited,
                    "TES4 记录带压缩标记，未解压解析"},
        FailureCase{"DataAreaAboveLimit",
                    [] {
                      // One byte above the limit. The buffer is filled up to the stated size, so
                      // the area is really there and truncation can't be the cause.
                      auto b = with_hedr().data_size(131'073).bytes();
                      b.resize(24 + 131'073, 0);
                      return b;
                    },
                    Kind::Limited, "TES4 数据区 131073 字节超过 131072 字节"},
        FailureCase{"DataAreaBeyondWholeFile", [] { return with_hedr().data_size(100).bytes(); }, Kind::Invalid,
                    "TES4 数据区被截断"},
        FailureCase{"DataAreaBeyondPrefix", [] { return with_hedr().data_size(100).bytes(); }, Kind::Limited,
                    "TES4 数据区超过读取前缀", 1000},
        FailureCase{"XxxxStretchesMastPastLengthLimit",
                    [] {
                      // 299 letters and a NUL make the 300 bytes that the XXXX subrecord
                      // announces; the MAST size field itself is 0.
                      Bytes name(299, 'a');
                      name.push_back(0);
                      return Tes4Writer().xxxx(300).subrecord_sized("MAST", 0, name).bytes();
                    },
                    Kind::Invalid, "MAST 文件名长度无效"},
        FailureCase{"XxxxLast", [] { return with_hedr().xxxx(10).bytes(); }, Kind::Invalid, "XXXX 后缺少目标子记录"},
        FailureCase{"XxxxWrongSize", [] { return Tes4Writer().subrecord("XXXX", Bytes(3, 0)).bytes(); }, Kind::Invalid,
                    "XXXX 子记录长度无效"},
        FailureCase{"SubrecordHeaderCut",
                    [] {
                      // After a complete HEDR only three bytes are left, too few for the 6-byte
                      // header of another subrecord.
                      return Tes4Writer().subrecord("HEDR", Bytes(2, 0)).raw(Bytes{'C', 'N', 'A'}).bytes();
                    },
                    Kind::Invalid, "TES4 子记录头被截断"},
        FailureCase{"SubrecordDataCut", [] { return Tes4Writer().subrecord_sized("HEDR", 12, Bytes(4, 0)).bytes(); },
                    Kind::Invalid, "TES4 子记录数据被截断"},
        FailureCase{"EmptyMast", [] { return Tes4Writer().subrecord("MAST", {}).bytes(); }, Kind::Invalid,
                    "MAST 文件名长度无效"},
        FailureCase{"MastWithoutNul",
                    [] {
                      return Tes4Writer().subrecord("MAST", Bytes{'a', '.', 'e', 's', 'p'}).bytes();
                    },
                    Kind::Invalid, "MAST 缺少结尾 NUL"},
        FailureCase{"MastStartingWithNul",
                    [] {
                      return Tes4Writer().subrecord("MAST", Bytes{0, 0}).bytes();
                    },
                    Kind::Invalid, "MAST NUL 后仍有非零数据"},
        FailureCase{"MastDataAfterNul",
                    [] {
                      // Zero bytes after the first NUL are accepted as padding, as the test with
                      // three extra NULs shows, but the x here is not.
                      return Tes4Writer().subrecord("MAST", Bytes{'a', '.', 'e', 's', 'p', 0, 'x', 0}).bytes();
                    },
                    Kind::Invalid, "MAST NUL 后仍有非零数据"},
        FailureCase{"MastBadUtf16",
                    [] {
                      // FE FF is the big-endian byte order mark of UTF-16, and D8 begins a high
                      // surrogate that no low half follows, so the name can't be decoded.
                      return Tes4Writer().subrecord("MAST", Bytes{0xFE, 0xFF, 0xD8, 0}).bytes();
                    },
                    Kind::Invalid, "MAST 文件名编码无效"},
        FailureCase{"MastBackslash", [] { return Tes4Writer().master("Data\\Base.esm").bytes(); }, Kind::Invalid,
                    "MAST 不是安全的插件文件名"},
        FailureCase{"MastSlash", [] { return Tes4Writer().master("Data/Base.esm").bytes(); }, Kind::Invalid,
                    "MAST 不是安全的插件文件名"},
        FailureCase{"MastArchiveExtension", [] { return Tes4Writer().master("Base.bsa").bytes(); }, Kind::Invalid,
                    "MAST 不是安全的插件文件名"},
        FailureCase{"MastWithoutExtension", [] { return Tes4Writer().master("Base").bytes(); }, Kind::Invalid,
                    "MAST 不是安全的插件文件名"},
        FailureCase{"MastOnlyExtension", [] { return Tes4Writer().master(".esm").bytes(); }, Kind::Invalid,
                    "MAST 不是安全的插件文件名"},
        FailureCase{"MastParentDirectory", [] { return Tes4Writer().master("..").bytes(); }, Kind::Invalid,
                    "MAST 不是安全的插件文件名"},
        FailureCase{"DuplicateMasterInOtherCase", [] { return Tes4Writer().master("Base.esm").master("base.ESM").bytes(); },
                    Kind::Invalid, "MAST 主文件重复"},
        FailureCase{"MasterAfterTwoHundredFiftySix", [] { return many_masters(257); }, Kind::Limited,
                    "MAST 数量超过 256 项"},
        FailureCase{"SubrecordAfterFourThousandNinetySix", [] { return many_subrecords(4097); }, Kind::Limited,
                    "TES4 子记录超过 4096 项"}),
    [](const auto& info) { return info.param.name; });

TEST(Tes4Header, ReadsMastersInOrderSkippingOtherSubrecords) {
  // Update.ESL ends in four NULs, its own and three more, and none may show up in the name. The
  // upper-case extension is accepted and kept as written.
  const auto bytes = with_hedr().subrecord("CNAM", Bytes{'m', 'e', 0}).master("Base.esm").master("Update.ESL", 3).bytes();
  const auto result = parse_whole(bytes);
  ASSERT_TRUE(result.has_value()) << result.error().reason;
  EXPECT_EQ(*result, (std::vector<std::string>{"Base.esm", "Update.ESL"}));
}

TEST(Tes4Header, NoMastersGivesEmptyList) {
  const auto result = parse_whole(with_hedr().bytes());
  ASSERT_TRUE(result.has_value()) << result.error().reason;
  EXPECT_TRUE(result->empty());
}

TEST(Tes4Header, XxxxSetsTheNextSubrecordsSize) {
  // A 70,000-byte subrecord can only be described through XXXX; its 16-bit field is ignored.
  const auto bytes = Tes4Writer().xxxx(70'000).subrecord_sized("ONAM", 7, Bytes(70'000, 1)).master("Base.esm").bytes();
  const auto result = parse_whole(bytes);
  ASSERT_TRUE(result.has_value()) << result.error().reason;
  EXPECT_EQ(*result, std::vector<std::string>{"Base.esm"});
}

TEST(Tes4Header, AcceptsTheLimitsThemselves) {
  // The highest counts that pass, next to the failing rows with 257 and 4097. The names run from
  // M0 to M255.
  const auto masters = parse_whole(many_masters(256));
  ASSERT_TRUE(masters.has_value()) << masters.error().reason;
  EXPECT_EQ(masters->size(), 256u);
  EXPECT_EQ(masters->back(), "M255.esp");

  const auto subrecords = parse_whole(many_subrecords(4096));
  ASSERT_TRUE(subrecords.has_value()) << subrecords.error().reason;

  // Fill the area with one skipped subrecord so the walk ends exactly at its end.
  const std::uint32_t rest = 131'072 - 18 - 10 - 6;
  // The parts add up to the limit: 18 for HEDR, 10 for XXXX (6 + 4), 6 for the ONAM header and
  // 131,038 of payload make 131,072. The size assertion guards this sum, since a smaller area
  // would pass without touching the limit.
  auto big = with_hedr().xxxx(rest).subrecord_sized("ONAM", 0, Bytes(rest, 0)).bytes();
  ASSERT_EQ(big.size(), 24u + 131'072);
  EXPECT_TRUE(parse_whole(big).has_value());
}

TEST(Tes4Header, DecodesWindows1252Names) {
  // E9 followed by a dot is not valid UTF-8, so the name has to be read as Windows-1252, where E9
  // is é. The result is UTF-8.
  const auto bytes = Tes4Writer().subrecord("MAST", Bytes{'C', 'a', 'f', 0xE9, '.', 'e', 's', 'p', 0}).bytes();
  const auto result = parse_whole(bytes);
  ASSERT_TRUE(result.has_value()) << result.error().reason;
  EXPECT_EQ(*result, std::vector<std::string>{"Caf\u00e9.esp"});
}

TEST(Tes4Header, TakesUtf8NamesAsTheyAre) {
  const auto result = parse_whole(Tes4Writer().master("基础.esm").bytes());
  ASSERT_TRUE(result.has_value()) << result.error().reason;
  EXPECT_EQ(*result, std::vector<std::string>{"基础.esm"});
}

TEST(Tes4Header, MasterAndLightFlagsChangeNothing) {
  const auto plain = parse_whole(with_hedr().master("Base.esm").bytes());
  // Unlike the compressed flag, which stops the parser, these two bits must leave the list of
  // masters as it is.
  const auto flagged = parse_whole(with_hedr().flags(0x1 | 0x200).master("Base.esm").bytes());
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(flagged.has_value());
  EXPECT_EQ(*plain, *flagged);
}

TEST(Tes4Header, PrefixHoldingTheWholeRecordIsEnough) {
  const auto bytes = with_hedr().master("Base.esm").bytes();
  // The stated file size is far larger than the bytes handed over, yet the record ends within
  // them. What counts is whether the data area is covered, not whether the file is.
  const auto result = parse_tes4_header(bytes, 50'000'000);
  ASSERT_TRUE(result.has_value()) << result.error().reason;
  EXPECT_EQ(*result, std::vector<std::string>{"Base.esm"});
}

}  // namespace
}  // namespace vlm::diagnostics
