// Hostile archives in every format that can carry each case, extracted into staging: each is
// refused with its own text and nothing appears outside the staging folder.
#include <gtest/gtest.h>

#include "archive_builders.hpp"
#include "archive_test_support.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/listing.hpp"
#include "files/archive/seven_zip.hpp"

namespace vlm::archive {
namespace {

using namespace vlm::archive::testing;

struct HostileCase {
  std::string name;
  std::string file;  // its extension picks the reader
  std::string bytes;
  std::string expected;
  std::string fake_output;  // what the stand-in 7-Zip writes (RAR cases reach it)
};

class HostileCorpus : public ::testing::TestWithParam<HostileCase> {
 protected:
  // Both overrides are shared by the process. Clearing them here also covers a test that leaves
  // early at its ASSERT_FALSE.
  void TearDown() override {
    set_seven_zip_program_for_tests(std::nullopt);
    set_free_bytes_override_for_tests(std::nullopt);
  }
};

// The archive and the tool sit beside "work", and staging is the one folder expected inside it, so
// anything else found there has escaped. Files may remain inside staging after a refusal; the test
// accepts that.
TEST_P(HostileCorpus, IsRefusedAndNothingLandsOutsideStaging) {
  const auto& c = GetParam();
  vlm::testing::TempDir dir;
  std::filesystem::create_directories(dir / "tool");
  vlm::testing::write_file(dir / "tool/payload", c.fake_output);
  set_seven_zip_program_for_tests(write_fake_7zip(dir / "tool", dir / "tool/payload").string());
  std::filesystem::create_directories(dir / "work");
  vlm::testing::write_file(dir / c.file, c.bytes);
  // The case name selects this setup, so renaming such a case changes what it tests. It reports 65
  // MiB free; after a 64 MiB reserve 1 MiB is left, too little for the 2 MiB file.
  if (c.name.find("over_disk") != std::string::npos) set_free_bytes_override_for_tests(67'108'864 + 1'048'576);
  auto r = extract_archive_to_staging((dir / c.file).string(), (dir / "work/stage").string(), sha256_hex(c.bytes), {});
  ASSERT_FALSE(r) << c.name;
  EXPECT_EQ(r.error().text(), c.expected);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "work")) {
    const auto relative = entry.path().lexically_relative(dir / "work").generic_string();
    // The slash in the prefix matters: a sibling such as "stage-old" would pass a plain "stage"
    // prefix.
    EXPECT_TRUE(relative == "stage" || relative.starts_with("stage/")) << relative;
    EXPECT_FALSE(entry.is_symlink()) << relative;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "evil.txt"));
  // The absolute-path cases name this very file, so a copy left in /tmp by anything else would
  // fail the test too.
  EXPECT_FALSE(std::filesystem::exists("/tmp/vlm-abs-evil.txt"));
}

std::string deflate_bomb() {
  ZipItem item{"bomb.bin", std::string(8 * 1024 * 1024, '\0'), 8};
  item.unpacked_override = 100;  // claims 100 bytes, inflates to 8 MiB
  return build_zip({item});
}

// Builds a one-coder archive whose packed bytes are also its unpacked data. The file sizes should
// add up to the length of the data, as with two files of size 1 over "12"; a caller breaks that on
// purpose to test the mismatch.
SevenzSpec sevenz_files(std::vector<SevenzFile> files, const std::string& data) {
  SevenzSpec spec;
  spec.packed = data;
  spec.coders = {{std::string(1, '\0'), ""}};
  spec.unpack_sizes = {data.size()};
  spec.files = std::move(files);
  return spec;
}

// Cases can share file names such as "a.zip" because every run has its own temporary folder. Each
// archive should be sound apart from its one defect, or an earlier check would refuse it with a
// different text.
std::vector<HostileCase> corpus() {
  std::vector<HostileCase> c;
  const std::string rar_corrupt = "RAR 归档损坏或含有不受支持的结构";
  // Path traversal, absolute, drive and device names.
  c.push_back({"zip_traversal", "a.zip", build_zip({{"../evil.txt", "x"}}), "路径穿越条目: ../evil.txt"});
  c.push_back(
      {"tar_traversal", "a.tar", tar_file("Mod/../../evil.txt", "x") + tar_end(), "路径穿越条目: Mod/../../evil.txt"});
  c.push_back(
      {"sevenz_traversal", "a.7z", build_7z(sevenz_files({{"..\\evil.txt", 1}}, "x")), "路径穿越条目: ..\\evil.txt"});
  c.push_back({"rar_traversal", "a.rar", build_rar4({{"..\\evil.txt", "x"}}), "路径穿越条目: ..\\evil.txt"});
  c.push_back({"zip_absolute", "a.zip", build_zip({{"/tmp/vlm-abs-evil.txt", "x"}}), "绝对路径条目: /tmp/vlm-abs-evil.txt"});
  c.push_back(
      {"tar_absolute", "a.tar", tar_file("/tmp/vlm-abs-evil.txt", "x") + tar_end(), "绝对路径条目: /tmp/vlm-abs-evil.txt"});
  c.push_back({"rar_absolute", "a.rar", build_rar5({{"/tmp/vlm-abs-evil.txt", "x", false, 1, 0100644}}),
               "绝对路径条目: /tmp/vlm-abs-evil.txt"});
  c.push_back({"zip_drive", "a.zip", build_zip({{"C:/Windows/evil.dll", "x"}}), "盘符路径条目: C:/Windows/evil.dll"});
  c.push_back({"sevenz_drive", "a.7z", build_7z(sevenz_files({{"C:\\evil.dll", 1}}, "x")), "盘符路径条目: C:\\evil.dll"});
  c.push_back({"rar_drive", "a.rar", build_rar4({{"C:\\evil.dll", "x"}}), "盘符路径条目: C:\\evil.dll"});
  c.push_back({"zip_device", "a.zip", build_zip({{"Mod/NUL.txt", "x"}}), "设备名称条目: Mod/NUL.txt"});
  c.push_back({"tar_device", "a.tar", tar_file("Mod/com1", "x") + tar_end(), "设备名称条目: Mod/com1"});
  c.push_back({"rar_device", "a.rar", build_rar5({{"CON", "x", false, 1, 0100644}}), "设备名称条目: CON"});
  // Duplicate and case-colliding names.
  c.push_back({"zip_duplicate", "a.zip", build_zip({{"a.txt", "1"}, {"a.txt", "2"}}), "无效或不受支持的 ZIP 中央目录"});
  // Names that differ in case get past the directory check that stops an exact ZIP duplicate, and
  // fail later as a path collision.
  c.push_back(
      {"zip_case_collision", "a.zip", build_zip({{"Mod/A.txt", "1"}, {"mod/a.TXT", "2"}}), "条目路径冲突: mod/a.TXT"});
  c.push_back(
      {"tar_duplicate", "a.tar", tar_file("a.txt", "1") + tar_file("a.txt", "2") + tar_end(), "条目路径冲突: a.txt"});
  c.push_back({"sevenz_case_collision", "a.7z", build_7z(sevenz_files({{"Data/x", 1}, {"data/X", 1}}, "12")),
               "条目路径冲突: data/X"});
  // The payload "12" holds one byte for each of the two files. The error shows the path with a
  // slash although the archive stores a backslash.
  c.push_back({"rar_case_collision", "a.rar", build_rar4({{"Mod\\A.txt", "1"}, {"mod\\a.txt", "2"}}),
               "条目路径冲突: mod/a.txt", "12"});
  // Symbolic and hard links.
  c.push_back({"zip_symlink", "a.zip", build_zip({{"Mod/l", "/etc", 0, (3 << 8) | 20, 0120777u << 16}}),
               "链接、设备或特殊条目被拒绝: Mod/l"});
  // The type character alone marks these entries as links; their size is zero and no data follows.
  c.push_back({"tar_symlink", "a.tar", tar_header({"Mod/l", 0, '2'}) + tar_end(), "tar 链接、设备或特殊条目被拒绝"});
  c.push_back({"tar_hardlink", "a.tar", tar_header({"Mod/h", 0, '1'}) + tar_end(), "tar 链接、设备或特殊条目被拒绝"});
  {
    auto spec = sevenz_files({{"Mod/l", 4}}, "/etc");
    // The Unix mode goes in the upper 16 bits of the attributes, where 0120777 means a symbolic
    // link.
    spec.files[0].attributes = 0x8000 | (0120777u << 16);
    c.push_back({"sevenz_symlink", "a.7z", build_7z(spec), "链接、设备或特殊条目被拒绝: Mod/l"});
  }
  // 0xA1FF is 0120777 in octal, the same link mode as above, here stored unshifted with host 3 for
  // Unix.
  c.push_back({"rar_symlink", "a.rar", build_rar4({{"Mod/l", "x", false, 3, 0xA1FF}}), "链接、设备或特殊条目被拒绝: Mod/l"});
  // The mode 0100644 is that of a regular file, so just the extra record gives the link away. It
  // is a length of 3 followed by three one-byte numbers.
  c.push_back({"rar_hardlink", "a.rar",
               build_rar5({{"h", "x", false, 1, 0100644, std::nullopt, false,
                            rar_vint(3) + rar_vint(5) + rar_vint(4) + rar_vint(0)}}),
               "RAR 含有文件重定向或链接条目"});
  // Bombs.
  c.push_back({"zip_bomb_high_ratio", "a.zip", deflate_bomb(), "bomb.bin 实际读取超过声明大小或可用磁盘预算"});
  c.push_back({"zip_bomb_over_disk", "a.zip", build_zip({{"big.bin", std::string(2 * 1024 * 1024, '\0'), 8}}),
               "声明解压大小超过可用磁盘预算"});
  {
    // The second and third entries point at the first one's local header, so three directory
    // entries claim the same compressed bytes.
    std::vector<ZipItem> items{
        {"a.bin", std::string(1000, 'a'), 8}, {"b.bin", std::string(1000, 'a'), 8}, {"c.bin", std::string(1000, 'a'), 8}};
    items[1].share_local_with = 0;
    items[2].share_local_with = 0;
    c.push_back({"zip_bomb_overlapping", "a.zip", build_zip(items), "ZIP 条目压缩数据重叠"});
  }
  {
    std::string big = sevenz_wrap("", std::string(1, '\x01'));
    // Replaces the 20 bytes of offset, size and checksum that describe the next header, now
    // claiming 5 MiB against a 4 MiB limit.
    const std::string start = le64(0) + le64(5 * 1024 * 1024) + le32(0);
    big.replace(12, 20, start);
    // The checksum at byte 8 covers those 20 bytes and must be renewed, or the archive would be
    // refused as damaged before its size is judged.
    big.replace(8, 4, le32(crc32_of(start)));
    // The claimed bytes really are present, so the header does not lie outside the archive and the
    // size limit is what refuses it.
    big += std::string(5 * 1024 * 1024, '\0');
    c.push_back({"sevenz_header_bomb", "a.7z", big, "7z 头或字典超出解析能力: next header exceeds 4 MiB"});
  }
  {
    auto spec = sevenz_files({{"a", 1}}, "x");
    // Nine coders need nine unpacked sizes, since the builder takes one per coder.
    spec.coders.assign(9, {std::string(1, '\0'), ""});
    spec.unpack_sizes.assign(9, 1);
    c.push_back({"sevenz_deep_coder_chain", "a.7z", build_7z(spec), "不支持具有额外解压工作量的 7z 编码结构"});
  }
  // Truncated headers.
  {
    std::string zip = build_zip({{"a.txt", "x"}});
    c.push_back({"zip_truncated", "a.zip", zip.substr(0, zip.size() - 5), "无效或不受支持的 ZIP 中央目录"});
    const std::string tar = tar_file("a.txt", "x");
    // A tar header is 512 bytes, so 300 cut it in the middle.
    c.push_back({"tar_truncated_header", "a.tar", tar.substr(0, 300), "unexpected end of file"});
    std::string sz = build_7z(sevenz_files({{"a", 1}}, "x"));
    // The start header still gives the full length, so the next header now runs four bytes past
    // the end of the file.
    c.push_back({"sevenz_truncated", "a.7z", sz.substr(0, sz.size() - 4),
                 "7z 头或字典超出解析能力: next header lies outside the archive"});
    std::string rar = build_rar5({{"a", "x", false, 1, 0100644}});
    c.push_back({"rar_truncated", "a.rar", rar.substr(0, rar.size() - 3), rar_corrupt});
  }
  // Sizes that do not add up.
  {
    // The headers declare 10 bytes while the stored data has four. The tar below does the same,
    // and its file ends right after those four bytes.
    ZipItem item{"a.txt", "four"};
    item.unpacked_override = 10;
    c.push_back({"zip_sizes", "a.zip", build_zip({item}), "a.txt 实际大小与声明不符"});
    std::string tar = tar_header({"a.txt", 10}) + "four";
    c.push_back({"tar_sizes", "a.tar", tar, "a.txt 实际大小与声明不符"});
    // The folder unpacks to three bytes, but no file is listed to take them.
    auto spec = sevenz_files({}, "abc");
    c.push_back({"sevenz_sizes", "a.7z", build_7z(spec), "7z 解压流大小与文件大小不符"});
    RarItem stored{"a.txt", "x"};
    stored.unpacked_override = 9;  // stored data must unpack to its packed size
    c.push_back({"rar_sizes_stored", "a.rar", build_rar4({stored}), rar_corrupt});
  }
  return c;
}

// The case names become test names, so they must be unique and limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Corpus, HostileCorpus, ::testing::ValuesIn(corpus()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::archive
