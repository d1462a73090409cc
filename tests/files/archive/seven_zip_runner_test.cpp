// The 7-Zip runner judged against a stand-in program: the command line, output that does not
// match the catalogue, exit statuses, the time limit and cancellation.
#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "archive_builders.hpp"
#include "archive_test_support.hpp"
#include "core/platform/sanitizer_environment.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/intake.hpp"
#include "files/archive/listing.hpp"
#include "files/archive/seven_zip.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::archive {
namespace {

using namespace vlm::archive::testing;

// A file that is missing gives an empty list, not an error, so callers check the size or use `at`
// before relying on a line.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the real extraction code against a script that prints a prepared payload whatever the
// archive holds. The script leaves its arguments, environment and process id as files in `dir_`,
// where the tests read them after the run.
class FakeSevenZip : public ::testing::Test {
 protected:
  // The overrides outlive a single test, so they are cleared even after a failed assertion.
  // Otherwise a later test would look for a script whose folder has been deleted.
  void TearDown() override {
    set_seven_zip_program_for_tests(std::nullopt);
    set_seven_zip_time_limit_for_tests(std::nullopt);
  }
  // Extracts `archive` (kind by name) with the stand-in writing `output` and exiting `code`.
  Result<ExtractionResult> extract(const std::string& name, const std::string& archive, const std::string& output,
                                   int code = 0, bool hang = false, std::stop_token stop = {}) {
    vlm::testing::write_file(dir_ / "payload", output);
    set_seven_zip_program_for_tests(write_fake_7zip(dir_.path(), dir_ / "payload", code, hang).string());
    vlm::testing::write_file(dir_ / name, archive);
    auto fd = safe_fs::open_file_read((dir_ / name).string());
    auto kind = detect_archive_kind((dir_ / name).string(), fd->get());
    if (!kind) return std::unexpected(kind.error());
    // Only the raw descriptor number is passed on; `fd` keeps ownership and must live until the
    // extraction returns.
    return extract_archive_entries(fd->get(), *kind, (dir_ / "stage").string(), std::nullopt, stop);
  }
  vlm::testing::TempDir dir_;
};

// The expected output is the file contents joined without separators: 6 bytes of "plugin" and 4 of
// "text". The folder between them adds nothing, so the sizes in the catalogue are what split the
// stream.
const std::vector<ZipItem> kItems{{"Mod/a.esp", "plugin"}, {"Mod/b/", ""}, {"Mod/c.txt", "text"}};

TEST_F(FakeSevenZip, RunsTheFixedCommandLineOnThePrivateCopyWithAMinimalEnvironment) {
  auto r = extract("a.zip", build_zip(kItems), "plugintext");
  ASSERT_TRUE(r) << r.error().debug();
  const auto args = lines_of(dir_ / "args");
  ASSERT_EQ(args.size(), 9u);
  EXPECT_TRUE(std::filesystem::path(args[0]).filename().string().starts_with("vlm-extract-")) << args[0];
  // `-so` sends file data to standard output, and `-bso0` and `-bsp0` keep messages and progress
  // out of that stream. `--` ends the switches, so the last argument is taken as a file name.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"x", "-tzip", "-so", "-bso0", "-bsp0", "-mmt1", "--", "input"}));
  // The private copy is gone after the run.
  EXPECT_FALSE(std::filesystem::exists(args[0]));
  std::set<std::string> names;
  for (const auto& line : lines_of(dir_ / "env")) names.insert(line.substr(0, line.find('=')));
  names.erase("PWD");  // the shell sets these itself
  names.erase("SHLVL");
  names.erase("_");
  for (const auto& [name, value] : vlm::platform::sanitizer_environment()) names.erase(name);
  // This is an upper bound: a variable outside the list fails, while one of the four being absent
  // does not.
  for (const auto& n : names) EXPECT_TRUE(n == "PATH" || n == "LANG" || n == "HOME" || n == "TMPDIR") << n;
  EXPECT_EQ(r->files.size(), 2u);
  EXPECT_EQ(vlm::testing::read_file(dir_ / "stage/Mod/c.txt"), "text");
}

TEST_F(FakeSevenZip, OneOutputByteMoreThanTheCatalogueIsRefused) {
  auto r = extract("a.zip", build_zip(kItems), "plugintext!");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "7-Zip 输出超过已验证的归档大小");
}

// The first file takes 6 of the 9 bytes, leaving 3 for an entry declared as 4.
TEST_F(FakeSevenZip, OutputOneByteShortFailsOnTheLastEntry) {
  auto r = extract("a.zip", build_zip(kItems), "plugintex");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Mod/c.txt 实际大小与声明不符");
}

// Output that stops short: a program that ended well gave too little, one that failed or
// crashed says so itself.
struct ShortOutput {
  std::string name;
  int exit_code;  // negative: the signal it dies of
  std::string text;
};

// The base fixture already derives from `::testing::Test`, so only the parameter interface is
// added; `TestWithParam` would bring in a second `Test` base.
class FakeSevenZipShortOutput : public FakeSevenZip, public ::testing::WithParamInterface<ShortOutput> {};

TEST_P(FakeSevenZipShortOutput, FailsWithWhatEndedIt) {
  // "plugin" completes the first file and leaves nothing for `Mod/c.txt`, so all cases break at
  // the same point and only the way the program ends differs.
  auto r = extract("a.zip", build_zip(kItems), "plugin", GetParam().exit_code);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), GetParam().text);
  EXPECT_TRUE(archive_lock_is_free());
}

INSTANTIATE_TEST_SUITE_P(Endings, FakeSevenZipShortOutput,
                         ::testing::Values(ShortOutput{"ExitZero", 0, "Mod/c.txt 实际大小与声明不符"},
                                           ShortOutput{"ExitTwo", 2, "7-Zip 解压失败（exit code: 2）"},
                                           ShortOutput{"Crash", -SIGSEGV, "7-Zip 解压失败（signal: 11）"}),
                         [](const auto& info) { return info.param.name; });

// Upper case keeps every length the same, so the size checks pass and only the comparison with the
// hashes from the earlier pass can notice. That comparison comes after the files are written.
TEST_F(FakeSevenZip, OutputThatDiffersFromTheCheckPassIsRefused) {
  auto r = extract("a.zip", build_zip(kItems), "PLUGINtext");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "7-Zip 解压结果与预检的文件清单或 SHA-256 不符");
  // The staging folder and what was written stay for the caller.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "stage/Mod/a.esp"));
}

TEST_F(FakeSevenZip, AReaderThatStopsEarlyEndsTheRunWithItsErrorAndLeavesNoChild) {
  // The stand-in keeps running, its output open, after a byte more than the catalogue holds; the
  // reader refuses that byte, so the run must stop the child instead of waiting for it, and answer
  // what the reader found.
  const auto start = std::chrono::steady_clock::now();
  auto r = extract("a.zip", build_zip(kItems), "plugintext!", 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "7-Zip 输出超过已验证的归档大小");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // `at` throws if the script never recorded its id, which fails the test instead of reading past
  // an empty list.
  const auto pid = std::stoi(lines_of(dir_ / "pid").at(0));
  // Signal 0 delivers nothing and only asks whether the process exists. A child that was killed
  // but not waited for would still count as existing, so ESRCH also proves that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "7-Zip stand-in " << pid << " still exists";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(archive_lock_is_free());
}

// Complete, matching output is not enough: the exit status is still checked after the last byte.
TEST_F(FakeSevenZip, ExitStatusTwoFailsAfterACorrectOutput) {
  auto r = extract("a.zip", build_zip(kItems), "plugintext", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnsafeArchive);
  EXPECT_EQ(r.error().text(), "7-Zip 解压失败（exit code: 2）");
}

TEST_F(FakeSevenZip, AHangingRunIsStoppedByTheTimeLimitAndBothLocksAreFreeAfterwards) {
  set_seven_zip_time_limit_for_tests(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  // A placeholder, needed because the result must outlive the block that holds the lock.
  Result<ExtractionResult> r = std::unexpected(AppError::other("not run"));
  {
    // Held across the whole run to show that a timed-out extraction under this lock returns, and
    // that the lock can be taken again once the block ends.
    auto transaction_lock = storage_location::lock_global_state();
    r = extract("a.zip", build_zip(kItems), "plugintext", 0, true);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("7-Zip 运行超过时间限制")) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(archive_lock_is_free());
  auto again = storage_location::lock_global_state();
  EXPECT_TRUE(again.owns_lock());
}

TEST_F(FakeSevenZip, CancellationStopsTheChildAndReportsCancelled) {
  std::stop_source stop;
  // The stop request comes from another thread because `extract` blocks this one until the run is
  // over.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = extract("a.zip", build_zip(kItems), "plugintext", 0, true, stop.get_token());
  // Must come before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that was not joined ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  // No time limit is overridden here and the normal one starts at 600 seconds, so ending this soon
  // can only come from the stop request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(archive_lock_is_free());
}

TEST_F(FakeSevenZip, GzipTarOutputGoesWholeToTheTarReader) {
  std::string tar = tar_file("Mod/a.txt", "hello") + tar_end();
  // A gzip archive that the in-process pass reads; the stand-in hands back the tar itself.
  const std::string gz = gzip_data(tar);
  // The payload is the tar with its headers, not the joined file contents. Success means the
  // output was parsed as a tar instead of being split by entry sizes.
  auto r = extract("a.tar.gz", gz, tar);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(lines_of(dir_ / "args")[2], "-tgzip");
}

TEST_F(FakeSevenZip, RarDataCheckRunsWithTheMemorySwitchAndComparesCrcs) {
  // The second file is written without a CRC. Its payload "NOCRC" differs from "nocrc" and still
  // passes, because there is no stored value to compare it with.
  const std::string rar = build_rar5(
      {{"Mod/a.esp", "plugin", false, 1, 0100644}, {"Mod/n.txt", "nocrc", false, 1, 0100644, std::nullopt, true}});
  vlm::testing::write_file(dir_ / "payload", "pluginNOCRC");
  set_seven_zip_program_for_tests(write_fake_7zip(dir_.path(), dir_ / "payload").string());
  auto listed = [&](const std::string& bytes) {
    // Listing, not extraction, triggers the data check here, and the archive bytes are the same
    // both times.
    vlm::testing::write_file(dir_ / "m.rar", bytes);
    return list_archive_page((dir_ / "m.rar").string(), {});
  };
  auto ok = listed(rar);
  ASSERT_TRUE(ok) << ok.error().debug();
  const auto args = lines_of(dir_ / "args");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"x", "-trar5", "-so", "-bso0", "-bsp0", "-mmt1", "-smemx256m", "--", "input"}));
  // Only the payload changes; the script reads it anew on each run. "pluGin" has the right length,
  // so the CRC is the check that fails.
  vlm::testing::write_file(dir_ / "payload", "pluGinNOCRC");
  auto bad = listed(rar);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "RAR 条目 CRC32 校验失败");
}

TEST_F(FakeSevenZip, RarExtractionIntoStaging) {
  const std::string rar = build_rar4({{"Mod", "", true, 2, 0x10}, {"Mod\\a.esp", "plugin"}});
  auto r = extract("a.rar", rar, "plugin");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(lines_of(dir_ / "args")[2], "-trar");
  // The catalogue name uses a backslash, yet the file lands inside a real `Mod` folder: the
  // separator is converted on the way to the staging folder.
  EXPECT_EQ(vlm::testing::read_file(dir_ / "stage/Mod/a.esp"), "plugin");
}

TEST(SevenZipRunner, CommonRootOfEntryNames) {
  using Names = std::vector<std::string>;
  // Names under `__MACOSX` are left out of the decision, and when nothing else remains, as further
  // down, there is no root.
  EXPECT_EQ(archive_common_root(Names{"Mod/a.txt", "Mod/b/", "__MACOSX/Mod/._a.txt"}), "Mod");
  // A file at the top level rules out a common root, even when there is just one folder.
  EXPECT_EQ(archive_common_root(Names{"Mod/a.txt", "readme.txt"}), std::nullopt);
  EXPECT_EQ(archive_common_root(Names{"Mod/a.txt", "Other/b.txt"}), std::nullopt);
  EXPECT_EQ(archive_common_root(Names{"Mod/"}), "Mod");
  EXPECT_EQ(archive_common_root(Names{"__MACOSX/a", "__MACOSX/b"}), std::nullopt);
  // A leading "./" is skipped and a backslash counts as a separator, so both names start in `Mod`.
  EXPECT_EQ(archive_common_root(Names{"./Mod/a", "Mod\\b"}), "Mod");
}

TEST(SevenZipRunner, TimeLimitGrowsWithTheArchive) {
  EXPECT_EQ(seven_zip_time_limit(0), std::chrono::seconds(600));
  // 2 GiB is 2048 MiB and adds 512 seconds to the base of 600, which works out at one second per 4
  // MiB.
  EXPECT_EQ(seven_zip_time_limit(2ull << 30), std::chrono::seconds(600 + 512));
}

TEST(SevenZipRunner, FindsTheInstalledProgram) {
  // With the resource folder pointing nowhere, the program must be found elsewhere, so this test
  // needs a `7zz` installed on the machine.
  set_resource_folder("/nonexistent-resources");
  auto command = locate_7zip();
  ASSERT_TRUE(command) << command.error().debug();
  EXPECT_TRUE(command->program.ends_with("/7zz"));
}

}  // namespace
}  // namespace vlm::archive
