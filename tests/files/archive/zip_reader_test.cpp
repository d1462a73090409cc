// The ZIP catalogue: end records, directory checks, special entries, data ranges and the content
// methods, on archives written byte by byte.
#include <gtest/gtest.h>

#include "archive_builders.hpp"
#include "archive_test_support.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/zip_reader.hpp"

namespace vlm::archive {
namespace {

using namespace vlm::archive::testing;

// The disk budget is a parameter because one test lowers it to 100 bytes; the others keep the
// shared default.
Result<ArchiveCatalog> zip_catalog(const std::string& bytes, std::uint64_t disk = kTestDiskBudget) {
  vlm::testing::TempDir dir;
  return read_catalog(dir, "a.zip", bytes, ArchiveKind::Zip, disk);
}

// The smallest useful pair: a file of 11 bytes and a folder, which is marked by nothing but the
// slash at the end of its name.
std::vector<ZipItem> two_files() { return {{"Mod/a.esp", "plugin data"}, {"Mod/b/", ""}}; }

TEST(ZipReader, ReadsEntriesInDirectoryOrderWithTheirSizes) {
  auto catalog = zip_catalog(build_zip(two_files()));
  ASSERT_TRUE(catalog) << catalog.error().debug();
  ASSERT_EQ(catalog->entries.size(), 2u);
  EXPECT_EQ(catalog->entries[0], (ArchiveEntry{"Mod/a.esp", 11, 11, false}));
  EXPECT_EQ(catalog->entries[1], (ArchiveEntry{"Mod/b/", 0, 0, true}));
}

struct MethodCase {
  std::string name;
  std::uint16_t method;
};
class ZipMethods : public ::testing::TestWithParam<MethodCase> {};

// The archive's declared method picks the decoder, and the hash of the decoded bytes must equal
// that of the source. The text of 5000 numbered lines compresses well, so a decoder that returned
// the stored bytes would be caught for every method but "stored".
TEST_P(ZipMethods, DecodesAndHashesTheContent) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "line " + std::to_string(i) + "\n";
  vlm::testing::TempDir dir;
  auto catalog = read_catalog(dir, "m.zip", build_zip({{"f.txt", data, GetParam().method}}), ArchiveKind::Zip,
                              kTestDiskBudget, RequestedMembers{});
  ASSERT_TRUE(catalog) << catalog.error().debug();
  ASSERT_EQ(catalog->digests.size(), 1u);
  EXPECT_EQ(catalog->digests[0].sha256, sha256_hex(data));
}

INSTANTIATE_TEST_SUITE_P(Methods, ZipMethods,
                         ::testing::Values(MethodCase{"stored", 0}, MethodCase{"deflate", 8}, MethodCase{"bzip2", 12},
                                           MethodCase{"zstd", 93}),
                         [](const auto& info) { return info.param.name; });

struct RefusalCase {
  std::string name;
  std::string bytes;
  std::string expected;
};
class ZipRefusals : public ::testing::TestWithParam<RefusalCase> {};

// The whole error text is compared. Cases about an entry also have its name in the text, so
// blaming the wrong entry fails as well.
TEST_P(ZipRefusals, RefusesWithItsText) {
  auto catalog = zip_catalog(GetParam().bytes);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().text(), GetParam().expected);
}

// Many different structural errors share this text, so in a failing run the name of the case is
// what tells them apart.
const std::string kBadDirectory = "无效或不受支持的 ZIP 中央目录";

std::vector<RefusalCase> refusal_cases() {
  std::vector<RefusalCase> cases;
  // Three bytes are less than the 22 that the smallest end record takes.
  cases.push_back({"three_bytes", "PK\x05", kBadDirectory});
  {
    ZipOptions o;
    // With one more byte in the file, the end record and its comment no longer reach exactly to
    // the end.
    o.after_comment = "x";
    cases.push_back({"bytes_after_the_end_record", build_zip(two_files(), o), kBadDirectory});
  }
  {
    ZipOptions o;
    // A search from the end of the file meets these four bytes before the real end record, which
    // leaves two candidates. Such an archive is refused and not guessed at.
    o.comment = "note PK\x05\x06 here";
    cases.push_back({"end_signature_in_the_comment", build_zip(two_files(), o), kBadDirectory});
  }
  // The length of 9 is one letter, four signature bytes and ".txt". A signature inside a name is
  // refused like one inside the comment.
  cases.push_back({"end_signature_in_a_name", build_zip({{std::string("a\x50\x4b\x05\x06.txt", 9), "x"}}), kBadDirectory});
  {
    ZipOptions o;
    // The directory holds two headers, so a reader that trusts the count would look for a third
    // where the directory has ended.
    o.entry_count = 3;
    cases.push_back({"count_one_more_than_the_directory", build_zip(two_files(), o), kBadDirectory});
  }
  {
    ZipOptions o;
    // 46 bytes is the fixed part of a directory header. The tail is large enough for one more
    // header but lacks its signature, and the count does not mention it.
    o.directory_tail = std::string(46, '\0');
    cases.push_back({"bytes_left_after_the_last_header", build_zip(two_files(), o), kBadDirectory});
  }
  {
    ZipOptions o;
    o.zip64 = true;
    // The four bytes separate the ZIP64 end record from its locator, which must follow it
    // directly.
    o.zip64_gap = "gap!";
    cases.push_back({"zip64_gap_before_the_locator", build_zip(two_files(), o), kBadDirectory});
  }
  {
    ZipOptions o;
    o.zip64 = true;
    // A stub in front is refused with ZIP64 records, while the classic form is read behind one in
    // ClassicArchiveBehindAStubIsRead.
    o.stub = "MZ stub";
    cases.push_back({"zip64_behind_a_stub", build_zip(two_files(), o), kBadDirectory});
  }
  cases.push_back({"repeated_name", build_zip({{"a.txt", "1"}, {"a.txt", "2"}}), kBadDirectory});
  // The creator field has the system in its high byte, 3 for Unix, and version 2.0 as 20 in the
  // low byte. With a Unix creator the upper 16 bits of the attributes are the file mode, here a
  // symbolic link.
  cases.push_back({"unix_symlink", build_zip({{"Mod/link", "target", 0, (3 << 8) | 20, 0120777u << 16}}),
                   "链接、设备或特殊条目被拒绝: Mod/link"});
  // The slash says folder and the mode 0100644 says regular file. A contradiction between the two
  // is refused and not settled in favour of one.
  cases.push_back({"folder_name_with_file_mode", build_zip({{"Mod/", "", 0, (3 << 8) | 20, 0100644u << 16}}),
                   "链接、设备或特殊条目被拒绝: Mod/"});
  // The creator is plain 20, so the system is DOS and the attribute byte counts. 0x10 marks a
  // directory, but the name has no slash.
  cases.push_back(
      {"dos_directory_attribute_on_a_file", build_zip({{"Mod/x", "", 0, 20, 0x10}}), "链接、设备或特殊条目被拒绝: Mod/x"});
  {
    std::vector<ZipItem> items{{"a.txt", "aaaa"}, {"b.txt", "bbbb"}};
    // The directory record of b.txt points at the local header of a.txt, so both entries claim the
    // same packed bytes.
    items[1].share_local_with = 0;
    cases.push_back({"two_entries_share_a_local_header", build_zip(items), "ZIP 条目压缩数据重叠"});
  }
  {
    ZipOptions o;
    // The entry stores 4 bytes but claims 10000, which reaches past the start of the directory.
    o.packed_override_for_first = 10'000;
    cases.push_back({"data_runs_into_the_directory", build_zip({{"a.txt", "aaaa"}}, o), "ZIP 条目超出压缩数据范围"});
  }
  // The last value sets bit 0 of the general flags, which marks an encrypted entry.
  cases.push_back({"encrypted_entry", build_zip({{"secret.txt", "xxxx", 0, (3 << 8) | 20, 0, 0x0001}}),
                   "encrypted ZIP entry: a password is required"});
  // The stored checksum 1234 is 4d2 in hex, the expected value in the text. The other number is
  // the real CRC-32 of "data".
  cases.push_back({"crc_mismatch", build_zip({{"a.txt", "data", 0, (3 << 8) | 20, 0, 0, std::nullopt, 1234u}}),
                   "a.txt 读取失败: CRC-32 mismatch (expected 000004d2, got adf3f363)"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Hostile, ZipRefusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

// An archive without entries is valid and must not be taken for a damaged directory.
TEST(ZipReader, EmptyEndRecordAloneHasNoEntries) {
  auto catalog = zip_catalog(build_zip({}));
  ASSERT_TRUE(catalog) << catalog.error().debug();
  EXPECT_TRUE(catalog->entries.empty());
}

TEST(ZipReader, ClassicArchiveBehindAStubIsRead) {
  ZipOptions o;
  o.stub = std::string(300, 'S');
  auto catalog = zip_catalog(build_zip(two_files(), o));
  ASSERT_TRUE(catalog) << catalog.error().debug();
  EXPECT_EQ(catalog->entries.size(), 2u);
}

TEST(ZipReader, Zip64RecordsAreRead) {
  ZipOptions o;
  o.zip64 = true;
  auto catalog = zip_catalog(build_zip(two_files(), o));
  ASSERT_TRUE(catalog) << catalog.error().debug();
  EXPECT_EQ(catalog->entries.size(), 2u);
}

// The counterpart of the refused attribute cases: no attributes at all, a DOS directory bit
// together with a slash, and a Unix regular file mode on a plain name.
TEST(ZipReader, DosEntriesWithoutAttributesAndPlainModesPass) {
  auto catalog = zip_catalog(build_zip(
      {{"plain.txt", "x", 0, 20, 0}, {"dir/", "", 0, 20, 0x10}, {"u.txt", "y", 0, (3 << 8) | 20, 0100644u << 16}}));
  ASSERT_TRUE(catalog) << catalog.error().debug();
  EXPECT_EQ(catalog->entries.size(), 3u);
}

// Each file fits the budget of 100 on its own, but together they declare 120. The sum is what
// counts.
TEST(ZipReader, DeclaredSizesAboveTheDiskBudgetTogether) {
  auto catalog = zip_catalog(build_zip({{"a", std::string(60, 'a')}, {"b", std::string(60, 'b')}}), 100);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().text(), "声明解压大小超过可用磁盘预算");
}

// Byte 82 cannot start a UTF-8 character, so the whole name is read as code page 437, where it is
// é. A name that is valid UTF-8 is kept as it is.
TEST(ZipReader, NamesThatAreNotUtf8AreReadAsCodePage437) {
  EXPECT_EQ(zip_name_text("caf\x82.txt"), "café.txt");
  EXPECT_EQ(zip_name_text("Ünï.txt"), "Ünï.txt");
}

// Fixes which refusal wins when several apply: the spent budget in the middle of the file, but the
// end of the file once the position is there.
TEST(BudgetedReaderRules, ExactReadWithASpentBudget) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "f", "0123456789");
  auto fd = safe_fs::open_file_read((dir / "f").string());
  ASSERT_TRUE(fd);
  BudgetedReader reader(fd->get(), 10, {});
  std::vector<std::uint8_t> big(131'072 + 40);
  // Drain the budget by reading the same bytes again and again.
  while (reader.budget() > 0) {
    ASSERT_TRUE(reader.seek(BudgetedReader::From::Start, 0));
    std::uint8_t b[10];
    ASSERT_TRUE(reader.read(b));
  }
  ASSERT_TRUE(reader.seek(BudgetedReader::From::Start, 5));
  std::uint8_t one[1];
  auto spent = reader.exact(one);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text(), "归档压缩数据重复读取超过字节预算");
  // Standing exactly at the end is allowed, and a read there reports the end of the file although
  // the budget is spent too. One byte further is refused by the seek itself, below.
  ASSERT_TRUE(reader.seek(BudgetedReader::From::End, 0));
  auto at_end = reader.exact(one);
  ASSERT_FALSE(at_end);
  EXPECT_EQ(at_end.error().os_kind(), "unexpected end of file");
  auto beyond = reader.seek(BudgetedReader::From::Current, 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "归档数据偏移超出文件范围");
}

// Despite its name, check_runtime_archive_links also unpacks: the first archive's file is read
// back from the output folder.
TEST(RuntimeArchive, UnpacksPlainEntriesAndRefusesLinksAndClimbing) {
  vlm::testing::TempDir dir;
  // Every archive gets an output folder of its own, so the archives cannot influence each other.
  // The descriptor is moved into the call and must not be used here afterwards.
  auto unpack = [&](const std::string& name, const std::string& bytes) {
    vlm::testing::write_file(dir / name, bytes);
    auto fd = safe_fs::open_file_read((dir / name).string());
    std::filesystem::create_directories(dir / (name + ".out"));
    return check_runtime_archive_links(std::move(*fd), (dir / (name + ".out")).string());
  };
  // bin.js is packed with method 8, deflate, so reading back "run()" shows that the content was
  // decoded and not just copied.
  ASSERT_TRUE(unpack("ok.zip", build_zip({{"node/", ""}, {"node/bin.js", "run()", 8}})));
  EXPECT_EQ(vlm::testing::read_file(dir / "ok.zip.out/node/bin.js"), "run()");
  EXPECT_EQ(outcome_text(unpack("link.zip", build_zip({{"node/l", "x", 0, (3 << 8) | 20, 0120777u << 16}}))),
            "内置运行时不允许包含符号链接");
  EXPECT_EQ(outcome_text(unpack("up.zip", build_zip({{"../x", "x"}}))), "路径穿越条目: ../x");
}

}  // namespace
}  // namespace vlm::archive
