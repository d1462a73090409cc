// The inspection of library archives made by the real 7-Zip: the verified listing, the README
// excerpt under its cap, the FOMOD configuration under its cap, and a payload swapped between the
// listing and the read.
#include <ostream>

#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "mods/fomod/config.hpp"
#include "mods/install_library/archive_inspection.hpp"

namespace vlm::install_library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;
using testing::make_archive;
using testing::sha256_of;

const std::string kPlugin = "plugin bytes";
const std::string kTexture(5000, 't');

class ArchiveInspection : public ::testing::Test {
 protected:
  // A checked entry whose payload is an archive of `files`.
  LibraryInstallEntry entry_of(const std::map<std::string, std::string>& files, const std::string& format = "zip") {
    const std::string bytes = make_archive(fixture_.temp().path(), format, files);
    auto entry = fixture_.entry("Mod." + format, bytes);
    // The recorded digest is that of the very archive stored as payload, so a later mismatch can
    // only come from a test that replaces the payload.
    entry.sha256 = sha256_of(bytes);
    return entry;
  }

  LibraryFixture fixture_;
};

TEST_F(ArchiveInspection, ListsVerifiedFilesAndPicksTheShallowestReadme) {
  // "Mod/readme.txt" has two path components and "Mod/docs/README.md" three, so the first one
  // wins. Its text starts with a UTF-8 byte order mark, which the excerpt must not contain.
  const auto entry = entry_of({{"Mod/a.esp", kPlugin},
                               {"Mod/t/b.dds", kTexture},
                               {"Mod/docs/README.md", "deep readme"},
                               {"Mod/readme.txt", "\xEF\xBB\xBFshallow readme"}});
  // The first flag asks for the README excerpt and the second for the FOMOD configuration; the
  // last argument is the stop token, here one that can't be stopped.
  const auto inspected = inspect_library_archive(entry, true, false, {});
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_EQ(inspected->listing.file_count, 4u);
  EXPECT_EQ(inspected->listing.file_sha256.at("Mod/a.esp"), sha256_of(kPlugin));
  EXPECT_EQ(inspected->listing.file_sha256.at("Mod/t/b.dds"), sha256_of(kTexture));
  EXPECT_EQ(inspected->archive.members,
            (installs::MemberPaths{"Mod/a.esp", "Mod/docs/README.md", "Mod/readme.txt", "Mod/t/b.dds"}));
  // All four members lie below "Mod", which makes it the common prefix; the member paths
  // themselves keep it.
  EXPECT_EQ(inspected->archive.root_prefix, "Mod");
  ASSERT_TRUE(inspected->readme);
  EXPECT_EQ(*inspected->readme, (records::ReadmeExcerpt{"Mod/readme.txt", "shallow readme", false}));
  EXPECT_FALSE(inspected->fomod);
}

TEST_F(ArchiveInspection, WithoutReadsStillHashesEveryFileOfTheCatalogue) {
  const auto entry = entry_of({{"a.esp", kPlugin}, {"t/b.dds", kTexture}}, "7z");
  const auto inspected = inspect_library_archive(entry, false, false, {});
  ASSERT_TRUE(inspected) << inspected.error().display();
  // The whole map is compared, so a file left out or added would fail. The digests are those of
  // the unpacked contents, present although both reads are switched off.
  EXPECT_EQ(inspected->listing.file_sha256,
            (std::map<std::string, std::string>{{"a.esp", sha256_of(kPlugin)}, {"t/b.dds", sha256_of(kTexture)}}));
  EXPECT_EQ(inspected->archive.members, (installs::MemberPaths{"a.esp", "t/b.dds"}));
  EXPECT_FALSE(inspected->readme);
}

// One README's content and the excerpt expected of it.
struct ReadmeCase {
  std::string name;
  std::string content;
  std::optional<std::string> text;  // none: no README
  bool truncated = false;
};

void PrintTo(const ReadmeCase& c, std::ostream* out) { *out << c.name; }

class ReadmeExcerptText : public ArchiveInspection, public ::testing::WithParamInterface<ReadmeCase> {};

TEST_P(ReadmeExcerptText, IsCutAtItsCapOrLeftOut) {
  // The name has no extension, so this also covers the bare "README" as a candidate.
  const auto entry = entry_of({{"README", GetParam().content}, {"a.esp", kPlugin}});
  const auto inspected = inspect_library_archive(entry, true, false, {});
  ASSERT_TRUE(inspected) << inspected.error().display();
  // A README whose text is unusable leaves the excerpt empty without failing the inspection, which
  // is asserted to succeed just above.
  if (!GetParam().text) {
    EXPECT_FALSE(inspected->readme);
    return;
  }
  ASSERT_TRUE(inspected->readme);
  EXPECT_EQ(inspected->readme->text, *GetParam().text);
  EXPECT_EQ(inspected->readme->truncated, GetParam().truncated);
}

// The cap counts bytes: 40,000 are cut to 32,768 and flagged as truncated. The text with the NUL
// byte is built with an explicit length of 3, since a string made from the bare literal would end
// before the NUL. Invalid UTF-8, a NUL byte or nothing but blanks drops the README altogether.
INSTANTIATE_TEST_SUITE_P(Cases, ReadmeExcerptText,
                         ::testing::Values(ReadmeCase{"long_text_is_cut", std::string(40'000, 'r'), std::string(32'768, 'r'),
                                                      true},
                                           // "€" is three bytes; the cut at 32,768 leaves two of them, which are dropped.
                                           ReadmeCase{"split_character_is_dropped", std::string(32'766, 'r') + "€€",
                                                      std::string(32'766, 'r'), true},
                                           ReadmeCase{"invalid_utf8_is_left_out", "bad \xFF text", std::nullopt},
                                           ReadmeCase{"nul_byte_is_left_out", std::string("a\0b", 3), std::nullopt},
                                           ReadmeCase{"blank_text_is_left_out", " \n\t ", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// A FOMOD configuration of exactly `size` bytes: a valid document padded with blanks.
std::string module_config(std::size_t size) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config><moduleName>M</moduleName></config>";
  // resize() would also cut, so `size` must be at least the document's length. Blanks after the
  // root element are allowed in XML, so the padded text still parses.
  xml.resize(size, ' ');
  return xml;
}

TEST_F(ArchiveInspection, FomodConfigurationOfTheCapIsReadAndALongerOneRefused) {
  // 262,144 bytes are 256 × 1024, exactly the cap, which still counts as within it.
  const auto exact = entry_of({{"fomod/ModuleConfig.xml", module_config(262'144)}, {"a.esp", kPlugin}});
  const auto read = inspect_library_archive(exact, false, true, {});
  ASSERT_TRUE(read) << read.error().display();
  // Two layers: the optional tells whether a configuration was found in the archive, and the
  // result inside it whether that configuration could be read.
  ASSERT_TRUE(read->fomod);
  ASSERT_TRUE(*read->fomod) << read->fomod->error().display();
  EXPECT_EQ((*read->fomod)->config_path, "fomod/ModuleConfig.xml");
  EXPECT_EQ((*read->fomod)->module_name, "M");

  const auto over = entry_of({{"fomod/ModuleConfig.xml", module_config(300'000)}, {"a.esp", kPlugin}});
  const auto refused = inspect_library_archive(over, false, true, {});
  // A configuration over the cap doesn't fail the inspection. The refusal is kept in the inner
  // result, and the listing stays usable.
  ASSERT_TRUE(refused) << refused.error().display();
  ASSERT_TRUE(refused->fomod);
  ASSERT_FALSE(*refused->fomod);
  EXPECT_EQ(refused->fomod->error().text(), "FOMOD ModuleConfig.xml 超过 256 KiB");
}

TEST_F(ArchiveInspection, FomodIsNotLookedForWithoutAHint) {
  const auto entry = entry_of({{"a.esp", kPlugin}});
  // The configuration is asked for, but no member of the archive points to one, so the outer
  // optional stays empty instead of holding an error.
  const auto inspected = inspect_library_archive(entry, false, true, {});
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_FALSE(inspected->fomod);
}

TEST_F(ArchiveInspection, APayloadSwappedAfterTheListingIsRefused) {
  const auto entry = entry_of({{"README.md", "read me"}, {"a.esp", kPlugin}});
  // Member names and the README's content are the same in both archives, so reading the README
  // alone would not show that the payload was replaced; its digest does.
  const std::string other = make_archive(fixture_.temp().path(), "zip", {{"README.md", "read me"}, {"a.esp", "evil"}});
  const fs::path swap = fixture_.temp().path() / "swap.zip";
  vlm::testing::write_file(swap, other);
  // The hook runs once the listing is done and before the README is read. The rename puts a
  // complete other archive in the payload's place in one step.
  set_inspection_listed_hook_for_tests([&] { fs::rename(swap, entry.payload_path); });
  const auto inspected = inspect_library_archive(entry, true, false, {});
  // The hook refers to locals of this test, so it must be cleared before they go, and ahead of the
  // assertions, which can leave the function early.
  set_inspection_listed_hook_for_tests({});
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(inspected.error().text(), "载荷 SHA-256 在归档验证期间已变化");
}

TEST_F(ArchiveInspection, ACancelledInspectionEndsCancelled) {
  const auto entry = entry_of({{"a.esp", kPlugin}});
  std::stop_source stop;
  // Stopped before the inspection begins, so no archive work has to be timed against it; the
  // result must be the error Cancelled and not a partial inspection.
  stop.request_stop();
  const auto inspected = inspect_library_archive(entry, true, true, stop.get_token());
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().kind(), ErrorKind::Cancelled);
}

TEST(ReadmeMember, PrefersFewerComponentsThenTheSmallerPath) {
  // "readme.doc" is the shallowest path but no README name. "b/README" and "a/readme.md" both have
  // two components, so the smaller path decides.
  EXPECT_EQ(pick_readme_member({"b/README", "a/readme.md", "x/y/readme.txt", "readme.doc"}), "a/readme.md");
  // Letter case is ignored in the name and the extension, and the path is returned as the archive
  // spells it.
  EXPECT_EQ(pick_readme_member({"docs/README.markdown", "ReadMe.TXT"}), "ReadMe.TXT");
  // The name must match as a whole: "readme_extra.txt" only starts like a README, so nothing is
  // picked.
  EXPECT_EQ(pick_readme_member({"readme_extra.txt", "notes.txt"}), std::nullopt);
}

}  // namespace
}  // namespace vlm::install_library
