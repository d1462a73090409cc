// Listings and extraction through the real 7-Zip: what a listing reports, the digest checks
// around it, and archives made by the creation step that extract back to the same files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive_builders.hpp"
#include "archive_test_support.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/compress.hpp"
#include "files/archive/listing.hpp"
#include "files/archive/seven_zip.hpp"

namespace vlm::archive {
namespace {

using namespace vlm::archive::testing;

TEST(Listing, ZipWithOneTopFolderListsItsStrippedRoot) {
  vlm::testing::TempDir dir;
  // The trailing slash makes "Mod/b/" a folder entry. "plugin" is 6 bytes, which is the whole
  // total size.
  const std::string zip = build_zip({{"Mod/a.esp", "plugin"}, {"Mod/b/", ""}});
  vlm::testing::write_file(dir / "a.zip", zip);
  auto listing = list_archive_for_install((dir / "a.zip").string(), sha256_hex(zip), {});
  ASSERT_TRUE(listing) << listing.error().debug();
  // An ordered JSON object keeps the order in which fields were inserted, so comparing the dumped
  // string also fixes the field order, not just the values.
  nlohmann::ordered_json json;
  to_json(json, *listing);
  EXPECT_EQ(json.dump(),
            R"({"format":"zip","entries":[{"path":"Mod/a.esp","is_dir":false,"size":6,"compressed_size":6},)"
            R"({"path":"Mod/b/","is_dir":true,"size":0,"compressed_size":0}],"total_size":6,"stripped_root":"Mod"})");
}

TEST(Listing, StrippedRootRules) {
  vlm::testing::TempDir dir;
  // Lists a zip of the given items, rewriting the same file each time. A failed listing gives
  // "failed" instead of no value, because two of the cases expect no value and would otherwise
  // match a failure.
  auto root_of = [&](const std::vector<ZipItem>& items) {
    vlm::testing::write_file(dir / "r.zip", build_zip(items));
    auto listing = list_archive_page((dir / "r.zip").string(), {});
    EXPECT_TRUE(listing) << listing.error().debug();
    return listing ? listing->stripped_root : std::optional<std::string>("failed");
  };
  EXPECT_EQ(root_of({{"Mod/a.esp", "x"}, {"readme.txt", "y"}}), std::nullopt);
  // A `__MACOSX` tree does not count as a second top-level name, whereas the loose "readme.txt" in
  // the case before does and leaves no root to strip. An empty archive has none either.
  EXPECT_EQ(root_of({{"Mod/a.esp", "x"}, {"__MACOSX/Mod/._a.esp", "y"}}), "Mod");
  EXPECT_EQ(root_of({}), std::nullopt);
}

TEST(Listing, PreviewPages) {
  ArchiveListing listing;
  for (int i = 0; i < 60; ++i) listing.entries.push_back({"f" + std::to_string(i), 1, 1, false});
  // With neither offset nor limit the result is the plain listing, without the paging fields.
  auto whole = archive_listing_page(listing, std::nullopt, std::nullopt);
  EXPECT_FALSE(whole.contains("total_entries"));
  EXPECT_EQ(whole["entries"].size(), 60u);
  // The offset comes first, then the limit: from 40, a limit of 50 reaches past the 60 entries, so
  // 20 come back and `next_offset` is null. From 0 the same limit stops at 50, which is the next
  // offset.
  auto tail = archive_listing_page(listing, 40, 50);
  EXPECT_EQ(tail["entries"].size(), 20u);
  EXPECT_EQ(tail["total_entries"], 60);
  EXPECT_TRUE(tail["next_offset"].is_null());
  auto first = archive_listing_page(listing, 0, 50);
  EXPECT_EQ(first["next_offset"], 50);
  EXPECT_EQ(archive_listing_page(listing, 0, 1000)["entries"].size(), 60u);
  // An offset past the end gives an empty page, not an error.
  EXPECT_EQ(archive_listing_page(listing, 100, std::nullopt)["entries"].size(), 0u);
}

TEST(Listing, WrongExpectedDigestIsAConflict) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "a.zip", build_zip({{"a", "x"}}));
  auto listing = list_archive_for_install((dir / "a.zip").string(), sha256_hex("other"), {});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(listing.error().text(), "载荷 SHA-256 在归档验证期间已变化");
}

TEST(Listing, SymbolicLinkEntryIsRefusedWithItsPath) {
  vlm::testing::TempDir dir;
  // In a zip, the Unix mode sits in the upper 16 bits of the external attributes, and 3 in the
  // high byte of the "made by" version marks a Unix host. Mode 0120777 is a symbolic link, whose
  // data is its target.
  vlm::testing::write_file(dir / "l.zip", build_zip({{"Mod/evil", "/etc/passwd", 0, (3 << 8) | 20, 0120777u << 16}}));
  auto listing = list_archive_page((dir / "l.zip").string(), {});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text(), "链接、设备或特殊条目被拒绝: Mod/evil");
}

TEST(Listing, ZipNamedRarIsRefused) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "a.rar", build_zip({{"a", "x"}}));
  // No digest is passed here, so the refusal comes from the ".rar" name being held against the
  // content.
  auto listing = list_archive_page((dir / "a.rar").string(), {});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text(), "RAR 文件头无效、已截断或不受支持");
}

TEST(Extraction, IntoAnExistingFolderFailsBeforeAnythingIsWritten) {
  vlm::testing::TempDir dir;
  const std::string zip = build_zip({{"a.txt", "x"}});
  vlm::testing::write_file(dir / "a.zip", zip);
  // Extraction has to create the staging folder itself; one that is already there is an error, and
  // is left as it was.
  std::filesystem::create_directories(dir / "stage");
  auto r = extract_archive_to_staging((dir / "a.zip").string(), (dir / "stage").string(), sha256_hex(zip), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "stage"));
}

TEST(Extraction, PathReservePerEntryThatDoesNotFitStopsBeforeTheStagingFolder) {
  vlm::testing::TempDir dir;
  std::vector<ZipItem> items;
  // Twenty files of one byte need 20 + 20 × 4096 = 81,940 bytes. Once 67,108,864 are held back,
  // 81,920 remain.
  for (int i = 0; i < 20; ++i) items.push_back({"f" + std::to_string(i), "x"});
  const std::string zip = build_zip(items);
  vlm::testing::write_file(dir / "a.zip", zip);
  // 20 bytes of data fit; 20 × 4096 bytes of path reserve do not.
  set_free_bytes_override_for_tests(67'108'864 + 20 * 4096);
  auto r = extract_archive_to_staging((dir / "a.zip").string(), (dir / "stage").string(), sha256_hex(zip), {});
  // Cleared before the assertions, since a failing ASSERT would leave the override in force for
  // the tests that follow.
  set_free_bytes_override_for_tests(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "磁盘空间不足，无法创建解压暂存");
  EXPECT_FALSE(std::filesystem::exists(dir / "stage"));
}

// The real 7-Zip: no bundled copy in the resource folder, so the one on PATH.
void use_installed_7zip() { set_resource_folder("/nonexistent-resources"); }

struct RoundTrip {
  std::string name;
  std::string format;
};
class CreatedArchives : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CreatedArchives, ListAndExtractBackToTheSameFiles) {
  use_installed_7zip();
  vlm::testing::TempDir dir;
  // One large file, a nested one, an empty one and one whose name and content are not ASCII. The
  // keys begin with "Mod/" because the archive is made from that folder and keeps its name.
  std::map<std::string, std::string> files{{"Mod/a.esp", std::string(100'000, 'a') + "end"},
                                           {"Mod/textures/t.dds", "texture"},
                                           {"Mod/empty.txt", ""},
                                           {"Mod/中文.txt", "名字"}};
  for (const auto& [name, data] : files) vlm::testing::write_file(dir / "src" / name, data);
  // No file lies in this folder, so it can survive the round trip only as an entry of its own.
  std::filesystem::create_directories(dir / "src/Mod/emptydir");
  const auto out = dir / "out" / ("payload." + GetParam().format);
  std::filesystem::create_directories(dir / "out");
  ASSERT_TRUE(compress_with_7zip(dir / "src/Mod", out, GetParam().format));
  // Only the archive is left beside it: the private folder is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 1);

  const std::string bytes = vlm::testing::read_file(out);
  auto listing = list_archive_for_install(out.string(), sha256_hex(bytes), {});
  ASSERT_TRUE(listing) << listing.error().debug();
  EXPECT_EQ(listing->stripped_root, "Mod");
  // 100,003 is the 100,000 letters and "end", 7 is "texture", and 6 is two Chinese characters of
  // three UTF-8 bytes each. The empty file adds nothing.
  EXPECT_EQ(listing->total_size, 100'003u + 7 + 6);

  auto staged = extract_archive_to_staging(out.string(), (dir / "stage").string(), sha256_hex(bytes), {});
  ASSERT_TRUE(staged) << staged.error().debug();
  // Equal counts here and a lookup for each name below together mean that exactly these files were
  // reported. Folders are not among them.
  ASSERT_EQ(staged->files.size(), files.size());
  for (const auto& [name, data] : files) {
    // The map is keyed by the full path on disk. "Mod" is still part of it: the listing reports a
    // root to strip, but extraction does not strip it.
    const auto path = (dir / "stage" / name).string();
    ASSERT_TRUE(staged->files.contains(path)) << path;
    EXPECT_EQ(staged->files.at(path), sha256_hex(data)) << name;
    EXPECT_EQ(vlm::testing::read_file(path), data);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "stage/Mod/emptydir"));
  EXPECT_EQ(staged->staging.path, (dir / "stage").string());
}

INSTANTIATE_TEST_SUITE_P(Formats, CreatedArchives, ::testing::Values(RoundTrip{"zip", "zip"}, RoundTrip{"sevenz", "7z"}),
                         [](const auto& info) { return info.param.name; });

TEST(Extraction, TarArchiveThroughTheReal7Zip) {
  use_installed_7zip();
  vlm::testing::TempDir dir;
  // Built by hand, as the creation step is tested for zip and 7z. Type '5' is tar's mark for a
  // folder.
  const std::string tar = tar_header({"Mod/", 0, '5'}) + tar_file("Mod/a.txt", "hello") + tar_end();
  vlm::testing::write_file(dir / "a.tar", tar);
  auto staged = extract_archive_to_staging((dir / "a.tar").string(), (dir / "stage").string(), sha256_hex(tar), {});
  ASSERT_TRUE(staged) << staged.error().debug();
  EXPECT_EQ(vlm::testing::read_file(dir / "stage/Mod/a.txt"), "hello");
}

// Entries of a megabyte and more are hashed on a helper thread beside their copy, in both passes;
// small ones inline. Large entries in a row, a small one between them and an empty one all come
// out with the digests of their bytes.
TEST(Extraction, LargeAndSmallEntriesKeepTheirDigestsInBothPasses) {
  use_installed_7zip();
  vlm::testing::TempDir dir;
  // Gives repeatable bytes in which misplaced blocks show up in the digest. The offsets from
  // `seed` run 0, 131, 11 (262 % 251) and so on, repeating every 251 bytes, and `i / 977` shifts
  // that pattern by one every 977 bytes.
  auto bytes_of = [](std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 131 + i / 977) % 251);
    return s;
  };
  // "big2" is exactly 1 MiB, the smallest size that goes to the helper thread, and directly
  // follows another large entry. The odd 17 and 5 bytes give the other two a tail that does not
  // fill a power-of-two buffer.
  const std::vector<ZipItem> items = {{"Mod/big1.dds", bytes_of(3 * 1024 * 1024 + 17, 'a')},
                                      {"Mod/big2.dds", bytes_of(1024 * 1024, 'b'), 8},
                                      {"Mod/small.txt", "small"},
                                      {"Mod/empty.txt", ""},
                                      {"Mod/big3.esp", bytes_of(2 * 1024 * 1024 + 5, 'c')}};
  const std::string zip = build_zip(items);
  vlm::testing::write_file(dir / "a.zip", zip);
  auto staged = extract_archive_to_staging((dir / "a.zip").string(), (dir / "stage").string(), sha256_hex(zip), {});
  ASSERT_TRUE(staged) << staged.error().debug();
  ASSERT_EQ(staged->files.size(), items.size());
  for (const auto& item : items) {
    const std::string path = (dir / "stage" / item.name).string();
    // The reported digest and the bytes on disk are compared separately, so a digest credited to
    // the wrong entry is caught even when the file itself is right.
    EXPECT_EQ(staged->files.at(path), sha256_hex(item.data)) << item.name;
    EXPECT_EQ(vlm::testing::read_file(path), item.data) << item.name;
  }
}

// The archive's own digest is checked before anything else counts: a wrong digest is the
// answer even for a file that is no archive at all, and no staging folder is made.
TEST(Extraction, AWrongArchiveDigestWinsAndLeavesNoStagingFolder) {
  use_installed_7zip();
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "a.zip", build_zip({{"a.txt", "x"}}));
  vlm::testing::write_file(dir / "notes.bin", "not an archive at all");
  // Both names use the same staging path, so the check at the end of the first round also ensures
  // that the second starts without a folder.
  for (const char* name : {"a.zip", "notes.bin"}) {
    auto r = extract_archive_to_staging((dir / name).string(), (dir / "stage").string(), sha256_hex("other"), {});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Conflict) << name;
    EXPECT_EQ(r.error().text(), "载荷 SHA-256 在归档验证期间已变化") << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "stage")) << name;
  }
  // With the right digest the unrecognised file gets its own refusal.
  auto r = extract_archive_to_staging((dir / "notes.bin").string(), (dir / "stage").string(),
                                      sha256_hex("not an archive at all"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
}

}  // namespace
}  // namespace vlm::archive
