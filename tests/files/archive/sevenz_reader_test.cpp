// The 7z catalogue: real archives made by 7-Zip with every decoded method, and hand-built headers
// for the structures 7-Zip would never write.
#include <gtest/gtest.h>

#include <random>

#include "archive_builders.hpp"
#include "archive_test_support.hpp"
#include "core/platform/child_process.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/sevenz_format.hpp"
#include "files/archive/sevenz_reader.hpp"

namespace vlm::archive {
namespace {

using namespace vlm::archive::testing;

// Bytes with plenty of x86 call and jump opcodes and RISC-V instruction patterns between text.
std::string branchy_data(std::size_t size, unsigned seed) {
  // mt19937 yields the same sequence for a given seed on every standard library, so a failing case
  // can be repeated from its size and seed alone.
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    const unsigned pick = rng() % 4;
    if (pick == 0) {
      // E8 is the x86 near call, and the four bytes after it form its little-endian displacement.
      // Each is 0 to 7, so now and then the top byte is 0, the kind of displacement the x86 filter
      // rewrites; the others must pass through unchanged.
      out += '\xE8';
      for (int i = 0; i < 4; ++i) out += static_cast<char>(rng() % 8);
    } else if (pick == 1) {
      out += "mod text line " + std::to_string(rng() % 1000) + "\n";
    } else {
      out += static_cast<char>(rng());
    }
  }
  // The last piece can overshoot, so the cut may fall inside a text line or a call. A request for
  // 3 bytes can yield the first three letters of a line.
  out.resize(size);
  return out;
}

// Packs files with the real 7-Zip and the given switches.
std::string make_7z(const vlm::testing::TempDir& dir, const std::vector<std::string>& switches,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  const auto src = dir / "src";
  for (const auto& [name, data] : files) vlm::testing::write_file(src / name, data);
  platform::ChildCommand cmd;
  cmd.program = *platform::find_program_on_path("7zz");
  cmd.env = platform::minimal_environment();
  // Running inside src and packing "." gives member names relative to it, such as Mod/a.bin, which
  // is what the tests look up. The output lies outside src, so the archive cannot pick itself up.
  cmd.working_dir = src.string();
  cmd.args = {"a", "-t7z"};
  cmd.args.insert(cmd.args.end(), switches.begin(), switches.end());
  cmd.args.push_back((dir / "out.7z").string());
  cmd.args.push_back(".");
  auto run = platform::run_and_capture(cmd, 1 << 20, std::chrono::seconds(60), {});
  // EXPECT is used because the fatal ASSERT macros need a function that returns void. After a
  // failed run the test goes on with whatever could be read.
  EXPECT_TRUE(run && run->exit.success());
  return vlm::testing::read_file(dir / "out.7z");
}

// The switches go to 7-Zip unchanged, ahead of the archive name, and the name becomes the suffix
// of the test's name.
struct MethodCase {
  std::string name;
  std::vector<std::string> switches;
};
class SevenzMethods : public ::testing::TestWithParam<MethodCase> {};

// Round trip through a foreign encoder: 7-Zip packs, the reader decodes, and the hashes are
// compared with those of the source bytes. A file without a digest shows up as an empty string in
// the map, so it fails under its own name.
TEST_P(SevenzMethods, EveryFileIsDecodedAndHashed) {
  vlm::testing::TempDir dir;
  // The three files cover a long mixed input, a highly repetitive one, and one of 3 bytes, which
  // is shorter than a 4-byte ARM64 or a 5-byte x86 branch instruction.
  const std::vector<std::pair<std::string, std::string>> files{
      {"Mod/a.bin", branchy_data(200'000, 1)}, {"Mod/b.txt", std::string(5000, 'b')}, {"Mod/c.bin", branchy_data(3, 2)}};
  const std::string archive = make_7z(dir, GetParam().switches, files);
  auto catalog = read_catalog(dir, "x.7z", archive, ArchiveKind::SevenZ, kTestDiskBudget, RequestedMembers{});
  ASSERT_TRUE(catalog) << catalog.error().debug();
  std::map<std::string, std::string> got;
  for (const auto& d : catalog->digests) got[d.path] = d.sha256;
  for (const auto& [name, data] : files) EXPECT_EQ(got[name], sha256_hex(data)) << name;
}

// The bcj2 case wires its coders by hand: the filter's first three output streams are bound to
// coders 1, 2 and 3, each an LZMA, and its fourth stream is stored as it is. This gives a
// branching coder graph, where the single-filter cases are plain chains. The last case also
// compresses the header, so the reader must decode that before it sees a file name.
INSTANTIATE_TEST_SUITE_P(
    Methods, SevenzMethods,
    ::testing::Values(MethodCase{"copy", {"-m0=Copy"}}, MethodCase{"lzma", {"-m0=LZMA"}}, MethodCase{"lzma2", {"-m0=LZMA2"}},
                      MethodCase{"bzip2", {"-m0=BZip2"}}, MethodCase{"x86_bcj", {"-mf=BCJ", "-m0=LZMA2"}},
                      MethodCase{"bcj2", {"-m0=BCJ2", "-m1=LZMA", "-m2=LZMA", "-m3=LZMA", "-mb0:1", "-mb0s1:2", "-mb0s2:3"}},
                      MethodCase{"delta", {"-mf=Delta:4", "-m0=LZMA2"}}, MethodCase{"arm64", {"-mf=ARM64", "-m0=LZMA2"}},
                      MethodCase{"riscv", {"-mf=RISCV", "-m0=LZMA2"}}, MethodCase{"arm_thumb", {"-mf=ARMT", "-m0=LZMA"}},
                      MethodCase{"sparc", {"-mf=SPARC", "-m0=Copy"}}, MethodCase{"powerpc", {"-mf=PPC", "-m0=LZMA2"}},
                      MethodCase{"ia64", {"-mf=IA64", "-m0=LZMA2"}}, MethodCase{"arm", {"-mf=ARM", "-m0=LZMA2"}},
                      MethodCase{"solid_lzma2_compressed_header", {"-m0=LZMA2", "-ms=on", "-mhc=on"}}),
    [](const auto& info) { return info.param.name; });

// The header of this archive can be read, so the refusal carries the decoder prefix and not the
// header prefix expected for an encrypted header. The number in the text is the 7z method ID of
// PPMd.
TEST(SevenzReader, RefusedMethodsNameTheDecoderLimit) {
  vlm::testing::TempDir dir;
  const std::string ppmd = make_7z(dir, {"-m0=PPMd"}, {{"a.txt", std::string(1000, 'p')}});
  auto catalog = read_catalog(dir, "p.7z", ppmd, ArchiveKind::SevenZ);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().text(), "7z 解码或字典限制: unsupported method 030401");
}

// With -mhe=on the file list itself is encrypted, so parsing stops at the AES method before any
// entry is known. The comparison covers the start of the text, and the whole text is printed on a
// mismatch.
TEST(SevenzReader, EncryptedHeaderFailsTheHeaderParse) {
  vlm::testing::TempDir dir;
  const std::string locked = make_7z(dir, {"-psecret", "-mhe=on"}, {{"a.txt", "x"}});
  auto catalog = read_catalog(dir, "e.7z", locked, ArchiveKind::SevenZ);
  ASSERT_FALSE(catalog);
  EXPECT_TRUE(catalog.error().text().starts_with("7z 头或字典超出解析能力: unsupported method 06F10701"))
      << catalog.error().text();
}

// Baseline for the crafted cases, most of which change one field of it. Copy keeps the length, so
// each coder declares data.size(): copy_chain(8, "chained") holds eight coders, eight sizes of 7
// and one file of 7 bytes.
SevenzSpec copy_chain(std::size_t coders, const std::string& data) {
  SevenzSpec spec;
  spec.packed = data;
  for (std::size_t i = 0; i < coders; ++i) {
    // Method ID 0 is Copy. It is built by count because a string made from the literal "\0" would
    // be empty.
    spec.coders.push_back({std::string(1, '\0'), ""});
    spec.unpack_sizes.push_back(data.size());
  }
  spec.files = {{"a.txt", data.size()}};
  return spec;
}

// Calls the 7z reader directly, so a stop token can reach both the catalogue and the byte reader.
// The temporary folder goes away on return; callers look at the catalogue or the error, not at the
// file.
Result<ArchiveCatalog> crafted(const std::string& bytes, std::stop_token stop = {}) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "c.7z", bytes);
  auto fd = safe_fs::open_file_read((dir / "c.7z").string());
  auto catalog = new_archive_catalog(std::nullopt, kTestDiskBudget, stop);
  BudgetedReader reader(fd->get(), bytes.size(), stop);
  // On failure the partly filled catalogue is dropped and the caller gets the error alone.
  if (auto s = read_7z_catalog(reader, bytes.size(), *catalog); !s) return std::unexpected(s.error());
  return catalog;
}

// Eight coders are the longest chain accepted here; the deep_coder_chain case shows nine being
// refused. Both sizes are 7 because Copy stores the seven bytes of "chained" unchanged.
TEST(SevenzReader, EightCopyCodersDecode) {
  auto catalog = crafted(build_7z(copy_chain(8, "chained")));
  ASSERT_TRUE(catalog) << catalog.error().debug();
  EXPECT_EQ(catalog->entries[0], (ArchiveEntry{"a.txt", 7, 7, false}));
}

// The expected text is compared in full, so a case that is refused for another reason than the one
// it was built for fails.
struct CraftCase {
  std::string name;
  std::string bytes;
  std::string expected;
};
class SevenzRefusals : public ::testing::TestWithParam<CraftCase> {};

TEST_P(SevenzRefusals, RefusesWithItsText) {
  auto catalog = crafted(GetParam().bytes);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().text(), GetParam().expected);
}

std::vector<CraftCase> sevenz_cases() {
  std::vector<CraftCase> cases;
  cases.push_back({"deep_coder_chain", build_7z(copy_chain(9, "x")), "不支持具有额外解压工作量的 7z 编码结构"});
  {
    SevenzSpec spec = copy_chain(2, "abc");
    spec.unpack_sizes[1] = 1'000'000;  // an inner coder claims more than the folder yields
    cases.push_back({"inner_coder_larger_than_folder", build_7z(spec), "不支持具有额外解压工作量的 7z 编码结构"});
  }
  {
    SevenzSpec spec = copy_chain(5, "abc");
    // Method 21 is LZMA2. Five coders stay below the nine that are refused for depth, so this case
    // reaches the memory limit.
    for (auto& c : spec.coders) c = {std::string(1, '\x21'), std::string(1, '\x10')};
    cases.push_back({"five_memory_heavy_coders", build_7z(spec), "7z 解码器组合超过内存预算"});
  }
  {
    SevenzSpec spec = copy_chain(1, "abc");
    spec.packed_size_override = 1000;  // runs past the header that follows it and the file's end
    cases.push_back({"packed_stream_past_the_end", build_7z(spec), "7z 压缩流位于归档范围之外"});
  }
  {
    SevenzSpec spec = copy_chain(1, "abc");
    // The folder still decodes to 3 bytes, but no file is left to claim them.
    spec.files = {};
    cases.push_back({"folder_bytes_without_files", build_7z(spec), "7z 解压流大小与文件大小不符"});
  }
  {
    SevenzSpec spec;
    spec.files = {{"gone.txt", 0, false, false, true}};
    cases.push_back({"anti_item", build_7z(spec), "7z 链接、设备或删除条目被拒绝: gone.txt"});
  }
  {
    SevenzSpec spec = copy_chain(1, "target");
    // 7-Zip keeps a Unix mode in the upper 16 bits of the attributes and marks it with 0x8000.
    // Mode 0120777 has the symbolic link type.
    spec.files[0].attributes = 0x8000 | (0120777u << 16);
    cases.push_back({"unix_symlink", build_7z(spec), "链接、设备或特殊条目被拒绝: a.txt"});
  }
  {
    SevenzSpec spec = copy_chain(1, "target");
    // 0x400 is the Windows reparse point attribute. No Unix mode is present, so this takes another
    // path, and another text, than the symbolic link above.
    spec.files[0].attributes = 0x400;
    cases.push_back({"reparse_point", build_7z(spec), "7z 链接、设备或删除条目被拒绝: a.txt"});
  }
  {
    SevenzSpec spec = copy_chain(1, "abc");
    spec.files[0].name = "../escape.txt";
    cases.push_back({"traversal", build_7z(spec), "路径穿越条目: ../escape.txt"});
  }
  {
    // A next header that claims 5 MiB.
    std::string big = sevenz_wrap("", std::string(1, '\x01'));
    // The start header is 8 bytes of offset, 8 of size and 4 of CRC: 20 bytes in all, found at
    // position 12 behind the signature, the version and its own CRC.
    const std::string start = le64(0) + le64(5 * 1024 * 1024) + le32(0);
    big.replace(12, 20, start);
    // The CRC at position 8 covers those 20 bytes and must match the changed ones, so that the
    // claimed size and not a checksum is what gets tested.
    big.replace(8, 4, le32(crc32_of(start)));
    // The claimed 5 MiB really are in the file. Without them the header would lie outside the
    // archive, which is the refusal of the truncated_header case.
    big += std::string(5 * 1024 * 1024, '\0');
    cases.push_back({"header_bomb", big, "7z 头或字典超出解析能力: next header exceeds 4 MiB"});
  }
  {
    // An encoded header whose folder claims to decode to 5 MiB.
    std::string h = "\x17";
    // Pack information: position 0, one packed stream, 3 bytes long, matching the "abc" put in
    // front of the header.
    h += '\x06' + sevenz_number(0) + sevenz_number(1) + '\x09' + sevenz_number(3) + '\x00';
    // One folder with one Copy coder that declares 5 MiB of output from those 3 packed bytes. The
    // "\x01\x00" pair needs its explicit length, or the zero method ID would end the string.
    h += std::string("\x07\x0B") + sevenz_number(1) + '\x00' + sevenz_number(1) + std::string("\x01\x00", 2) + '\x0C' +
         sevenz_number(5 * 1024 * 1024) + '\x00';
    h += '\x00';
    cases.push_back({"encoded_header_bomb", sevenz_wrap("abc", h), "7z 头或字典超出解析能力: decoded header exceeds 4 MiB"});
  }
  {
    std::string truncated = build_7z(copy_chain(1, "abcdef"));
    // The next header sits at the end of the file, so losing 3 bytes leaves the start header
    // declaring more than is there.
    truncated.resize(truncated.size() - 3);
    cases.push_back({"truncated_header", truncated, "7z 头或字典超出解析能力: next header lies outside the archive"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Hostile, SevenzRefusals, ::testing::ValuesIn(sevenz_cases()),
                         [](const auto& info) { return info.param.name; });

// The archive is a plain one-coder copy whose header parses, so the refusal comes from the elapsed
// time alone. The skew of 3601 seconds is one second over an hour.
TEST(SevenzReader, HeaderParseBeyondTheDeadlineIsRefusedEvenWhenItSucceeded) {
  set_sevenz_clock_skew_for_tests(std::chrono::seconds(3601));
  auto catalog = crafted(build_7z(copy_chain(1, "abc")));
  // The skew is global state. It is reset before the first ASSERT because a failing ASSERT leaves
  // the function and would carry the skew into later tests.
  set_sevenz_clock_skew_for_tests(std::chrono::seconds(0));
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().text(), "7z 归档头解析超时");
}

// The stop is requested before the reader exists, so no timing is involved. The error kind is
// checked and not the text, as callers tell a cancellation from a refusal by it.
TEST(SevenzReader, CancellationEndsTheParseAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  auto catalog = crafted(build_7z(copy_chain(1, "abc")), stop.get_token());
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().kind(), ErrorKind::Cancelled);
}

TEST(SevenzReader, EmptyFilesAndFoldersComeAfterTheFolders) {
  SevenzSpec spec = copy_chain(1, "abc");
  // Mod/ comes first in the header but has no data. The file with a packed stream is catalogued
  // first, then the entries without one in their header order: a.txt, Mod/, empty.txt.
  spec.files = {{"Mod/", 0, false, true}, {"Mod/a.txt", 3}, {"Mod/empty.txt", 0, false, false}};
  auto catalog = crafted(build_7z(spec));
  ASSERT_TRUE(catalog) << catalog.error().debug();
  ASSERT_EQ(catalog->entries.size(), 3u);
  EXPECT_EQ(catalog->entries[0].path, "Mod/a.txt");
  EXPECT_EQ(catalog->entries[1], (ArchiveEntry{"Mod/", 0, 0, true}));
  EXPECT_EQ(catalog->entries[2], (ArchiveEntry{"Mod/empty.txt", 0, 0, false}));
}

}  // namespace
}  // namespace vlm::archive
