// The payload cache of a library archive made from real archives by the real 7-Zip, through a
// wrapper that logs each run so that extractions can be counted.
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "files/archive/listing.hpp"
#include "files/archive/seven_zip.hpp"
#include "library_fixture.hpp"
#include "mods/install_library/payload_cache.hpp"

namespace vlm::install_library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

// The ChangedByte case overwrites this with a text of the same 12 bytes in length, so keep the two
// lengths equal when editing either.
const std::string kPlugin = "plugin bytes";
const std::string kTexture(5000, 't');

std::string sha256_of(std::string_view bytes) { return util::hex_encode(util::sha256(bytes)); }

// An archive of "Mod/a.esp", "Mod/t/b.dds" and the empty "Mod/e/" made with `7zz a`, its library
// entry and verified listing, and 7-Zip run through a logging wrapper.
class CacheBench {
 public:
  // Builds the source tree, packs it, installs the wrapper and fills the verified listing, in that
  // order. Failures throw, because GoogleTest's fatal assertions cannot be used in a constructor.
  explicit CacheBench(const std::string& format) {
    const fs::path source = fixture_.temp().path() / "source";
    vlm::testing::write_file(source / "Mod" / "a.esp", kPlugin);
    vlm::testing::write_file(source / "Mod" / "t" / "b.dds", kTexture);
    fs::create_directories(source / "Mod" / "e");
    const fs::path archive = fixture_.temp().path() / ("mod." + format);
    // The cd makes the member names start at Mod/ instead of carrying the temporary folder's path.
    const std::string made = "cd '" + source.native() + "' && 7zz a -t" + format + " '" + archive.native() +
                             "' Mod >/dev/null 2>&1";
    if (std::system(made.c_str()) != 0) throw std::runtime_error("7zz a failed");
    log_ = fixture_.temp().path() / "7zz.log";
    wrapper_ = fixture_.temp().path() / "7zz-logged";
    // With exec the shell is replaced by 7-Zip, so its exit status and output reach the caller
    // unchanged.
    write_wrapper("exec /usr/bin/7zz \"$@\"");
    // The override outlives this object unless it is cleared, which is the destructor's task.
    archive::set_seven_zip_program_for_tests(wrapper_.native());

    const std::string bytes = vlm::testing::read_file(archive);
    entry_ = fixture_.entry("Mod." + format, bytes);
    // The entry takes the hash of the real archive bytes. The tests later expect the finished
    // cache folder to bear this hash as its name.
    entry_.sha256 = sha256_of(bytes);
    auto listed = archive::list_archive_for_install(entry_.payload_path.native(), entry_.sha256, {});
    if (!listed) throw std::runtime_error(listed.error().display());
    listing_.entries = listed->entries;
    // The hashes come from the constants that were packed, not from extracted files, so the cache
    // is held against an independent value. The empty folder Mod/e has no hash and is not part of
    // the count of two.
    listing_.file_sha256 = {{"Mod/a.esp", sha256_of(kPlugin)}, {"Mod/t/b.dds", sha256_of(kTexture)}};
    listing_.file_count = 2;
  }
  ~CacheBench() { archive::set_seven_zip_program_for_tests(std::nullopt); }

  // Replaces the script with one that logs its first argument, the 7-Zip command, and then does
  // what run says. The stream is a temporary, so the file is closed before its permissions are
  // set.
  void write_wrapper(std::string_view run) const {
    std::ofstream(wrapper_) << "#!/bin/sh\necho \"$1\" >> '" << log_.native() << "'\n" << run << "\n";
    fs::permissions(wrapper_, fs::perms::owner_all);
  }
  // Counts the logged "x" commands; other 7-Zip commands are passed over, and a log that does not
  // exist gives zero.
  std::size_t extractions() const {
    std::ifstream in(log_);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line == "x" ? 1 : 0;
    return count;
  }
  Result<VerifiedFiles> ensure(std::stop_token cancel = {}) const {
    return ensure_library_payload_cache(fixture_.roots(), entry_, listing_, cancel);
  }
  fs::path cache() const { return entry_.payload_cache_dir(); }
  const LibraryInstallEntry& entry() const { return entry_; }
  // Lists finished caches and build folders alike, which lets a test prove that no build folder is
  // left. A base that was never created counts as empty.
  std::vector<std::string> base_names() const {
    std::vector<std::string> names;
    if (!fs::exists(entry_.payload_cache_base)) return names;
    for (const auto& item : fs::directory_iterator(entry_.payload_cache_base)) names.push_back(item.path().filename());
    return names;
  }

 private:
  LibraryFixture fixture_;
  fs::path log_;
  fs::path wrapper_;
  LibraryInstallEntry entry_;
  VerifiedArchiveListing listing_;
};

// GoogleTest makes a new fixture for each test and format, so no test sees the cache or the log of
// another.
class PayloadCache : public ::testing::TestWithParam<std::string> {
 protected:
  CacheBench bench_{GetParam()};
};

TEST_P(PayloadCache, ExtractsOnceAndOnlyVerifiesAfterwards) {
  const auto first = bench_.ensure();
  ASSERT_TRUE(first) << first.error().display();
  const fs::path cache = bench_.cache();
  EXPECT_EQ(*first,
            (VerifiedFiles{{cache / "Mod/a.esp", sha256_of(kPlugin)}, {cache / "Mod/t/b.dds", sha256_of(kTexture)}}));
  EXPECT_EQ(sha256_of(vlm::testing::read_file(cache / "Mod/t/b.dds")), sha256_of(kTexture));
  // An empty folder does not appear in the returned file map, so it needs a check of its own.
  EXPECT_TRUE(fs::is_directory(cache / "Mod/e"));
  const auto second = bench_.ensure();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, *first);
  // Two calls but one logged extraction: the second call returned the same map from the existing
  // cache.
  EXPECT_EQ(bench_.extractions(), 1u);
  EXPECT_EQ(bench_.base_names(), std::vector<std::string>{bench_.entry().sha256});
}

TEST_P(PayloadCache, AFailedExtractionLeavesNoCacheAndNoBuildFolder) {
  // The swap comes after the constructor, whose listing still needs a working 7-Zip. From here
  // each run logs its command and fails.
  bench_.write_wrapper("exit 2");
  EXPECT_FALSE(bench_.ensure());
  EXPECT_EQ(bench_.base_names(), std::vector<std::string>());
}

TEST_P(PayloadCache, ACancelledBuildLeavesNoCacheAndNoBuildFolder) {
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on timing.
  stop.request_stop();
  const auto cancelled = bench_.ensure(stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(bench_.base_names(), std::vector<std::string>());
}

TEST_P(PayloadCache, TheProgramsEndStopsABuildAsACancelDoes) {
  util::reset_program_stop();
  util::request_program_stop();
  const auto stopped = bench_.ensure();
  // The flag is shared by the whole process. It is cleared before the assertions, since a failed
  // ASSERT returns at once and would leave it set for later tests.
  util::reset_program_stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(bench_.base_names(), std::vector<std::string>());
}

TEST_P(PayloadCache, ABuildFolderACrashLeftIsSweptAtTheNextCall) {
  // The leftover has the name form of a build folder. Once the next call is done, just the
  // finished cache may remain in the base.
  vlm::testing::write_file(bench_.entry().payload_cache_base / ".build_00000000-0000-4000-8000-000000000000" / "a", "x");
  const auto made = bench_.ensure();
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(bench_.base_names(), std::vector<std::string>{bench_.entry().sha256});
}

INSTANTIATE_TEST_SUITE_P(Formats, PayloadCache, ::testing::Values("zip", "7z"), [](const auto& info) { return info.param; });

struct TamperCase {
  std::string name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and work on the
  // cache path alone.
  void (*tamper)(const fs::path& cache);
  // Left empty when the expected message contains the cache path, which is known only at run time;
  // the test then builds the text.
  std::string text;
};

void PrintTo(const TamperCase& c, std::ostream* out) { *out << c.name; }

class TamperedCache : public ::testing::TestWithParam<TamperCase> {};

TEST_P(TamperedCache, IsRefusedAtItsNextUse) {
  CacheBench bench("zip");
  ASSERT_TRUE(bench.ensure());
  GetParam().tamper(bench.cache());
  const auto again = bench.ensure();
  ASSERT_FALSE(again);
  const std::string expected = GetParam().text.empty() ? "管理器目录已被链接或其他文件替换: " + bench.cache().native()
                                                       : GetParam().text;
  EXPECT_EQ(again.error().text(), expected) << again.error().display();
}

const std::string kUnverified = "模组库缓存载荷含未验证的文件、目录或链接";

// Each row changes one thing in a finished cache. ChangedByte keeps the size, so it takes the hash
// to notice it, whereas AppendedByte grows the file from 12 to 13 bytes and is reported as a size
// change. Folders count as well: an extra empty one and a missing empty one are both refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TamperedCache,
    ::testing::Values(
        TamperCase{"ChangedByte", [](const fs::path& c) { vlm::testing::write_file(c / "Mod/a.esp", "plugin bytez"); },
                   kUnverified},
        TamperCase{"ExtraEmptyFolder", [](const fs::path& c) { fs::create_directory(c / "Mod/extra"); }, kUnverified},
        TamperCase{"LinkInPlaceOfAFolder",
                   [](const fs::path& c) {
                     // The folder moves out of the cache and a link to it takes its place. The
                     // content read through the link is still correct, so the link itself must be
                     // what is refused.
                     fs::rename(c / "Mod/t", c / "../moved");
                     fs::create_directory_symlink(c / "../moved", c / "Mod/t");
                   },
                   kUnverified},
        TamperCase{"AppendedByte", [](const fs::path& c) { std::ofstream(c / "Mod/a.esp", std::ios::app) << "!"; },
                   "模组库缓存文件大小已变化"},
        TamperCase{"EmptyFolderGone", [](const fs::path& c) { fs::remove(c / "Mod/e"); },
                   "模组库缓存载荷缺少已验证的文件或目录"},
        TamperCase{"LinkedCacheFolder",
                   [](const fs::path& c) {
                     // The same trick on the cache folder as a whole, which gives a different
                     // error, one that names the replaced folder.
                     fs::rename(c, c.parent_path() / "real");
                     fs::create_directory_symlink(c.parent_path() / "real", c);
                   },
                   ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::install_library
