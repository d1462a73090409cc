// The tar reader: headers, extensions, padding and trailer rules, plain and compressed.
#include <gtest/gtest.h>

#include <bzlib.h>

#include "archive_builders.hpp"
#include "archive_test_support.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/tar_reader.hpp"

namespace vlm::archive {
namespace {

using namespace vlm::archive::testing;

// Compressed input goes in under the same name and the same kind as plain tar, so the caller gives
// no hint of the compression.
Result<ArchiveCatalog> tar_catalog(const std::string& bytes) {
  vlm::testing::TempDir dir;
  return read_catalog(dir, "a.tar", bytes, ArchiveKind::Tar, kTestDiskBudget, RequestedMembers{});
}

std::string simple_tar() {
  std::string t = tar_header({"Mod/", 0, '5'}) + tar_file("Mod/a.txt", "hello");
  t += tar_end();
  // Tar writers fill up to records of 20 blocks, 10240 bytes. A length that already is a multiple
  // would get one more whole record of zeros, which the trailer rules allow as well.
  t += std::string(10240 - t.size() % 10240, '\0');
  return t;
}

TEST(TarReader, PlainTarWithRecordPaddingIsReadCompletely) {
  auto catalog = tar_catalog(simple_tar());
  ASSERT_TRUE(catalog) << catalog.error().debug();
  ASSERT_EQ(catalog->entries.size(), 2u);
  EXPECT_EQ(catalog->entries[0], (ArchiveEntry{"Mod/", 0, 0, true}));
  // The second number is 0 because a tar member has no packed size of its own, even though 5 bytes
  // are stored for it.
  EXPECT_EQ(catalog->entries[1], (ArchiveEntry{"Mod/a.txt", 5, 0, false}));
  // The first digest belongs to the second entry: the folder in front of it adds none, so the two
  // lists do not share indexes.
  EXPECT_EQ(catalog->digests[0].sha256, sha256_hex("hello"));
}

TEST(TarReader, GzipAndBzip2AreDecodedInProcess) {
  auto gz = tar_catalog(gzip_data(simple_tar()));
  ASSERT_TRUE(gz) << gz.error().debug();
  EXPECT_EQ(gz->entries.size(), 2u);
  const std::string plain = simple_tar();
  // In the worst case bzip2 needs the input size plus 1% plus 600 bytes. For a tar of 10240 bytes
  // that is about 703 extra, so 1000 are enough.
  std::string bz(plain.size() + 1000, '\0');
  unsigned len = static_cast<unsigned>(bz.size());
  // The length is the buffer size on the way in and the compressed size on the way out. Without
  // the resize below it, unused zero bytes would follow the bzip2 stream.
  BZ2_bzBuffToBuffCompress(bz.data(), &len, const_cast<char*>(plain.data()), static_cast<unsigned>(plain.size()), 9, 0, 0);
  bz.resize(len);
  auto bzipped = tar_catalog(bz);
  ASSERT_TRUE(bzipped) << bzipped.error().debug();
  EXPECT_EQ(bzipped->entries.size(), 2u);
}

// The format ends with two zero blocks, but one is accepted here, as some writers stop short.
TEST(TarReader, SingleZeroBlockEndsTheArchive) {
  auto catalog = tar_catalog(tar_file("a", "1") + std::string(512, '\0'));
  ASSERT_TRUE(catalog) << catalog.error().debug();
}

// The limit counts from behind the first zero block: 16777216 further zeros pass and 16777217 do
// not. The refusal has the same text as non-zero data in the trailer.
TEST(TarReader, SixteenMebibytesOfTrailerPassAndOneMoreByteFails) {
  const std::string body = tar_file("a", "1") + std::string(512, '\0');
  EXPECT_TRUE(tar_catalog(body + std::string(16 * 1024 * 1024, '\0')));
  EXPECT_EQ(outcome_text(tar_catalog(body + std::string(16 * 1024 * 1024 + 1, '\0'))), "tar 结束标记后有非零数据或异常填充");
}

TEST(TarReader, PaxSizeAndPathNameTheNextEntry) {
  // The entry's own header says "short" with size 0, and both values are overruled. If the size of
  // 42 were not applied, the 42 data bytes would be parsed as the next header. The leading plus
  // sign is accepted, and the mtime record has no effect on the entry.
  auto catalog = tar_catalog(
      tar_pax(pax_record("size", "+42") + pax_record("path", "long/" + std::string(150, 'n')) + pax_record("mtime", "1")) +
      tar_header({"short", 0}) + std::string(42, 'x') + tar_padding(42) + tar_end());
  ASSERT_TRUE(catalog) << catalog.error().debug();
  EXPECT_EQ(catalog->entries[0], (ArchiveEntry{"long/" + std::string(150, 'n'), 42, 0, false}));
}

TEST(TarReader, GnuLongNameAndPosixPrefix) {
  // The long name is 15 characters and a terminating zero, hence 16, and the zero must not end up
  // in the path. The name replaces that of the next entry, "ignored". The last header has its
  // extra flag set, and there the prefix p/q is left out of the path.
  auto catalog = tar_catalog(tar_header({"././@LongLink", 16, 'L'}) + std::string("folder/file.txt\0", 16) +
                             tar_padding(16) + tar_file("ignored", "x") + tar_header({"c.txt", 0, '0', "a/b"}) +
                             tar_header({"d.txt", 0, '0', "p/q", true}) + tar_end());
  ASSERT_TRUE(catalog) << catalog.error().debug();
  ASSERT_EQ(catalog->entries.size(), 3u);
  EXPECT_EQ(catalog->entries[0].path, "folder/file.txt");
  EXPECT_EQ(catalog->entries[1].path, "a/b/c.txt");
  EXPECT_EQ(catalog->entries[2].path, "d.txt");
}

struct TarCase {
  std::string name;
  std::string bytes;
  std::string expected;
};
class TarRefusals : public ::testing::TestWithParam<TarCase> {};

// A refusal is checked by its full text, so a case that trips over an earlier rule is noticed.
TEST_P(TarRefusals, RefusesWithItsText) {
  auto catalog = tar_catalog(GetParam().bytes);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().text(), GetParam().expected);
}

std::vector<TarCase> tar_cases() {
  const std::string end = tar_end();
  // One data byte, 510 zeros and a 1 make up 512 bytes, so the offending byte is the very last of
  // the padding. A check that stops early would miss it.
  std::string bad_pad = tar_header({"a", 1}) + "x" + std::string(510, '\0') + "\x01" + end;
  // Some values sit right at a limit. 65537 is one byte over 64 KiB, and 21 digits cannot fit 64
  // bits, whose largest value has 20. The xz signature is split into two literals because a hex
  // escape takes in every hex digit after it, so \xFD followed by 7 would be read as one escape;
  // its length of 6 keeps the final zero.
  return {
      {"checksum_one_too_high", tar_header({"a", 0, '0', "", false, 1}) + end, "tar 头校验和不符"},
      {"symbolic_link", tar_header({"link", 0, '2'}) + end, "tar 链接、设备或特殊条目被拒绝"},
      {"hard_link", tar_header({"hard", 0, '1'}) + end, "tar 链接、设备或特殊条目被拒绝"},
      {"global_pax_header", tar_pax(pax_record("comment", "x"), 'g') + end, "tar 链接、设备或特殊条目被拒绝"},
      {"non_zero_padding", bad_pad, "tar 条目填充包含非零数据"},
      {"non_zero_trailer", tar_file("a", "1") + end + std::string(1, '\x01'), "tar 结束标记后有非零数据或异常填充"},
      {"two_long_names",
       tar_header({"L", 2, 'L'}) + "a" + std::string(511, '\0') + tar_header({"L", 2, 'L'}) + "b" + std::string(511, '\0') +
           tar_file("x", "") + end,
       "tar 条目名称重复声明"},
      {"pax_then_end", tar_pax(pax_record("path", "a")) + end, "tar 扩展头没有对应条目"},
      {"pax_size_negative", tar_pax(pax_record("size", "-1")) + tar_file("x", "") + end, "tar PAX 大小无效"},
      {"pax_size_letters", tar_pax(pax_record("size", "4x")) + tar_file("x", "") + end, "tar PAX 大小无效"},
      {"pax_size_21_digits", tar_pax(pax_record("size", std::string(21, '9'))) + tar_file("x", "") + end,
       "tar PAX 大小无效"},
      {"pax_size_twice", tar_pax(pax_record("size", "1") + pax_record("size", "1")) + tar_file("x", "") + end,
       "tar PAX 路径或大小重复/不受支持"},
      {"pax_linkpath", tar_pax(pax_record("linkpath", "/etc")) + tar_file("x", "") + end, "tar PAX 路径或大小重复/不受支持"},
      {"pax_sparse", tar_pax(pax_record("GNU.sparse.map", "0,1")) + tar_file("x", "") + end, "不支持稀疏 tar 条目"},
      {"two_pax_headers", tar_pax(pax_record("mtime", "1")) + tar_pax(pax_record("mtime", "2")) + tar_file("x", "") + end,
       "tar PAX 头重复"},
      {"oversized_extension", tar_header({"L", 65537, 'L'}) + std::string(65537, 'a') + tar_padding(65537) + end,
       "tar 扩展头超过元数据预算"},
      {"name_not_utf8", tar_file("bad\xff", "x") + end, "tar 条目名不是 UTF-8"},
      {"directory_with_data", tar_header({"d/", 1, '5'}) + "x" + tar_padding(1) + end, "目录包含数据: d/"},
      {"traversal", tar_file("../escape.txt", "x") + end, "路径穿越条目: ../escape.txt"},
      {"xz_compressed",
       std::string("\xFD"
                   "7zXZ\0",
                   6) +
           std::string(100, '\0'),
       "暂不支持 tar.xz"},
  };
}

// The case names become test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Hostile, TarRefusals, ::testing::ValuesIn(tar_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::archive
