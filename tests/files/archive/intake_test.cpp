// Recognising an archive's kind, the verified private copy, the payload digests and the lock.
#include <gtest/gtest.h>

#include <thread>

#include "archive_builders.hpp"
#include "archive_test_support.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/ascii_text.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/intake.hpp"

namespace vlm::archive {
namespace {

using namespace vlm::archive::testing;

// One row writes `bytes` under the name `file` and gives what must come back. `name` becomes the
// suffix of the test's own name, so it has to be unique and may hold letters, digits and
// underscores.
struct KindCase {
  std::string name;
  std::string file;
  std::string bytes;
  std::string expected;  // kind text or error text
};
class DetectKind : public ::testing::TestWithParam<KindCase> {};

// Detection gets both the path and an open descriptor, so a row can set name against content. The
// rows with empty bytes show that a known extension is enough: "Mod.PAK" with nothing in it is
// still "zip".
TEST_P(DetectKind, ByNameThenBySignature) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / GetParam().file, GetParam().bytes);
  auto fd = safe_fs::open_file_read((dir / GetParam().file).string());
  ASSERT_TRUE(fd);
  auto kind = detect_archive_kind((dir / GetParam().file).string(), fd->get());
  const std::string got = kind ? std::string(archive_kind_text(*kind)) : kind.error().text();
  // The refusal of unknown content names the path, checked in full below.
  if (GetParam().expected.ends_with(": ")) {
    EXPECT_TRUE(got.starts_with(GetParam().expected)) << got;
  } else {
    EXPECT_EQ(got, GetParam().expected);
  }
}

// Four signature bytes and 20 zeros make 24 bytes, less than a zip local file header's fixed 30.
// The rows that use it therefore test the signature, not a readable archive.
const std::string kZipBytes = std::string("PK\x03\x04", 4) + std::string(20, '\0');

// The explicit lengths keep the zero bytes: without the 7, the RAR 4 signature would lose its
// final zero and the gzip one would end after three bytes. The two rows with `kZipBytes` differ by
// name alone: "a.bin" falls through to the signature and is a zip, while "a.rar" is held to its
// extension and refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectKind,
    ::testing::Values(KindCase{"pak_upper_case", "Mod.PAK", "", "zip"}, KindCase{"mrpack", "pack.mrpack", "", "zip"},
                      KindCase{"jar_upper_case", "x.JAR", "", "zip"}, KindCase{"tgz_upper_case", "x.TGZ", "", "tar"},
                      KindCase{"tar_xz_by_name", "x.tar.xz", "", "tar"}, KindCase{"sevenz", "readme.7z", "", "7z"},
                      KindCase{"gzip_signature", "data", std::string("\x1F\x8B\x08\x00\x00\x00\x00", 7), "tar"},
                      KindCase{"zip_named_rar", "a.rar", kZipBytes, "RAR 文件头无效、已截断或不受支持"},
                      KindCase{"zip_named_bin", "a.bin", kZipBytes, "zip"},
                      KindCase{"five_unknown_bytes", "five", "abcde", "无法识别归档格式: "},
                      KindCase{"six_byte_empty_zip", "six", std::string("PK\x05\x06\0\0", 6), "zip"},
                      KindCase{"rar4_signature_only", "r", std::string("Rar!\x1A\x07\x00", 7), "rar"},
                      KindCase{"rar5_signature_only", "r5", std::string("Rar!\x1A\x07\x01\x00", 8), "rar"},
                      KindCase{"unknown_content", "blob", "hello world", "无法识别归档格式: "}),
    [](const auto& info) { return info.param.name; });

TEST(DetectKindText, UnsupportedNamesThePath) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "blob", "hello world");
  auto fd = safe_fs::open_file_read((dir / "blob").string());
  auto kind = detect_archive_kind((dir / "blob").string(), fd->get());
  ASSERT_FALSE(kind);
  // The table above compares texts, so the error's kind is checked here.
  EXPECT_EQ(kind.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(kind.error().text(), "无法识别归档格式: " + (dir / "blob").string());
}

TEST(VerifiedCopy, CopiesHashesAndRemovesItsFolder) {
  vlm::testing::TempDir dir;
  const std::string bytes = "Rar!\x1A\x07\x01\x00 and more";
  vlm::testing::write_file(dir / "a", bytes);
  auto fd = safe_fs::open_file_read((dir / "a").string());
  std::string folder;
  {
    // Ten hex digits and an "X" can never equal a 64-digit digest. The answer is the ordinary
    // mismatch text, not a separate complaint about the format.
    auto copy = copy_archive_verified(fd->get(), sha256_hex(bytes).substr(0, 10) + "X", {});
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().text(), "归档副本 SHA-256 与预期不符");
  }
  {
    const std::string upper = util::ascii_uppercase(sha256_hex(bytes));
    // The same descriptor went into the refused call before, yet the whole content is expected, so
    // a copy must not depend on the file position an earlier call left.
    auto copy = copy_archive_verified(fd->get(), upper, {});
    ASSERT_TRUE(copy) << copy.error().debug();
    // The path is saved as a string because the copy object is destroyed at the end of this block,
    // and its folder has to be gone after that.
    folder = copy->folder();
    EXPECT_TRUE(std::filesystem::path(folder).filename().string().starts_with("vlm-extract-"));
    EXPECT_EQ(vlm::testing::read_file(copy->copy_path()), bytes);
    // Index 6 is the seventh signature byte: 0x01 in RAR 5, 0x00 in RAR 4.
    EXPECT_EQ(copy->header()[6], 0x01);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(VerifiedCopy, RefusesACopyThatDoesNotFit) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "a", std::string(1000, 'x'));
  auto fd = safe_fs::open_file_read((dir / "a").string());
  // 67,108,864 bytes are held back from use, which leaves 999 for a file of 1000: one byte short,
  // and the error reports the 999.
  set_free_bytes_override_for_tests(67'108'864 + 999);
  auto copy = copy_archive_verified(fd->get(), std::nullopt, {});
  // The override outlives the test unless it is cleared. It is cleared before the first assertion
  // because a failing ASSERT returns at once, and later tests in this process would then see the
  // false figure.
  set_free_bytes_override_for_tests(std::nullopt);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().text(), "磁盘空间不足：需要 1000 字节，可用 999 字节");
}

TEST(PayloadDigest, MatchesIgnoringCaseAndRewinds) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "p", "payload");
  auto fd = safe_fs::open_file_read((dir / "p").string());
  const std::string upper = util::ascii_uppercase(sha256_hex("payload"));
  ASSERT_TRUE(verify_payload_sha256(fd->get(), upper, {}));
  char first = 0;
  // Checking the digest reads the file through this descriptor. Were it left at the end, this read
  // would return 0 instead of 1.
  ASSERT_EQ(::read(fd->get(), &first, 1), 1);
  EXPECT_EQ(first, 'p');
  EXPECT_EQ(outcome_text(verify_payload_sha256(fd->get(), sha256_hex("other"), {})), "载荷 SHA-256 在归档验证期间已变化");
  // This call takes a path, not a descriptor, and its value is the file's SHA-256 in hex.
  EXPECT_EQ(verify_payload_length((dir / "p").string(), {}).value(), sha256_hex("payload"));
}

TEST(ArchiveLockWait, AWaitingReadIsCancelledPromptly) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "a.zip", build_zip({{"a.txt", "x"}}));
  // Nothing uses `held` again, but its lifetime keeps the lock taken until the test ends, so the
  // read below has to wait.
  auto held = acquire_archive_lock({});
  ASSERT_TRUE(held);
  std::stop_source stop;
  auto fd = safe_fs::open_file_read((dir / "a.zip").string());
  // The stop token reaches the read inside the catalogue; `open_archive_copy` has no parameter for
  // one.
  auto catalog = *new_archive_catalog(std::nullopt, kTestDiskBudget, stop.get_token());
  // The clock starts before the canceller does, so the read cannot have waited less than its sleep.
  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto r = open_archive_copy(fd->get(), ArchiveKind::Zip, catalog, std::nullopt, std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before any assertion: a failing ASSERT returns, and destroying a thread that is still
  // joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  // A read that failed at once, without waiting for the lock, would be caught here. The bound is
  // 10 ms below the canceller's sleep.
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  // Loose on purpose: a loaded machine delays the waiting thread, but it never waits on.
  EXPECT_LT(waited, std::chrono::milliseconds(100 + 2000));
}

TEST(ReadCatalog, CancellationWinsOverTheReadersError) {
  vlm::testing::TempDir dir;
  std::stop_source stop;
  // Stopped before the read begins, on content that is no zip either. Both errors are possible,
  // and the caller must see the cancellation.
  stop.request_stop();
  vlm::testing::write_file(dir / "bad.zip", "not a zip at all, truncated");
  auto fd = safe_fs::open_file_read((dir / "bad.zip").string());
  auto catalog = *new_archive_catalog(std::nullopt, kTestDiskBudget, stop.get_token());
  auto r = read_archive_catalog(fd->get(), ArchiveKind::Zip, catalog, std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
}

TEST(ReadCatalog, RarWithoutAVerifiedCopyIsRefused) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "a.rar", build_rar5({{"a", "x", false, 1, 0100644}}));
  auto fd = safe_fs::open_file_read((dir / "a.rar").string());
  auto catalog = *new_archive_catalog(std::nullopt, kTestDiskBudget, {});
  // The last argument is the verified copy. A well-formed RAR 5 is still refused when it is null.
  EXPECT_EQ(outcome_text(read_archive_catalog(fd->get(), ArchiveKind::Rar, catalog, std::nullopt, nullptr)),
            "缺少已验证的 RAR 副本");
}

TEST(ReadCatalog, RarDeclaredSizesAboveTheDiskBudget) {
  vlm::testing::TempDir dir;
  // Each member declares 80 bytes and fits the budget of 100 alone; together they declare 160, so
  // it is the sum that is refused.
  auto catalog = read_catalog(
      dir, "a.rar",
      build_rar5({{"a", std::string(80, 'a'), false, 1, 0100644}, {"b", std::string(80, 'b'), false, 1, 0100644}}),
      ArchiveKind::Rar, 100);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().text(), "RAR 声明解压大小超过可用磁盘预算");
}

}  // namespace
}  // namespace vlm::archive
