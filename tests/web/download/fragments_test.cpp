/*
 * Runs the resumable-download functions against a real temporary folder: scanning for a fragment
 * to resume, creating one, committing it and discarding it. On disk a fragment is a pair of files
 * that share an id, ".part" for the bytes and ".json" for the metadata, and a ".rejected" file
 * with that id takes it out of use. The fixture gives each test a fresh folder and writes such
 * pairs into it, and the tests judge the result by the returned value and by what is left on disk.
 */
#include "web/download/fragments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fakes/temp_dir.hpp"

namespace vlm::download {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Serves both as the folder name and as the fingerprint in the sidecars, so a pair written by put
// matches the scan unless a case changes it.
constexpr const char* kFingerprint = "fp";
const std::string kId1 = "11111111-1111-4111-8111-111111111111";
const std::string kId2 = "22222222-2222-4222-8222-222222222222";

// The members are public because the SkipCase lambdas, which are not members themselves, call put
// and use folder_.
class Fragments : public ::testing::Test {
 public:
  void SetUp() override {
    // The temporary path may itself pass through a link. Resolving it here means that a refusal
    // for a link can only come from a link the test made.
    downloads_ = fs::canonical(dir_.path());
    folder_ = downloads_ / kFingerprint;
    fs::create_directory(folder_);
  }
  // The defaults describe a fragment that can be resumed, with a strong etag and no known total. A
  // skip case changes one argument, so that alone explains the skip.
  void put(const std::string& id, std::size_t length, const std::string& etag = "\"e\"",
           std::optional<std::uint64_t> total = std::nullopt) {
    write_file(folder_ / (id + ".part"), std::string(length, 'x'));
    write_file(folder_ / (id + ".json"), partial_meta_json(PartialMeta{id, kFingerprint, etag, total}));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir dir_;
  fs::path downloads_;
  fs::path folder_;
};

TEST_F(Fragments, ScanPicksTheLongestUsableFragment) {
  put(kId1, 100);
  put(kId2, 250);
  // Neither of the next two sidecars may win or make the scan fail: one is not named by an id, the
  // other has no ".part" beside it.
  write_file(folder_ / "not-an-id.json", "{}");
  write_file(folder_ / "33333333-3333-4333-8333-333333333333.json",
             partial_meta_json(PartialMeta{"33333333-3333-4333-8333-333333333333", kFingerprint, "\"e\"", {}}));
  // The largest possible limit leaves length as the deciding factor: 250 bytes beat 100, and the
  // resume offset equals that length.
  auto got = resume_scan(folder_, kFingerprint, UINT64_MAX);
  ASSERT_TRUE(got) << got.error().debug();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->meta.id, kId2);
  EXPECT_EQ((*got)->resume_offset, 250u);
}

struct SkipCase {
  const char* name;
  std::function<void(Fragments&)> arrange;
};

class ScanSkips : public Fragments, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(ScanSkips, Fragment) {
  GetParam().arrange(*this);
  // The limit of 1000 puts the 1001-byte case just over it. A skipped fragment is a successful
  // scan with an empty result, not an error.
  auto got = resume_scan(folder_, kFingerprint, 1000);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_FALSE(*got);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanSkips,
    ::testing::Values(
        SkipCase{"quarantined",
                 [](Fragments& f) {
                   f.put(kId1, 100);
                   write_file(f.folder_ / (kId1 + ".rejected"), "x");
                 }},
        SkipCase{"complete_already", [](Fragments& f) { f.put(kId1, 100, "\"e\"", 100); }},
        SkipCase{"over_the_byte_limit", [](Fragments& f) { f.put(kId1, 1001); }},
        SkipCase{"empty_fragment", [](Fragments& f) { f.put(kId1, 0); }},
        SkipCase{"no_etag", [](Fragments& f) { f.put(kId1, 100, ""); }},
        SkipCase{"weak_etag", [](Fragments& f) { f.put(kId1, 100, "W/\"x\""); }},
        SkipCase{"other_fingerprint",
                 [](Fragments& f) {
                   write_file(f.folder_ / (kId1 + ".part"), "xx");
                   // The pair lies in the right folder, but its sidecar names another fingerprint,
                   // so its location alone does not make it usable.
                   write_file(f.folder_ / (kId1 + ".json"), partial_meta_json(PartialMeta{kId1, "other", "\"e\"", {}}));
                 }},
        SkipCase{"extra_key",
                 [](Fragments& f) {
                   write_file(f.folder_ / (kId1 + ".part"), "xx");
                   write_file(f.folder_ / (kId1 + ".json"),
                              R"({"id":")" + kId1 + R"(","fingerprint":"fp","etag":"\"e\"","total":null,"x":1})");
                 }},
        SkipCase{"oversized_sidecar",
                 [](Fragments& f) {
                   write_file(f.folder_ / (kId1 + ".part"), "xx");
                   // Trailing spaces keep the JSON valid, so only the size of the sidecar can rule
                   // it out.
                   write_file(f.folder_ / (kId1 + ".json"), R"({"id":")" + kId1 +
                                                                R"(","fingerprint":"fp","etag":"\"e\"","total":null})" +
                                                                std::string(5000, ' '));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The pair under kId1 is an ordinary leftover and goes. The pair under kId2 has a ".rejected"
// file, so all three of its files must survive.
TEST_F(Fragments, CommitTidiesLeftoversButKeepsQuarantinedFiles) {
  put(kId1, 10);
  put(kId2, 20);
  write_file(folder_ / (kId2 + ".rejected"), "来源 hash 校验失败");
  auto fresh = create_fragment(downloads_, folder_, kFingerprint, "\"e\"", 5);
  ASSERT_TRUE(fresh) << fresh.error().debug();
  ASSERT_EQ(::write(fresh->fd.get(), "hello", 5), 5);
  const auto final_path = folder_ / (fresh->meta.id + "-mod.zip");
  const auto id = fresh->meta.id;
  ASSERT_TRUE(commit_download(folder_, *fresh, final_path, 5));
  EXPECT_EQ(read_file(final_path), "hello");
  std::vector<std::string> expected{id + "-mod.zip", kId2 + ".json", kId2 + ".part", kId2 + ".rejected"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

TEST_F(Fragments, CommitRefusesAFragmentReplacedAfterVerification) {
  auto fresh = create_fragment(downloads_, folder_, kFingerprint, "\"e\"", 5);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(::write(fresh->fd.get(), "hello", 5), 5);
  // The open descriptor follows the renamed file while the path now names another one. Both hold
  // five bytes, so a size check could not tell them apart.
  fs::rename(fresh->path, folder_ / "moved-away");
  write_file(fresh->path, "evil!");
  const auto final_path = folder_ / "final.zip";
  auto committed = commit_download(folder_, *fresh, final_path, 5);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), AppError::denied("下载片段已被移动或替换"));
  EXPECT_FALSE(fs::exists(final_path));
}

TEST_F(Fragments, DiscardRemovesTheFragmentAndItsSidecar) {
  auto fresh = create_fragment(downloads_, folder_, kFingerprint, std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh);
  discard_fragment(downloads_, folder_, *fresh);
  EXPECT_TRUE(names().empty());
}

TEST_F(Fragments, FolderReplacedByALinkIsRefused) {
  fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::path link = downloads_ / "linked";
  fs::create_directory_symlink(elsewhere, link);
  auto created = create_fragment(downloads_, link, kFingerprint, std::nullopt, std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), AppError::denied("下载目录不得是符号链接"));
}

}  // namespace
}  // namespace vlm::download
