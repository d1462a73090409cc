// RAR 4 and RAR 5 block headers, written by a small generator of stored entries.
#include <gtest/gtest.h>

#include "archive_builders.hpp"
#include "archive_test_support.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/rar_reader.hpp"

namespace vlm::archive {
namespace {

using namespace vlm::archive::testing;

// Stores `bytes` as a real file and reads its catalogue through the same descriptor path as any
// archive, so each test only has to build a byte string. A failure to open is returned like a
// refusal and would show up as an unexpected error text. `dir` is declared first, so the folder is
// removed only after the reader is gone.
Result<std::vector<RarEntry>> rar_entries(const std::string& bytes) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "a.rar", bytes);
  auto fd = safe_fs::open_file_read((dir / "a.rar").string());
  if (!fd) return std::unexpected(fd.error());
  // The descriptor moves into the reader here, so `fd` must not be used below.
  BudgetedReader reader(std::move(*fd), bytes.size(), {});
  return read_rar_catalog(reader, bytes.size());
}

// Folds success and refusal into one string, "ok" or the error text, so an archive accepted by
// mistake fails a plain string comparison.
std::string rar_text(const std::string& bytes) { return outcome_text(rar_entries(bytes)); }

// Several different checks answer with this text, so a case expecting it proves the refusal but
// not which check made it.
const std::string kCorrupt = "RAR 归档损坏或含有不受支持的结构";

TEST(RarReader, Rar4EntriesWithSizesAndCrcs) {
  auto entries = rar_entries(build_rar4({{"Mod", "", true, 2, 0x10}, {"Mod\\a.esp", "plugin"}}));
  ASSERT_TRUE(entries) << entries.error().debug();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].entry, (ArchiveEntry{"Mod", 0, 0, true}));
  // The catalogue keeps the backslash of a RAR 4 name as written. Both sizes are 6 because the
  // entry is stored, not compressed.
  EXPECT_EQ((*entries)[1].entry, (ArchiveEntry{"Mod\\a.esp", 6, 6, false}));
  EXPECT_EQ((*entries)[1].crc, crc32_of("plugin"));
  EXPECT_EQ((*entries)[1].crc_present, 1u);
}

TEST(RarReader, Rar5EntriesWithSizesAndCrcs) {
  auto entries = rar_entries(build_rar5({{"Mod", "", true, 1, 040755}, {"Mod/a.esp", "plugin", false, 1, 0100644}}));
  ASSERT_TRUE(entries) << entries.error().debug();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].entry, (ArchiveEntry{"Mod/a.esp", 6, 6, false}));
  EXPECT_EQ((*entries)[1].crc, crc32_of("plugin"));
}

TEST(RarReader, Rar4UnicodeNameIsDecoded) {
  // ASCII part "ab", then the high byte 0x04 and operations: flag 0b01'11'00'00 → unit 0x04 0x30
  // (Cyrillic а), a run of 2 copied ASCII units... kept simple: one op 1 and one op 0.
  std::string field("ab\0\x04", 4);
  // Operations are read two bits at a time from the top: 0x40 is 01 00 00 00, so the first unit is
  // op 1 and the second op 0.
  field += static_cast<char>(0x40);  // ops: 01, 00, 00, 00
  field += static_cast<char>(0x30);  // op 1: 0x0430
  field += 'z';                      // op 0: 'z'
  // The name and data of this item do not reach the final archive; only the main header and the
  // end block generated around it are reused.
  RarItem item{"placeholder", "x"};
  std::string bytes = build_rar4({item});
  // Swap the name in place: rebuild with the Unicode flag set by hand.
  auto block = [](std::uint16_t flags, const std::string& data) {
    // The size field counts the whole header: 2 bytes of CRC, 1 of type, 2 of flags and 2 of size
    // make 7, plus `data`. The checksum starts after its own field, so it covers only `rest`.
    const std::string rest = std::string(1, '\x74') + le16(flags) + le16(static_cast<std::uint16_t>(7 + data.size())) + data;
    return le16(static_cast<std::uint16_t>(crc32_of(rest) & 0xFFFF)) + rest;
  };
  // The name length is that of the encoded field, 7 bytes here including the zero separator, not
  // of the two characters it decodes to.
  const std::string fields = le32(1) + le32(1) + std::string(1, 2) + le32(crc32_of("x")) + le32(0) + std::string(1, 29) +
                             std::string(1, 0x30) + le16(static_cast<std::uint16_t>(field.size())) + le32(0x20) + field;
  std::string archive("Rar!\x1A\x07\x00", 7);
  archive += bytes.substr(7, 13);  // main header
  // The "x" is the packed data. It follows the header and is counted by neither the header size
  // nor the header CRC.
  archive += block(0x8000 | 0x0200, fields) + "x";
  archive += bytes.substr(bytes.size() - 7);
  auto entries = rar_entries(archive);
  ASSERT_TRUE(entries) << entries.error().debug();
  // Op 1 joins the low byte 0x30 to the high byte 0x04, giving U+0430, which is D0 B0 in UTF-8; op
  // 0 gives a plain 'z'.
  EXPECT_EQ((*entries)[0].entry.path, "\xD0\xB0z");
}

// `name` becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores. `expected` is compared whole, not as a prefix.
struct RarCase {
  std::string name;
  std::string bytes;
  std::string expected;
};
class RarRefusals : public ::testing::TestWithParam<RarCase> {};

TEST_P(RarRefusals, RefusesWithItsText) { EXPECT_EQ(rar_text(GetParam().bytes), GetParam().expected); }

// A compressed RAR 5 entry whose dictionary code (bits 10-13: log2 of the size over 128 KiB) is
// `code`: 10 is 128 MiB, 11 is 256 MiB.
std::string rar5_with_dictionary(std::uint64_t code) {
  // The explicit length keeps the final zero byte, which a plain C string conversion would drop.
  std::string out("Rar!\x1A\x07\x01\x00", 8);
  out += rar5_block(1, 0, rar_vint(0));
  // For code 10 this is 10240 + 128 = 10368: 128 KiB shifted left by 10 is 128 MiB, and bit 7
  // selects a compression method other than stored.
  const std::uint64_t info = (code << 10) | (1 << 7);
  const std::string fields = rar_vint(0x04) + rar_vint(4) + rar_vint(0100644) + le32(crc32_of("data")) + rar_vint(info) +
                             rar_vint(1) + rar_vint(1) + "d";
  // "xyz" is not a real packed form of "data". Reading the catalogue does not unpack, so the
  // headers alone decide the outcome.
  out += rar5_block(2, 0, fields, {}, 3) + "xyz";
  out += rar5_block(5, 0, rar_vint(0));
  return out;
}

// The largest accepted size; code 11, one step up, is refused in the table below.
TEST(RarReader, Rar5DictionaryOf128MibPasses) { EXPECT_EQ(rar_text(rar5_with_dictionary(10)), "ok"); }

std::vector<RarCase> rar_cases() {
  const RarItem file{"a.txt", "data"};
  std::vector<RarCase> cases;
  std::string bad_sig = build_rar5({file});
  bad_sig[7] = 0x01;
  cases.push_back({"rar5_signature_eighth_byte", bad_sig, kCorrupt});
  cases.push_back({"rar4_without_end_block", build_rar4({file}, 0, false), kCorrupt});
  cases.push_back({"rar4_byte_after_end", build_rar4({file}) + "x", "RAR 归档结束标记后存在额外数据"});
  cases.push_back({"rar4_comment_flag", build_rar4({file}, 0x0002), kCorrupt});
  cases.push_back({"rar4_volume", build_rar4({file}, 0x0001), "不支持分卷 RAR 归档或跨卷条目"});
  cases.push_back({"rar4_password", build_rar4({file}, 0x0080), "不支持加密 RAR 归档或加密条目"});
  cases.push_back({"rar4_windows_reparse_point", build_rar4({{"l", "x", false, 2, 0x400}}), "RAR 含有链接或重解析点"});
  cases.push_back({"rar4_device_attribute", build_rar4({{"d", "x", false, 2, 0x40}}), "RAR 含有特殊或不受支持的文件属性"});
  cases.push_back(
      {"rar4_unix_symlink", build_rar4({{"Mod/link", "x", false, 3, 0xA1FF}}), "链接、设备或特殊条目被拒绝: Mod/link"});
  cases.push_back({"rar4_non_ascii_name_without_unicode_flag", build_rar4({{"caf\xe9", "x"}}), kCorrupt});
  // The CRC32 of no bytes is 0, so a stored value of 5 contradicts the empty file.
  cases.push_back({"rar4_empty_file_with_crc", build_rar4({{"e", "", false, 2, 0x20, 5u}}), kCorrupt});
  cases.push_back({"rar4_traversal", build_rar4({{"..\\evil.dll", "x"}}), "路径穿越条目: ..\\evil.dll"});
  std::string bad_crc = build_rar4({file});
  // Offset 7 is the first byte after the RAR 4 signature, part of the main header's stored CRC.
  // The header fields stay intact, so only the checksum comparison can object. RAR 5 has an 8-byte
  // signature, hence offset 8 below.
  bad_crc[7] ^= 0x01;
  cases.push_back({"rar4_header_crc", bad_crc, "RAR4 归档头 CRC32 不匹配"});
  std::string bad_crc5 = build_rar5({file});
  bad_crc5[8] ^= 0x01;
  cases.push_back({"rar5_header_crc", bad_crc5, "RAR5 归档头 CRC32 不匹配"});
  // The extra record has size 3, counting the three one-byte vints after it; the first of these,
  // 5, is the record type.
  cases.push_back({"rar5_redirection",
                   build_rar5({{"l", "x", false, 1, 0100644, std::nullopt, false,
                                rar_vint(3) + rar_vint(5) + rar_vint(1) + rar_vint(0)}}),
                   "RAR 含有文件重定向或链接条目"});
  cases.push_back({"rar5_file_version_record",
                   build_rar5({{"v", "x", false, 1, 0100644, std::nullopt, false,
                                rar_vint(3) + rar_vint(4) + rar_vint(0) + rar_vint(1)}}),
                   kCorrupt});
  // RAR 5 separates folders with a forward slash, so the backslash that RAR 4 names may use is
  // refused here.
  cases.push_back({"rar5_backslash_in_name", build_rar5({{"a\\b", "x", false, 1, 0100644}}), kCorrupt});
  cases.push_back(
      {"rar5_directory_attribute_on_a_file", build_rar5({{"f", "x", false, 0, 0x10}}), "RAR 含有特殊或不受支持的文件属性"});
  cases.push_back({"rar5_unix_symlink", build_rar5({{"s", "x", false, 1, 0120777}}), "链接、设备或特殊条目被拒绝: s"});
  cases.push_back({"rar5_encryption_header",
                   std::string("Rar!\x1A\x07\x01\x00", 8) + rar5_block(4, 0, rar_vint(0) + rar_vint(0)),
                   "不支持加密 RAR 归档或加密条目"});
  {
    // A header size that needs a fourth vint byte.
    std::string four("Rar!\x1A\x07\x01\x00", 8);
    // Three continuation bytes and 0x01 encode 1 << 21, or 2097152. The zero CRC is wrong too, yet
    // the expected text is not the CRC one: the size is rejected before a checksum is compared.
    four += le32(0) + std::string("\x80\x80\x80\x01", 4);
    cases.push_back({"rar5_header_size_with_four_bytes", four, kCorrupt});
  }
  cases.push_back({"rar5_dictionary_256_mib", rar5_with_dictionary(11), "RAR5 解压字典超过限制"});
  {
    // The same comment block passes when it stands before the first file, as a later test shows;
    // only its position is refused here.
    std::string cmt_after_file("Rar!\x1A\x07\x01\x00", 8);
    cmt_after_file += rar5_block(1, 0, rar_vint(0));
    const std::string f = rar_vint(0x04) + rar_vint(4) + rar_vint(0100644) + le32(crc32_of("data")) + rar_vint(0) +
                          rar_vint(1) + rar_vint(1) + "f";
    cmt_after_file += rar5_block(2, 0, f, {}, 4) + "data";
    const std::string cmt = rar_vint(0) + rar_vint(2) + rar_vint(0) + rar_vint(0) + rar_vint(1) + rar_vint(3) + "CMT";
    cmt_after_file += rar5_block(3, 0, cmt, {}, 2) + "hi";
    cmt_after_file += rar5_block(5, 0, rar_vint(0));
    cases.push_back({"rar5_comment_after_a_file", cmt_after_file, "RAR5 含有不受支持的服务条目"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Hostile, RarRefusals, ::testing::ValuesIn(rar_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(RarReader, Rar5CommentBeforeTheFirstFileAndBlake2HashPass) {
  std::string archive("Rar!\x1A\x07\x01\x00", 8);
  archive += rar5_block(1, 0, rar_vint(0));
  const std::string cmt = rar_vint(0) + rar_vint(2) + rar_vint(0) + rar_vint(0) + rar_vint(1) + rar_vint(3) + "CMT";
  archive += rar5_block(3, 0, cmt, {}, 2) + "hi";
  // Size 34 is one byte of record type, one of hash type and 32 of digest. The digest is filler,
  // so this checks that the record is accepted, not that the hash matches.
  const std::string hash_record = rar_vint(34) + rar_vint(2) + rar_vint(0) + std::string(32, 'h');
  const std::string f = rar_vint(0x04) + rar_vint(4) + rar_vint(0100644) + le32(crc32_of("data")) + rar_vint(0) +
                        rar_vint(1) + rar_vint(1) + "f";
  archive += rar5_block(2, 0, f, hash_record, 4) + "data";
  archive += rar5_block(5, 0, rar_vint(0));
  auto entries = rar_entries(archive);
  ASSERT_TRUE(entries) << entries.error().debug();
  // The comment block must not appear as an entry.
  EXPECT_EQ(entries->size(), 1u);
}

TEST(RarReader, MetadataBudgetStopsAHugeNameList) {
  std::vector<RarItem> items;
  // Empty files keep the data size at zero while the names alone add up to about 35 MB, so only
  // the metadata limit can stop this.
  for (int i = 0; i < 10000; ++i) items.push_back({"f" + std::to_string(i) + std::string(3500, 'n'), "", false, 1, 0100644});
  EXPECT_EQ(rar_text(build_rar5(items)), "RAR 归档元数据超过限制");
}

}  // namespace
}  // namespace vlm::archive
