// Real compressed RAR archives through the listing and the extraction into staging, on a machine
// whose 7-Zip has no RAR codec (Debian's 7zz): RAR 5 decoded by a bsdtar child, RAR 4 by a unar
// child, each under an address-space limit; and the same archives with a 7-Zip that claims RAR,
// which must be the one used. The refusals (encrypted, truncated, damaged, a member the catalogue
// lacks or data where it has none), bsdtar's listing read and held against the catalogue, decoders
// that crash, run out of memory, hang or say too much, and cancellation.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stop_token>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "archive_builders.hpp"
#include "archive_test_support.hpp"
#include "core/platform/child_process.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/file_wait.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/budgeted_reader.hpp"
#include "files/archive/codecs.hpp"
#include "files/archive/intake.hpp"
#include "files/archive/listing.hpp"
#include "files/archive/rar_decoder.hpp"
#include "files/archive/rar_reader.hpp"
#include "files/archive/seven_zip.hpp"

namespace vlm::archive {
namespace {

using namespace vlm::archive::testing;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

std::string fixture(const std::string& name) {
  return vlm::testing::read_file(std::string(VLM_FIXTURES_DIR) + "/rar/" + name);
}

struct KnownFile {
  std::string path;
  std::string sha256;
};

struct RarFixture {
  std::string name;
  std::string file;
  std::vector<KnownFile> files;  // every regular file, in archive order
};

const std::string kTestBin = "588870a2dade35c2650fbb7898c9a9c7f21fce7c281198604e8d0c9737f2c375";
const std::string kTest1 = "7d89f86f9f69d744ffff3fc043e15bf89fc3ffc134ffcbb31d164a99bb8b67b0";
const std::string kTest2 = "f81e6fceeeab366306b23466bf6bb3aac2875e0906dc20a8652be0696ceb15a2";
const std::string kTest3 = "5e621f2b6ce8fed758c3df8221f994eda55d1e432c7cc4349c34a30ec2e1c43d";
const std::string kTest4 = "2627f40180217252956edb9a426e8d3e344adaf89019d3bccbe04f6c3416dcdd";
const std::string kTest5 = "b0622b648b174abd9c5f3965155bbcc82c642f997ab8949add0a8632bf94e636";
const std::string kTest6 = "0b79ce23670b7c2e5a0d4b62f0de7b0c745522be9ed6a9ec70da6991c2f010f2";
const std::string kCebula = "1e98540238b2b13d1a22f4f4fa8e2eb6c66e24d46115ffdfafd3f3f981b212e7";
const std::string kWindowsTxt = "2d45c5f87d1b6cef59a1d67a0ddeea9c75a7df81e5b64d30ecff39199b411bd9";

// test.bin and test1.bin to test6.bin, in two of libarchive's RAR 5 archives.
const std::vector<KnownFile> kSevenTestFiles{{"test.bin", kTestBin}, {"test1.bin", kTest1}, {"test2.bin", kTest2},
                                             {"test3.bin", kTest3},  {"test4.bin", kTest4}, {"test5.bin", kTest5},
                                             {"test6.bin", kTest6}};

// The known contents: decoded by both bsdtar and unar (one of them where the other fails) and
// checked against the CRC-32 in each header (tests/fixtures/rar/README.md).
const std::vector<RarFixture> kFixtures{
    {"Rar4Compressed",
     "test_read_format_rar_binary_data.rar",
     {{"random_data.bin", "345e8b8e0c8a0f050ecd1d65557b291e7247b472f2b0995503df64f5915c68a4"},
      {"LibarchiveAddingTest.odt", "98ac49056753603b742f6b44687cad88d45221386530ffa645df410e06f727c2"}}},
    {"Rar4WithFilter",
     "test_read_format_rar_filter.rar",
     {{"bsdcat.exe", "a961532b3a196e0b2c0126ad6f35d511c9fdfeadacbe78a1b15dc221251ad9a2"}}},
    {"Rar4ManyLzBlocks",
     "test_read_format_rar_multi_lzss_blocks.rar",
     {{"multi_lzss_blocks_test.txt", "49a84a381599f749f93beaf486f3d661883d45659d9f46bfde9d34f72644f208"}}},
    {"Rar4StoredWindowsFolders",
     "test_read_format_rar_windows.rar",
     {{"testdir/test.txt", kWindowsTxt},
      {"test.txt", kWindowsTxt},
      {"testshortcut.lnk", "08b633f146f22534956b11bbc92e85f3f975e2820ecb892f958db5ae7bd7cf1f"}}},
    {"Rar4Solid",
     "rar4_solid_generated.rar",
     {{"solid/first.txt", "c997a9960b6dfab439bcd60ee4664db005551deea2c53a4c0dd6a9b83d045ca4"},
      {"solid/second.txt", "c657cb4ca4947ef69e417bf3660313c7306628741a447553d666b79fa61a9bac"}}},
    {"Rar5Compressed", "test_read_format_rar5_compressed.rar", {{"test.bin", kTestBin}}},
    {"Rar5Stored",
     "test_read_format_rar5_stored.rar",
     {{"helloworld.txt", "fef9ad8cf601b43f76c6320075f62267c6e5c0a526d750a70b80c919a4a0aad8"}}},
    {"Rar5MultipleFiles",
     "test_read_format_rar5_multiple_files.rar",
     {{"test1.bin", kTest1}, {"test2.bin", kTest2}, {"test3.bin", kTest3}, {"test4.bin", kTest4}}},
    {"Rar5MultipleFilesSolid",
     "test_read_format_rar5_multiple_files_solid.rar",
     {{"test1.bin", kTest1}, {"test2.bin", kTest2}, {"test3.bin", kTest3}, {"test4.bin", kTest4}}},
    {"Rar5Solid", "test_read_format_rar5_solid.rar", kSevenTestFiles},
    {"Rar5WindowsWithFolder", "test_read_format_rar5_win32.rar", kSevenTestFiles},
    {"Rar5ArmFilter",
     "test_read_format_rar5_arm.rar",
     {{"elf-Linux-ARMv7-ls", "e68c62b49184ed764f324fb4722481d60e1bf321b722238d95247f391960605c"}}},
    {"Rar5Blake2Hash", "test_read_format_rar5_blake2.rar", {{"cebula.txt", kCebula}}},
    {"Rar5StoredManyFiles",
     "test_read_format_rar5_stored_manyfiles.rar",
     {{"make_uue.tcl", "41f7ec23f892c8d4f18f72b01c8748572514475a902d818b92af048c3cb87422"},
      {"cebula.txt", kCebula},
      {"test.bin", kTestBin}}},
};

bool is_rar5(const std::string& bytes) {
  return bytes.size() >= 8 && bytes.compare(0, 8, std::string("Rar!\x1A\x07\x01\x00", 8)) == 0;
}

// Nothing of a read may stay in the private temporary folder.
std::vector<std::string> leftovers(const std::filesystem::path& tmp) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) names.push_back(e.path().filename().string());
  return names;
}

// The processes whose parent is this one.
std::vector<int> child_processes() {
  std::vector<int> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Each test reads and extracts with its own temporary folder, so that what a read leaves behind
// can be seen, and with the 7-Zip on PATH (Debian's) unless it installs a stand-in.
class RarDecoding : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_);
    env_.set("TMPDIR", tmp_.string());
    set_resource_folder("/nonexistent-resources");
  }
  void TearDown() override {
    set_seven_zip_program_for_tests(std::nullopt);
    set_seven_zip_time_limit_for_tests(std::nullopt);
    set_unar_program_for_tests(std::nullopt);
    set_bsdtar_program_for_tests(std::nullopt);
  }
  // A failed read leaves no staging folder, nothing in the temporary folder, the archive lock
  // free and no child behind.
  void expect_nothing_left() {
    EXPECT_FALSE(std::filesystem::exists(dir_ / "stage"));
    EXPECT_EQ(leftovers(tmp_), std::vector<std::string>{});
    EXPECT_TRUE(archive_lock_is_free());
    EXPECT_EQ(child_processes(), std::vector<int>{});
  }
  // Debian's 7zz, which must really lack RAR for these tests to mean anything.
  void expect_debian_7zip() {
    auto command = locate_7zip();
    ASSERT_TRUE(command) << command.error().debug();
    auto formats = seven_zip_rar_formats(*command, {});
    ASSERT_TRUE(formats);
    ASSERT_EQ(*formats, SevenZipRarFormats{}) << command->program << " reads RAR; these tests need Debian's 7zz";
  }
  // A stand-in 7-Zip that lists the RAR formats and answers an extraction with a real decoder's
  // standard output, as 7-Zip's "-so" gives it.
  void install_rar_capable_7zip(bool rar5) {
    vlm::testing::write_file(dir_ / "formats", seven_zip_formats_listing(true));
    const auto unar = platform::find_program_on_path("unar");
    const auto bsdtar = platform::find_program_on_path("bsdtar");
    ASSERT_TRUE(unar && bsdtar) << "unar and bsdtar (libarchive-tools) are needed";
    std::string text = "#!/bin/sh\nif [ \"$1\" = i ]; then cat '" + (dir_ / "formats").string() + "'; exit 0; fi\n";
    text += "printf '%s\\n' \"$PWD\" \"$@\" > '" + (dir_ / "args").string() + "'\n";
    // bsdtar exits 1 on a RAR 5 folder after it gave every file's data; the bytes are what counts.
    text += rar5 ? "'" + *bsdtar + "' -xOf input; exit 0\n" : "exec '" + *unar + "' -o - -q input\n";
    vlm::testing::write_file(dir_ / "rar-7zz", text);
    ::chmod((dir_ / "rar-7zz").c_str(), 0755);
    set_seven_zip_program_for_tests((dir_ / "rar-7zz").string());
  }
  std::vector<std::string> seven_zip_args() {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  vlm::testing::TempDir dir_;
  std::filesystem::path tmp_ = dir_ / "tmp";
  vlm::testing::ScopedEnv env_;
};

enum class Road { Debian7zip, RarCapable7zip };

class RarRoads : public RarDecoding, public ::testing::WithParamInterface<std::tuple<RarFixture, Road>> {};

TEST_P(RarRoads, ListsAndInstallsEveryFileWithItsKnownContents) {
  const auto& [fx, road] = GetParam();
  const std::string bytes = fixture(fx.file);
  if (road == Road::Debian7zip) {
    expect_debian_7zip();
  } else {
    install_rar_capable_7zip(is_rar5(bytes));
  }
  const auto path = dir_ / "mod.rar";
  vlm::testing::write_file(path, bytes);
  const std::string sha = sha256_hex(bytes);

  auto listing = list_archive_for_install(path.string(), sha, {});
  ASSERT_TRUE(listing) << listing.error().debug();
  EXPECT_EQ(listing->format, ArchiveKind::Rar);
  std::vector<std::string> listed;
  for (const auto& e : listing->entries) {
    if (!e.is_dir) listed.push_back(normalize_entry_path(e.path));
  }
  std::vector<std::string> known;
  std::map<std::string, std::string> want;
  for (const auto& f : fx.files) {
    known.push_back(f.path);
    want[(dir_ / "stage" / f.path).string()] = f.sha256;
  }
  EXPECT_EQ(listed, known);

  auto staged = extract_archive_to_staging(path.string(), (dir_ / "stage").string(), sha, {});
  ASSERT_TRUE(staged) << staged.error().debug();
  EXPECT_EQ(staged->files, want);
  // What is on disk, read back, not only what the extraction reported.
  for (const auto& f : fx.files) EXPECT_EQ(sha256_hex(vlm::testing::read_file(dir_ / "stage" / f.path)), f.sha256) << f.path;
  EXPECT_EQ(leftovers(tmp_), std::vector<std::string>{});

  const auto args = seven_zip_args();
  if (road == Road::RarCapable7zip) {
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"x", is_rar5(bytes) ? "-trar5" : "-trar", "-so", "-bso0", "-bsp0", "-mmt1",
                                        "-smemx256m", "--", "input"}));
  } else {
    EXPECT_TRUE(args.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RarRoads,
                         ::testing::Combine(::testing::ValuesIn(kFixtures),
                                            ::testing::Values(Road::Debian7zip, Road::RarCapable7zip)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == Road::Debian7zip ? "_Debian7zz" : "_RarCapable7zz");
                         });

// Walks the blocks of a RAR 4 archive and sets the data CRC-32 of its `index`-th file header,
// with the header's own CRC made right again, so that only the data check can find it.
std::string with_rar4_data_crc(std::string bytes, int index, std::uint32_t crc) {
  std::size_t p = 7;
  int seen = 0;
  while (p + 7 <= bytes.size()) {
    const auto u8 = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    const std::uint8_t type = u8(p + 2);
    const std::uint16_t flags = static_cast<std::uint16_t>(u8(p + 3) | (u8(p + 4) << 8));
    const std::uint16_t size = static_cast<std::uint16_t>(u8(p + 5) | (u8(p + 6) << 8));
    std::uint32_t add = 0;
    if ((flags & 0x8000) != 0 || type == 0x74) add = u8(p + 7) | (u8(p + 8) << 8) | (u8(p + 9) << 16) | (u8(p + 10) << 24);
    if (type == 0x74 && seen++ == index) {
      for (int i = 0; i < 4; ++i) bytes[p + 16 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
      const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + p + 2, size - 2u);
      const std::uint32_t head = crc32_update(0, span) & 0xFFFF;
      bytes[p] = static_cast<char>(head & 0xFF);
      bytes[p + 1] = static_cast<char>(head >> 8);
      return bytes;
    }
    p += size + add;
  }
  ADD_FAILURE() << "no file header " << index;
  return bytes;
}

std::uint64_t vint_at(const std::string& bytes, std::size_t& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<std::uint8_t>(bytes[p++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// The same for RAR 5: the `index`-th file header's data CRC-32, and its header CRC-32 made right.
std::string with_rar5_data_crc(std::string bytes, int index, std::uint32_t crc) {
  std::size_t p = 8;
  int seen = 0;
  while (p + 4 < bytes.size()) {
    std::size_t q = p + 4;
    const std::uint64_t size = vint_at(bytes, q);
    const std::size_t start = p + 4;
    const std::size_t end = q + size;
    const std::uint64_t type = vint_at(bytes, q);
    const std::uint64_t flags = vint_at(bytes, q);
    if ((flags & 1) != 0) vint_at(bytes, q);
    const std::uint64_t data = (flags & 2) != 0 ? vint_at(bytes, q) : 0;
    if (type == 2 && seen++ == index) {
      const std::uint64_t file_flags = vint_at(bytes, q);
      vint_at(bytes, q);  // unpacked size
      vint_at(bytes, q);  // attributes
      if ((file_flags & 2) != 0) q += 4;
      EXPECT_NE(file_flags & 4, 0u) << "file header without a data CRC-32";
      for (int i = 0; i < 4; ++i) bytes[q + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
      const std::uint32_t head = crc32_update(
          0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + start, end - start));
      for (int i = 0; i < 4; ++i) bytes[p + i] = static_cast<char>((head >> (8 * i)) & 0xFF);
      return bytes;
    }
    if (type == 5) break;
    p = end + data;
  }
  ADD_FAILURE() << "no file header " << index;
  return bytes;
}

std::string flip_byte_of(std::string bytes, std::string_view inside) {
  const auto at = bytes.find(inside);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

struct Refusal {
  std::string name;
  std::function<std::string()> bytes;
  std::string text;
};

const std::string kCorrupt = "RAR 归档损坏或含有不受支持的结构";
const std::string kEncrypted = "不支持加密 RAR 归档或加密条目";
const std::string kCrc = "RAR 条目 CRC32 校验失败";

const std::vector<Refusal> kRefusals{
    {"EncryptedData", [] { return fixture("test_read_format_rar_encryption_data.rar"); }, kEncrypted},
    {"EncryptedHeaders", [] { return fixture("test_read_format_rar_encryption_header.rar"); }, kEncrypted},
    {"TruncatedRar4",
     [] {
       const auto b = fixture("test_read_format_rar_binary_data.rar");
       return b.substr(0, b.size() / 2);
     },
     kCorrupt},
    {"TruncatedRar5Solid",
     [] {
       const auto b = fixture("test_read_format_rar5_solid.rar");
       return b.substr(0, b.size() - 40);
     },
     kCorrupt},
    // Stored data with one byte changed: the header's CRC-32 no longer matches the data.
    {"CrcDamagedRar4Stored", [] { return flip_byte_of(fixture("test_read_format_rar_windows.rar"), "test text file"); },
     kCrc},
    {"CrcDamagedRar4Solid", [] { return with_rar4_data_crc(fixture("rar4_solid_generated.rar"), 2, 0x12345678); }, kCrc},
    {"CrcDamagedRar4Compressed",
     [] { return with_rar4_data_crc(fixture("test_read_format_rar_filter.rar"), 0, 0x12345678); }, kCrc},
    {"CrcDamagedRar5Compressed",
     [] { return with_rar5_data_crc(fixture("test_read_format_rar5_compressed.rar"), 0, 0x12345678); }, kCrc},
    {"CrcDamagedRar5SolidMember",
     [] { return with_rar5_data_crc(fixture("test_read_format_rar5_solid.rar"), 3, 0x12345678); }, kCrc},
    {"CrcDamagedRar5Stored", [] { return flip_byte_of(fixture("test_read_format_rar5_stored.rar"), "hello libarchive"); },
     kCrc},
    // A member after the end of the archive, where the program's reader does not look for one.
    {"MemberInjectedAfterTheEnd",
     [] {
       const auto b = fixture("test_read_format_rar5_stored.rar");
       return b + b.substr(8);
     },
     "RAR 归档结束标记后存在额外数据"},
    {"LinkEntry", [] { return fixture("test_read_format_rar_unicode.rar"); },
     "链接、设备或特殊条目被拒绝: 表だよ\\ファイル"},
    {"OneVolumeOfASet", [] { return fixture("test_read_format_rar_multivolume.part0004.rar"); },
     "不支持分卷 RAR 归档或跨卷条目"},
};

class RarDecoderRefusals : public RarDecoding, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RarDecoderRefusals, AreRefusedWithTheirTextAndLeaveNothingBehind) {
  expect_debian_7zip();
  const std::string bytes = GetParam().bytes();
  const auto path = dir_ / "mod.rar";
  vlm::testing::write_file(path, bytes);
  const std::string sha = sha256_hex(bytes);
  auto listing = list_archive_for_install(path.string(), sha, {});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text(), GetParam().text);
  auto staged = extract_archive_to_staging(path.string(), (dir_ / "stage").string(), sha, {});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), GetParam().text);
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Archives, RarDecoderRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// Every path under `root`, folders and files, relative to it and sorted; none when it is gone.
std::vector<std::string> paths_under(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  if (!std::filesystem::exists(root)) return paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(e.path().lexically_relative(root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The decoders against a catalogue that differs from the archive, as if the program's reader had
// misread it: a member left out, or the members with data taken for folders or for empty files.
// unar gives every member's data, and what the catalogue lacks comes out as output beyond it (or
// as data failing the next entry's CRC-32). bsdtar is asked only for the catalogue's files with
// data, so it first lists what libarchive finds, and that listing refuses the archive before any
// data is read: on the extraction pass nothing reaches the staging folder.
enum class Misreading { LeaveOutTheFirst, LeaveOutTheLast, FilesAsFolders, FilesAsEmptyFiles };

std::vector<RarEntry> misread(std::vector<RarEntry> entries, Misreading how) {
  switch (how) {
    case Misreading::LeaveOutTheFirst: entries.erase(entries.begin()); break;
    case Misreading::LeaveOutTheLast: entries.pop_back(); break;
    case Misreading::FilesAsFolders:
    case Misreading::FilesAsEmptyFiles:
      for (auto& rar : entries) {
        if (rar.entry.is_dir) continue;
        rar.entry = ArchiveEntry{rar.entry.path, 0, 0, how == Misreading::FilesAsFolders};
        rar.crc_present = 0;
        rar.crc = 0;
      }
      break;
  }
  return entries;
}

struct Misread {
  std::string name;
  std::string file;
  Misreading misreading;
  std::string check_outcome;
  std::string extraction_outcome;
  // What the extraction pass wrote before it was refused; its caller removes the staging folder.
  std::vector<std::string> staged;
};

class RarMemberInjection : public RarDecoding, public ::testing::WithParamInterface<Misread> {};

TEST_P(RarMemberInjection, WhatTheCatalogueLacksIsRefusedOnTheCheckAndTheExtractionPass) {
  expect_debian_7zip();
  const auto& c = GetParam();
  const std::string bytes = fixture(c.file);
  vlm::testing::write_file(dir_ / "mod.rar", bytes);
  auto source = safe_fs::open_file_read((dir_ / "mod.rar").string());
  ASSERT_TRUE(source);
  auto copy = copy_archive_verified(source->get(), std::nullopt, {});
  ASSERT_TRUE(copy) << copy.error().debug();
  auto handle = safe_fs::open_file_read(copy->copy_path());
  ASSERT_TRUE(handle);
  struct stat st {};
  ASSERT_EQ(::fstat(handle->get(), &st), 0);
  BudgetedReader reader(std::move(*handle), static_cast<std::uint64_t>(st.st_size), {});
  auto read = read_rar_catalog(reader, static_cast<std::uint64_t>(st.st_size));
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_GE(read->size(), 2u);
  const auto entries = misread(std::move(*read), c.misreading);
  const std::string type_switch = is_rar5(bytes) ? "-trar5" : "-trar";

  auto check = new_archive_catalog(std::nullopt, kTestDiskBudget, {});
  ASSERT_TRUE(check);
  EXPECT_EQ(outcome_text(run_7zip_stream(*copy, type_switch, entries, *check)), c.check_outcome);
  EXPECT_EQ(child_processes(), std::vector<int>{});

  std::vector<ArchiveEntry> listed;
  for (const auto& rar : entries) listed.push_back(rar.entry);
  auto stage = safe_fs::create_dir_existing_parent((dir_ / "stage").string());
  ASSERT_TRUE(stage) << stage.error().debug();
  auto extraction = new_archive_catalog(std::move(*stage), kTestDiskBudget, {});
  ASSERT_TRUE(extraction);
  EXPECT_EQ(outcome_text(run_7zip_extract(*copy, "rar", listed, *extraction)), c.extraction_outcome);
  EXPECT_EQ(paths_under(dir_ / "stage"), c.staged);
  EXPECT_EQ(child_processes(), std::vector<int>{});
}

const std::string kBeyond = "7-Zip 输出超过已验证的归档大小";

INSTANTIATE_TEST_SUITE_P(
    Decoders, RarMemberInjection,
    ::testing::Values(Misread{"BsdtarListsTheLastMemberThatTheCatalogueLacks",
                              "test_read_format_rar5_multiple_files.rar",
                              Misreading::LeaveOutTheLast,
                              kBeyond,
                              kBeyond,
                              {}},
                      Misread{"BsdtarListsTheFirstMemberOfASolidArchiveThatTheCatalogueLacks",
                              "test_read_format_rar5_multiple_files_solid.rar",
                              Misreading::LeaveOutTheFirst,
                              kBeyond,
                              kBeyond,
                              {}},
                      // Catalogues of folders and empty files only: nothing for bsdtar to decode, yet it finds data.
                      Misread{"BsdtarFindsDataInWhatTheCatalogueHasAsFolders",
                              "test_read_format_rar5_win32.rar",
                              Misreading::FilesAsFolders,
                              kBeyond,
                              kBeyond,
                              {}},
                      Misread{"BsdtarFindsDataInWhatTheCatalogueHasAsEmptyFiles",
                              "test_read_format_rar5_win32.rar",
                              Misreading::FilesAsEmptyFiles,
                              kBeyond,
                              kBeyond,
                              {}},
                      Misread{"UnarGivesOneMoreMember",
                              "rar4_solid_generated.rar",
                              Misreading::LeaveOutTheLast,
                              kBeyond,
                              kBeyond,
                              {"solid", "solid/first.txt"}},
                      Misread{"UnarGivesAnotherFirstMember",
                              "test_read_format_rar_binary_data.rar",
                              Misreading::LeaveOutTheFirst,
                              kCrc,
                              kBeyond,
                              {"LibarchiveAddingTest.odt"}},
                      Misread{"UnarGivesDataForWhatTheCatalogueHasAsEmptyFiles",
                              "test_read_format_rar_binary_data.rar",
                              Misreading::FilesAsEmptyFiles,
                              kBeyond,
                              kBeyond,
                              {"LibarchiveAddingTest.odt", "random_data.bin"}}),
    [](const auto& info) { return info.param.name; });

// Cancels as soon as `file` appears (its folder appearing first inside `root`), and notes when.
class CancelWhenMade {
 public:
  CancelWhenMade(const std::filesystem::path& root, std::filesystem::path file, std::function<void()> cancel)
      : thread_([this, root, file = std::move(file), cancel = std::move(cancel)] {
          if (!wait_for_path(root, file)) return;
          cancelled_at_ = Clock::now();
          cancel();
        }) {}
  ~CancelWhenMade() {
    if (thread_.joinable()) thread_.join();
  }
  std::optional<Clock::time_point> cancelled_at() {
    if (thread_.joinable()) thread_.join();
    return cancelled_at_;
  }

 private:
  // Each folder between `root` and `file` in turn, then the file.
  static bool wait_for_path(const std::filesystem::path& root, const std::filesystem::path& file) {
    std::filesystem::path at = root;
    for (const auto& part : file.lexically_relative(root)) {
      at /= part;
      if (!vlm::testing::wait_for_file(at, std::chrono::seconds(60))) return false;
    }
    return true;
  }
  std::optional<Clock::time_point> cancelled_at_;
  std::thread thread_;
};

// Archives whose decoder runs for seconds, cancelled once the extraction has staged the start of
// the member.
struct LongDecoding {
  std::string name;
  std::string file;
  std::string member;
  std::uint64_t size;
};

// Who stops the extraction: its caller's cancellation, or the program's end, which stops it the
// same way.
enum class StopBy { Caller, ProgramEnd };

class RarCancellation : public RarDecoding, public ::testing::WithParamInterface<std::tuple<LongDecoding, StopBy>> {
 protected:
  void SetUp() override {
    RarDecoding::SetUp();
    util::reset_program_stop();
  }
  void TearDown() override {
    util::reset_program_stop();
    RarDecoding::TearDown();
  }
};

TEST_P(RarCancellation, CancellingMidExtractionEndsWithinASecondAndLeavesNoChild) {
  expect_debian_7zip();
  const auto& [c, by] = GetParam();
  const std::string bytes = fixture(c.file);
  vlm::testing::write_file(dir_ / "big.rar", bytes);
  std::stop_source stop;
  CancelWhenMade canceller(dir_.path(), dir_ / "stage" / c.member, [&stop, by] {
    if (by == StopBy::Caller) {
      stop.request_stop();
    } else {
      util::request_program_stop();
    }
  });
  auto staged = extract_archive_to_staging((dir_ / "big.rar").string(), (dir_ / "stage").string(), sha256_hex(bytes),
                                           stop.get_token());
  const auto returned = Clock::now();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), ErrorKind::Cancelled) << staged.error().debug();
  ASSERT_TRUE(canceller.cancelled_at()) << "the extraction ended before anything was staged";
  EXPECT_LT(returned - *canceller.cancelled_at(), std::chrono::seconds(1));
  EXPECT_LT(std::filesystem::file_size(dir_ / "stage" / c.member), c.size);
  EXPECT_EQ(child_processes(), std::vector<int>{});
  EXPECT_EQ(leftovers(tmp_), std::vector<std::string>{});
  EXPECT_TRUE(archive_lock_is_free());
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, RarCancellation,
    ::testing::Combine(::testing::Values(
                           // 176 KB of PPMd data that unpack to 241 MB: unar runs for seconds.
                           LongDecoding{"Unar", "test_read_format_rar_ppmd_lzss_conversion.rar",
                                        "ppmd_lzss_conversion_test.txt", 241'647'978},
                           // 8 KB of RAR 5 LZ data that unpack to 256 MiB of zeros (tests/fixtures/rar/make_rar5_zeros.py).
                           LongDecoding{"Bsdtar", "rar5_zeros_generated.rar", "zeros.bin", 268'414'956}),
                       ::testing::Values(StopBy::Caller, StopBy::ProgramEnd)),
    [](const auto& info) {
      return std::get<0>(info.param).name + (std::get<1>(info.param) == StopBy::Caller ? "ByItsCaller" : "AtTheProgramsEnd");
    });

TEST_F(RarDecoding, AHangingUnarIsStoppedByCancellation) {
  expect_debian_7zip();
  // A stand-in that gives part of the data and then hangs with its output open (asked for its
  // version, it answers at once).
  vlm::testing::write_file(dir_ / "part", "Velmora");
  vlm::testing::write_file(dir_ / "unar", "#!/bin/sh\nif [ \"$1\" = -v ]; then echo v1; exit 0; fi\necho $$ > '" +
                                              (dir_ / "pid").string() + "'\ncat '" + (dir_ / "part").string() +
                                              "'\nsleep 60 & wait\n");
  ::chmod((dir_ / "unar").c_str(), 0755);
  set_unar_program_for_tests((dir_ / "unar").string());
  vlm::testing::write_file(dir_ / "solid.rar", fixture("rar4_solid_generated.rar"));
  std::stop_source stop;
  CancelWhenMade canceller(dir_.path(), dir_ / "pid", [&stop] { stop.request_stop(); });
  auto listing = list_archive_page((dir_ / "solid.rar").string(), stop.get_token());
  const auto returned = Clock::now();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), ErrorKind::Cancelled);
  ASSERT_TRUE(canceller.cancelled_at());
  EXPECT_LT(returned - *canceller.cancelled_at(), std::chrono::seconds(1));
  EXPECT_EQ(child_processes(), std::vector<int>{});
}

// What each RAR decoder child is started with: its command line in the copy's folder, its
// address-space limit (the 256 MiB of "-smemx256m" on top of its baseline) and no core file; for
// bsdtar, the listing run as much as the data run, and the list of the members the data run is
// asked for. A wrapper records all that, a file for each run, and runs the real program, so the
// read goes on as it would. No RAR decoder of libarchive's is in this process.
struct DecoderRun {
  std::string run;  // "listing" (bsdtar -t) or "data"
  std::vector<std::string> args;
};

struct DecoderStart {
  std::string name;
  std::string file;
  std::string program;
  void (*install)(std::optional<std::string>);
  std::vector<DecoderRun> runs;
  std::optional<std::string> members;
};

class RarDecoderStart : public RarDecoding, public ::testing::WithParamInterface<DecoderStart> {
 protected:
  void SetUp() override {
    RarDecoding::SetUp();
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core_), 0);
    // Our own soft limit allows core files, so that the child's 0 is its own.
    rlimit allow = core_;
    allow.rlim_cur = core_.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allow), 0);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_CORE, &core_);
    GetParam().install(std::nullopt);
    RarDecoding::TearDown();
  }
  rlimit core_{};
};

bool libarchive_is_loaded() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libarchive") != std::string::npos) return true;
  }
  return false;
}

TEST_P(RarDecoderStart, EachReadStartsTheDecoderAsAChildUnderItsMemoryLimit) {
  expect_debian_7zip();
  const auto& c = GetParam();
  const auto real = platform::find_program_on_path(c.program);
  ASSERT_TRUE(real) << c.program << " is needed";
  const auto d = dir_.path().string();
  vlm::testing::write_file(dir_ / "wrapper", "#!/bin/sh\nif [ \"$1\" = --version ] || [ \"$1\" = -v ]; then exec '" + *real +
                                                 "' \"$1\"; fi\n"
                                                 "if [ \"$1\" = -t ]; then run=listing; else run=data; fi\n"
                                                 "printf '%s\\n' \"$PWD\" \"$@\" > '" +
                                                 d +
                                                 "/'$run.args\n"
                                                 "{ ulimit -v; ulimit -c; } > '" +
                                                 d +
                                                 "/'$run.limits\n"
                                                 "if [ $run = data ] && [ -f members ]; then cp members '" +
                                                 d +
                                                 "/members'; fi\n"
                                                 "exec '" +
                                                 *real + "' \"$@\"\n");
  ::chmod((dir_ / "wrapper").c_str(), 0755);
  c.install((dir_ / "wrapper").string());
  const RarFixture& fx = *std::find_if(kFixtures.begin(), kFixtures.end(), [&](const auto& f) { return f.file == c.file; });
  const std::string bytes = fixture(c.file);
  vlm::testing::write_file(dir_ / "mod.rar", bytes);

  auto staged = extract_archive_to_staging((dir_ / "mod.rar").string(), (dir_ / "stage").string(), sha256_hex(bytes), {});
  ASSERT_TRUE(staged) << staged.error().debug();
  std::map<std::string, std::string> want;
  for (const auto& f : fx.files) want[(dir_ / "stage" / f.path).string()] = f.sha256;
  EXPECT_EQ(staged->files, want);

  std::vector<std::string> recorded, expected;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().extension() == ".args") recorded.push_back(e.path().stem().string());
  }
  for (const auto& run : c.runs) expected.push_back(run.run);
  std::sort(recorded.begin(), recorded.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recorded, expected);
  for (const auto& run : c.runs) {
    const auto args = vlm::testing::read_file(dir_ / (run.run + ".args"));
    std::vector<std::string> lines;
    std::istringstream in(args);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), run.args.size() + 1) << args;
    EXPECT_TRUE(std::filesystem::path(lines[0]).filename().string().starts_with("vlm-extract-")) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), run.args);
    std::istringstream limits(vlm::testing::read_file(dir_ / (run.run + ".limits")));
    std::uint64_t space_kib = 0;
    std::string core;
    ASSERT_TRUE(limits >> space_kib >> core) << run.run << ": no address-space limit";
    EXPECT_GT(space_kib, kRarDecoderMemory / 1024) << run.run;
    EXPECT_LE(space_kib, (kRarDecoderMemory + (1ull << 30)) / 1024) << run.run;
    EXPECT_EQ(core, "0") << run.run;
  }
  if (c.members) {
    EXPECT_EQ(vlm::testing::read_file(dir_ / "members"), *c.members);
  } else {
    EXPECT_FALSE(std::filesystem::exists(dir_ / "members"));
  }
  EXPECT_FALSE(libarchive_is_loaded());
  EXPECT_EQ(leftovers(tmp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, RarDecoderStart,
    ::testing::Values(
        // The folder "testdir" is listed but not asked for: it has no data, and bsdtar fails on RAR 5 folders.
        DecoderStart{"Rar5Bsdtar",
                     "test_read_format_rar5_win32.rar",
                     "bsdtar",
                     &set_bsdtar_program_for_tests,
                     {{"listing", {"-t", "-v", "--numeric-owner", "-f", "input"}},
                      {"data", {"-x", "-O", "-f", "input", "--null", "-T", "members"}}},
                     "test.bin\0test1.bin\0test2.bin\0test3.bin\0test4.bin\0test5.bin\0test6.bin\0"s},
        DecoderStart{"Rar4Unar",
                     "test_read_format_rar_windows.rar",
                     "unar",
                     &set_unar_program_for_tests,
                     {{"data", {"-o", "-", "-q", "-no-recursion", "-password", "", "input"}}},
                     std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(RarDecoding, Rar5MembersWhoseNamesLookLikePatternsComeOutAsThemselves) {
  expect_debian_7zip();
  // As a pattern, "[ab].txt" would stand for a.txt and b.txt and not for itself.
  const std::vector<RarItem> items{{"Mod", "", true, 1, 040755},
                                   {"Mod/[ab].txt", "bracketed", false, 1, 0100644},
                                   {"Mod/a.txt", "plain a", false, 1, 0100644},
                                   {"Mod/b.txt", "plain b", false, 1, 0100644},
                                   {"Mod/empty.txt", "", false, 1, 0100644},
                                   {"Mod/Übersetzung [de].txt", "Umlaut", false, 1, 0100644}};
  const std::string bytes = build_rar5(items);
  vlm::testing::write_file(dir_ / "mod.rar", bytes);
  auto staged = extract_archive_to_staging((dir_ / "mod.rar").string(), (dir_ / "stage").string(), sha256_hex(bytes), {});
  ASSERT_TRUE(staged) << staged.error().debug();
  std::map<std::string, std::string> want;
  for (const auto& item : items) {
    if (!item.is_dir) want[(dir_ / "stage" / item.name).string()] = sha256_hex(item.data);
  }
  EXPECT_EQ(staged->files, want);
  for (const auto& item : items) {
    if (!item.is_dir) EXPECT_EQ(vlm::testing::read_file(dir_ / "stage" / item.name), item.data) << item.name;
  }
}

TEST_F(RarDecoding, ARar5WithoutDataIsListedButNeverDecoded) {
  expect_debian_7zip();
  // A wrapper that notes each run: the real bsdtar lists, and any data run would fail the read.
  const auto real = platform::find_program_on_path("bsdtar");
  ASSERT_TRUE(real) << "bsdtar is needed";
  vlm::testing::write_file(dir_ / "bsdtar", "#!/bin/sh\nif [ \"$1\" = --version ]; then exec '" + *real +
                                                "' \"$1\"; fi\n"
                                                "echo \"$1\" >> '" +
                                                (dir_ / "runs").string() +
                                                "'\n"
                                                "if [ \"$1\" = -t ]; then exec '" +
                                                *real + "' \"$@\"; fi\nexit 1\n");
  ::chmod((dir_ / "bsdtar").c_str(), 0755);
  set_bsdtar_program_for_tests((dir_ / "bsdtar").string());
  const std::string bytes = build_rar5(
      {{"Mod", "", true, 1, 040755}, {"Mod/Textures", "", true, 1, 040755}, {"Mod/empty.ini", "", false, 1, 0100644}});
  vlm::testing::write_file(dir_ / "mod.rar", bytes);
  auto staged = extract_archive_to_staging((dir_ / "mod.rar").string(), (dir_ / "stage").string(), sha256_hex(bytes), {});
  ASSERT_TRUE(staged) << staged.error().debug();
  EXPECT_EQ(staged->files, (std::map<std::string, std::string>{{(dir_ / "stage/Mod/empty.ini").string(), sha256_hex("")}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "stage" / "Mod" / "Textures"));
  // Listed on the check pass and on the extraction pass; decoded never.
  EXPECT_EQ(vlm::testing::read_file(dir_ / "runs"), "-t\n-t\n");
}

// Decoders that go wrong in the ways a hostile archive can make a real one go wrong (the
// stand-in program rar_decoder_standin.cpp): each read fails with its text and leaves nothing
// behind, and the next read of the same archive, by the real decoder, succeeds in this process.
// bsdtar goes wrong on its data run (its listing is the real one) or on its listing run.
enum class DecoderRoad { Rar5Bsdtar, Rar5BsdtarListing, Rar4Unar };

struct Misbehaviour {
  std::string name;
  std::optional<std::chrono::milliseconds> time_limit;
  std::string text;
};

const std::vector<Misbehaviour> kMisbehaviours{
    {"crash-half", std::nullopt, "7-Zip 解压失败（signal: 11）"},
    // 512 MiB is past the 256 MiB and the stand-in's small baseline; without the limit the
    // stand-in gets it and gives every byte.
    {"allocate-past-limit", std::nullopt, "7-Zip 解压失败（exit code: 1）"},
    {"hang-half", std::chrono::milliseconds(300), "7-Zip 运行超过时间限制（0 秒），已停止"},
    {"write-beyond", std::nullopt, "7-Zip 输出超过已验证的归档大小"},
};

class RarDecoderFailures : public RarDecoding,
                           public ::testing::WithParamInterface<std::tuple<DecoderRoad, Misbehaviour>> {};

TEST_P(RarDecoderFailures, FailTheReadWithTheirTextLeaveNothingAndTheNextReadSucceeds) {
  expect_debian_7zip();
  const auto& [road, bad] = GetParam();
  std::string content;
  for (int i = 0; content.size() < 65'536; ++i) content += "Velmora record " + std::to_string(i) + "\n";
  const bool rar5 = road != DecoderRoad::Rar4Unar;
  const std::string bytes = rar5 ? build_rar5({{"Mod", "", true, 1, 040755}, {"Mod/a.esp", content, false, 1, 0100644}})
                                 : build_rar4({{"Mod", "", true, 2, 0x10}, {"Mod\\a.esp", content}});
  vlm::testing::write_file(dir_ / "mod.rar", bytes);
  const std::string sha = sha256_hex(bytes);
  std::filesystem::create_directories(dir_ / "decoder");
  // On the listing run, the stand-in's half is the folder's line and the start of the file's.
  const std::string listed =
      "drwxr-xr-x  0 0      0           0 Dec 28 13:08 Mod\n"
      "-rw-r--r--  0 0      0       " +
      std::to_string(content.size()) + " Dec 28 13:08 Mod/a.esp\n";
  vlm::testing::write_file(dir_ / "decoder" / "payload", road == DecoderRoad::Rar5BsdtarListing ? listed : content);
  const std::string stand_in = (road == DecoderRoad::Rar5BsdtarListing ? "listing-" : "") + bad.name;
  std::filesystem::create_symlink(VLM_RAR_DECODER_STANDIN, dir_ / "decoder" / stand_in);
  const auto install = rar5 ? &set_bsdtar_program_for_tests : &set_unar_program_for_tests;
  install((dir_ / "decoder" / stand_in).string());
  if (bad.time_limit) set_seven_zip_time_limit_for_tests(*bad.time_limit);

  auto listing = list_archive_for_install((dir_ / "mod.rar").string(), sha, {});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text(), bad.text);
  auto staged = extract_archive_to_staging((dir_ / "mod.rar").string(), (dir_ / "stage").string(), sha, {});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), bad.text);
  expect_nothing_left();

  install(std::nullopt);
  set_seven_zip_time_limit_for_tests(std::nullopt);
  auto again = extract_archive_to_staging((dir_ / "mod.rar").string(), (dir_ / "stage").string(), sha, {});
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->files, (std::map<std::string, std::string>{{(dir_ / "stage/Mod/a.esp").string(), sha256_hex(content)}}));
  EXPECT_EQ(vlm::testing::read_file(dir_ / "stage/Mod/a.esp"), content);
}

INSTANTIATE_TEST_SUITE_P(StandIns, RarDecoderFailures,
                         ::testing::Combine(::testing::Values(DecoderRoad::Rar5Bsdtar, DecoderRoad::Rar5BsdtarListing,
                                                              DecoderRoad::Rar4Unar),
                                            ::testing::ValuesIn(kMisbehaviours)),
                         [](const auto& info) {
                           const auto road = std::get<0>(info.param);
                           std::string name = road == DecoderRoad::Rar5Bsdtar          ? "Bsdtar_"
                                              : road == DecoderRoad::Rar5BsdtarListing ? "BsdtarListing_"
                                                                                       : "Unar_";
                           for (const char ch : std::get<1>(info.param).name) name += ch == '-' ? '_' : ch;
                           return name;
                         });

// Lines of bsdtar's verbose listing, read into a member's name, kind and size; what is not such a
// line is none.
struct ListingLine {
  std::string name;
  std::string line;
  std::optional<ListedMember> member;
};

using Kind = ListedMember::Kind;

const std::vector<ListingLine> kListingLines{
    {"AFolder", "drwxr-xr-x  0 0      0           0 May  3  2019 testdir", ListedMember{"testdir", Kind::Folder, 0}},
    {"AFileOfThisYear", "-rw-r--r--  0 0      0        1200 Dec 28 13:08 Mod/test.bin",
     ListedMember{"Mod/test.bin", Kind::File, 1200}},
    {"ANameWithSpacesOfItsOwn", "-rw-r--r--  0 1000   1000        1 Jan  1  1970  lead and  inner ",
     ListedMember{" lead and  inner ", Kind::File, 1}},
    {"EscapedBytes", R"(-rw-r--r--  0 0      0           1 Jan  1  1970 a\\b\nc\t\001\377)",
     ListedMember{"a\\b\nc\t\x01\xff", Kind::File, 1}},
    {"ASymbolicLink", "lrwxr-xr-x  0 0      0           0 Jan  1  1970 a -> b", ListedMember{"a -> b", Kind::Other, 0}},
    {"ADevice", "crw-r--r--  0 0      0         1,3 Jan  1  1970 null", std::nullopt},
    {"AnEscapeCutShort", R"(-rw-r--r--  0 0      0           1 Jan  1  1970 a\)", std::nullopt},
    {"AnEscapeBeyondAByte", R"(-rw-r--r--  0 0      0           1 Jan  1  1970 a\400)", std::nullopt},
    {"AnUnknownEscape", R"(-rw-r--r--  0 0      0           1 Jan  1  1970 a\q)", std::nullopt},
    {"NoName", "-rw-r--r--  0 0      0           1 Jan  1  1970 ", std::nullopt},
    {"TooFewColumns", "-rw-r--r-- 0 0 1 Jan 1970 a", std::nullopt},
    {"ASizeBeyondSixtyFourBits", "-rw-r--r--  0 0      0 18446744073709551616 Jan  1  1970 a", std::nullopt},
    {"DataInsteadOfAListing", "Velmora record 0", std::nullopt},
};

class BsdtarListingLines : public ::testing::TestWithParam<ListingLine> {};

TEST_P(BsdtarListingLines, AreReadIntoNameKindAndSize) {
  EXPECT_EQ(parse_bsdtar_listing_line(GetParam().line), GetParam().member);
}

INSTANTIATE_TEST_SUITE_P(Lines, BsdtarListingLines, ::testing::ValuesIn(kListingLines),
                         [](const auto& info) { return info.param.name; });

// A listing held against a catalogue of the folder "Mod", the file "Mod/a.esp" with 5 bytes and
// the empty file "Mod/empty.ini".
struct ListingCheck {
  std::string name;
  std::string listing;
  std::string outcome;
};

std::string listed_line(char type, std::uint64_t size, const std::string& name) {
  return std::string(1, type) + "rw-r--r--  0 0      0 " + std::to_string(size) + " Jan  1  1970 " + name + "\n";
}

const std::vector<ListingCheck> kListingChecks{
    {"TheCatalogueItself",
     listed_line('d', 0, "Mod") + listed_line('-', 5, "Mod/a.esp") + listed_line('-', 0, "Mod/empty.ini"), "ok"},
    // bsdtar's data run then finds no such member and fails the read.
    {"LessThanTheCatalogue", listed_line('d', 0, "Mod"), "ok"},
    {"ANameTheCatalogueLacks", listed_line('d', 0, "Mod") + listed_line('-', 5, "Mod/b.esp"), kBeyond},
    {"ANameMoreOftenThanTheCatalogue", listed_line('-', 5, "Mod/a.esp") + listed_line('-', 5, "Mod/a.esp"), kBeyond},
    {"DataInTheFolder", listed_line('-', 1, "Mod"), kBeyond},
    {"DataInTheEmptyFile", listed_line('-', 1, "Mod/empty.ini"), kBeyond},
    {"TheEmptyFileAsAFolder", listed_line('d', 0, "Mod/empty.ini"), "ok"},
    {"ALinkOfACataloguedName", listed_line('l', 0, "Mod/empty.ini"), kBeyond},
    {"ALineCutShort", listed_line('d', 0, "Mod") + "-rw-r--r--  0 0", kBeyond},
    {"ALineLongerThanAnyCataloguedName", listed_line('-', 5, "Mod/" + std::string(1 << 16, 'a')), kBeyond},
    {"NothingListed", "", "ok"},
};

class BsdtarListingAgainstTheCatalogue : public ::testing::TestWithParam<ListingCheck> {};

TEST_P(BsdtarListingAgainstTheCatalogue, RefusesWhatTheCatalogueDoesNotAccountFor) {
  const std::vector<ArchiveEntry> entries{{"Mod", 0, 0, true}, {"Mod/a.esp", 5, 5, false}, {"Mod/empty.ini", 0, 0, false}};
  std::vector<const ArchiveEntry*> catalogue;
  for (const auto& e : entries) catalogue.push_back(&e);
  StringReader listing(GetParam().listing);
  EXPECT_EQ(outcome_text(check_bsdtar_listing(listing, catalogue)), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Listings, BsdtarListingAgainstTheCatalogue, ::testing::ValuesIn(kListingChecks),
                         [](const auto& info) { return info.param.name; });

// A catalogue that holds the name "Mod/x" twice, first an empty file and later a file with 5
// bytes, with "Mod/y" between them: each line of the name is held to the name's next entry in
// archive order, so the data a line claims must be the data of that entry.
const std::vector<ListingCheck> kRepeatedNameChecks{
    {"InArchiveOrder", listed_line('-', 0, "Mod/x") + listed_line('-', 3, "Mod/y") + listed_line('-', 5, "Mod/x"), "ok"},
    {"TheFirstOnly", listed_line('-', 0, "Mod/x"), "ok"},
    // Each of the name's lines matches one of its entries, just not the one in archive order.
    {"OutOfArchiveOrder", listed_line('-', 5, "Mod/x") + listed_line('-', 3, "Mod/y") + listed_line('-', 0, "Mod/x"),
     kBeyond},
    {"TheSecondFirst", listed_line('-', 5, "Mod/x"), kBeyond},
    {"OnceMoreThanTheCatalogue", listed_line('-', 0, "Mod/x") + listed_line('-', 5, "Mod/x") + listed_line('-', 0, "Mod/x"),
     kBeyond},
    {"TheEmptyOneAsAFolder", listed_line('d', 0, "Mod/x") + listed_line('-', 5, "Mod/x"), "ok"},
};

class BsdtarListingOfARepeatedName : public ::testing::TestWithParam<ListingCheck> {};

TEST_P(BsdtarListingOfARepeatedName, PairsTheNamesEntriesInArchiveOrder) {
  const std::vector<ArchiveEntry> entries{{"Mod/x", 0, 0, false}, {"Mod/y", 3, 3, false}, {"Mod/x", 5, 5, false}};
  std::vector<const ArchiveEntry*> catalogue;
  for (const auto& e : entries) catalogue.push_back(&e);
  StringReader listing(GetParam().listing);
  EXPECT_EQ(outcome_text(check_bsdtar_listing(listing, catalogue)), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Listings, BsdtarListingOfARepeatedName, ::testing::ValuesIn(kRepeatedNameChecks),
                         [](const auto& info) { return info.param.name; });

// The real bsdtar's listing of names that it escapes, and of folders and an empty file: every
// member comes back with its name as the archive holds it, its kind and its size.
TEST_F(RarDecoding, TheListingGivesEveryMemberBackAsTheArchiveHoldsIt) {
  const std::vector<RarItem> items{{"Mod", "", true, 1, 040755},
                                   {"Mod/ lead and  inner ", "spaces", false, 1, 0100644},
                                   {"Mod/back\\slash", "backslash", false, 1, 0100644},
                                   {"Mod/new\nline\ttab\x01", "controls", false, 1, 0100644},
                                   {"Mod/Übersetzung [de].txt", "Umlaut", false, 1, 0100644},
                                   {"Mod/Textures", "", true, 1, 040755},
                                   {"Mod/empty.ini", "", false, 1, 0100644}};
  vlm::testing::write_file(dir_ / "mod.rar", build_rar5(items));
  auto source = safe_fs::open_file_read((dir_ / "mod.rar").string());
  ASSERT_TRUE(source);
  auto copy = copy_archive_verified(source->get(), std::nullopt, {});
  ASSERT_TRUE(copy) << copy.error().debug();
  auto command = prepare_bsdtar_listing(*copy, {});
  ASSERT_TRUE(command) << command.error().debug();
  command->working_dir = copy->folder();
  auto run = platform::run_and_capture(*command, 1 << 20, std::chrono::seconds(30), {});
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_TRUE(run->exit.success()) << vlm::testing::read_file(copy->folder() + "/errors");
  std::vector<std::optional<ListedMember>> listed;
  std::istringstream lines(run->output);
  for (std::string line; std::getline(lines, line);) listed.push_back(parse_bsdtar_listing_line(line));
  std::vector<std::optional<ListedMember>> want;
  for (const auto& item : items) {
    want.push_back(ListedMember{item.name, item.is_dir ? Kind::Folder : Kind::File, item.data.size()});
  }
  EXPECT_EQ(listed, want) << run->output;
}

TEST_F(RarDecoding, Debian7zipListsNoRarFormat) {
  auto command = locate_7zip();
  ASSERT_TRUE(command);
  platform::ChildCommand query = *command;
  query.args = {"i"};
  query.stdout_mode = platform::ChildOutput::Pipe;
  auto run = platform::run_and_capture(query, 1 << 20, std::chrono::seconds(30), {});
  ASSERT_TRUE(run);
  ASSERT_NE(run->output.find("Formats:"), std::string::npos);
  EXPECT_EQ(parse_seven_zip_formats(run->output), SevenZipRarFormats{});
}

TEST_F(RarDecoding, FormatsListingRules) {
  EXPECT_EQ(parse_seven_zip_formats(seven_zip_formats_listing(true)), (SevenZipRarFormats{true, true}));
  EXPECT_EQ(parse_seven_zip_formats(seven_zip_formats_listing(false)), SevenZipRarFormats{});
  // The format without its codecs reads nothing: 7-Zip builds that leave the codec out exist.
  std::string formats_only = seven_zip_formats_listing(true);
  for (const char* codec : {"Rar1", "Rar2", "Rar3", "Rar5"}) {
    formats_only.replace(formats_only.find(std::string(codec) + "\n"), 5, std::string("Zzz") + codec[3] + "\n");
  }
  EXPECT_EQ(parse_seven_zip_formats(formats_only), SevenZipRarFormats{});
}

TEST_F(RarDecoding, A7zipIsAskedForItsFormatsOnce) {
  vlm::testing::write_file(dir_ / "payload", "");
  const auto program = write_fake_7zip(dir_.path(), dir_ / "payload");
  platform::ChildCommand command;
  command.program = program.string();
  command.env = platform::minimal_environment();
  EXPECT_EQ(seven_zip_rar_formats(command, {}), (SevenZipRarFormats{true, true}));
  EXPECT_EQ(seven_zip_rar_formats(command, {}), (SevenZipRarFormats{true, true}));
  EXPECT_EQ(vlm::testing::read_file(dir_ / "asked"), "i\n");
}

}  // namespace
}  // namespace vlm::archive
