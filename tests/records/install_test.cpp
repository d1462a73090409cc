// Install records: the binding inside install metadata, the installed file list, the written-only
// match report and archive listing, and the plain form of an install's paths.
#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "records/install.hpp"

namespace vlm::records {
namespace {

// The metadata holds more than the binding, so transactionId, artifactPath and downloadOrigin are
// skipped, whatever their shape. adapterVersion and rootId are absent from the text, yet are
// written out as null, like the explicit null of adapterSlug. Writing the binding therefore does
// not restore the whole metadata.
TEST(InstallBindingRead, SkipsThePlannersKeysAndWritesNullsBack) {
  const auto binding = read_install_binding(
      R"({"transactionId":"txn_1","artifactPath":"C:\\lib\\a.zip","downloadOrigin":{"url":["x"]},)"
      R"("libraryEntryId":"lib_1","artifactSha256":"ab12","sourceKind":"archive","modType":"pak","adapterSlug":null})");
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_EQ(*binding,
            (InstallBinding{"lib_1", "ab12", LibrarySourceKind::Archive, "pak", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(json::write(*binding),
            R"({"libraryEntryId":"lib_1","artifactSha256":"ab12","sourceKind":"archive","modType":"pak",)"
            R"("adapterSlug":null,"adapterVersion":null,"rootId":null})");
  // The value form is the base object of the metadata, keys in byte order.
  EXPECT_EQ(install_binding_value(*binding).dump(),
            R"({"adapterSlug":null,"adapterVersion":null,"artifactSha256":"ab12","libraryEntryId":"lib_1",)"
            R"("modType":"pak","rootId":null,"sourceKind":"archive"})");

  // The array form goes by position in the order of the struct, with the source kind third and the
  // root id last.
  const auto array = read_install_binding(R"(["lib_2","cd","singleFile","esp","demo","1.0.0","data"])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->source_kind, LibrarySourceKind::SingleFile);
  EXPECT_EQ(array->root_id, "data");
}

// Another test source in this namespace has a struct of the same name. The unnamed namespace keeps
// the two types separate, which matters if both are linked into one program.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class InstallBindingRefusal : public ::testing::TestWithParam<Refusal> {};

// This reader works on the text itself, so its messages end in a line and column, which are part
// of the comparison.
TEST_P(InstallBindingRefusal, GivesTheReadersText) {
  const auto binding = read_install_binding(GetParam().text);
  ASSERT_FALSE(binding);
  EXPECT_EQ(binding.error().kind(), ErrorKind::Json);
  EXPECT_EQ(binding.error().text(), GetParam().message);
}

// The columns show when the reader gives up. A bad variant is reported at the closing quote of its
// value, column 65, and a repeated key at the end of the second key, column 38, before its value
// is read. A missing field is only known at the closing brace, column 45, and artifactSha256 is
// named ahead of modType. Six values fail at the closing bracket, column 31, while an eighth value
// counts as trailing characters where it starts, column 39.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallBindingRefusal,
    ::testing::Values(Refusal{"CapitalisedSourceKind",
                              R"({"libraryEntryId":"l","artifactSha256":"a","sourceKind":"Archive","modType":"m"})",
                              "unknown variant `Archive`, expected `singleFile` or `archive` at line 1 column 65"},
                      Refusal{"EntryIdTwice", R"({"libraryEntryId":"l","libraryEntryId":"l"})",
                              "duplicate field `libraryEntryId` at line 1 column 38"},
                      Refusal{"NoDigestAndNoModType", R"({"libraryEntryId":"l","sourceKind":"archive"})",
                              "missing field `artifactSha256` at line 1 column 45"},
                      Refusal{"ShortArray", R"(["l","a","archive","m","s","1"])",
                              "invalid length 6, expected struct InstallBinding with 7 elements at line 1 column 31"},
                      Refusal{"LongArray", R"(["l","a","archive","m",null,null,null,1])",
                              "trailing characters at line 1 column 39"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Object and array entries may be mixed in one list. The first has no before key and the second an
// explicit null; both read as none and are written as null. The unknown key extra is lost on
// writing.
TEST(InstalledFilesText, ReadsObjectAndArrayFormsAndWritesBeforeAsNull) {
  EXPECT_TRUE(read_installed_files("[]").value().empty());
  const auto files = read_installed_files(
      R"([{"path":"Mods\\a.pak","sha256":"aa","size":3,"extra":true},["Mods\\b.pak","bb",18446744073709551615,null],)"
      R"({"path":"c","sha256":"cc","size":0,"before":{"kind":"file","size":7,"sha256":"dd"}}])");
  ASSERT_TRUE(files) << files.error().text();
  // Stops the test before the entries are indexed.
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ(files->at(0), (InstalledFile{"Mods\\a.pak", "aa", 3, std::nullopt}));
  // The largest unsigned 64-bit value, which must come through exactly and is checked again in the
  // written text.
  EXPECT_EQ(files->at(1).size, 18446744073709551615ull);
  EXPECT_EQ(write_installed_files(*files),
            R"([{"path":"Mods\\a.pak","sha256":"aa","size":3,"before":null},)"
            R"({"path":"Mods\\b.pak","sha256":"bb","size":18446744073709551615,"before":null},)"
            R"({"path":"c","sha256":"cc","size":0,"before":{"kind":"file","size":7,"sha256":"dd"}}])");
}

// One faulty entry refuses the list as a whole, so the valid first entry is not returned on its
// own. A partial list could otherwise pass for the full set of installed files.
TEST(InstalledFilesText, OneBadSizeFailsTheWholeList) {
  const std::string good = R"({"path":"a","sha256":"aa","size":1})";
  for (const char* size : {"-1", "1.5", "1e3"}) {
    const auto files = read_installed_files("[" + good + R"(,{"path":"b","sha256":"bb","size":)" + size + "}]");
    ASSERT_FALSE(files) << size;
    EXPECT_EQ(files.error().kind(), ErrorKind::Json);
    // Looks for a fragment because the rest of the message depends on the value that was given.
    EXPECT_NE(files.error().text().find("expected u64"), std::string::npos) << files.error().text();
  }
}

TEST(InstallMatchReportText, WritesAbsentPartsAsNull) {
  InstallMatchReport report;
  report.game_id = "g";
  report.artifact_id = "art";
  report.filename = "mod.zip";
  report.artifact_sha256 = "ab";
  // The layout is written in snake case as mod_directory, while the keys around it are in camel
  // case. The status is a plain string and goes out as given.
  report.candidates = {InstallMatchCandidate{"pak", "mods", ArchiveLayout::ModDirectory, "requiresFolderName"}};
  report.archive_format = "zip";
  report.archive_entries = {"Mod/a.pak"};
  // Written as set and not derived from the entries: the report says 12 files while listing one,
  // with the truncated flag explaining the gap.
  report.archive_file_count = 12;
  report.archive_entries_truncated = true;
  report.warnings = {"w"};
  const std::string without = json::write(report);
  // All five absent parts are written as null, so a reader of the report finds the same keys every
  // time.
  EXPECT_EQ(without, R"({"gameId":"g","artifactId":"art","filename":"mod.zip","artifactSha256":"ab","activeInstallId":null,)"
                     R"("adapterSlug":null,"candidates":[{"modType":"pak","rootId":"mods","layout":"mod_directory",)"
                     R"("status":"requiresFolderName"}],"archiveFormat":"zip","archiveEntries":["Mod/a.pak"],)"
                     R"("archiveFileCount":12,"archiveEntriesTruncated":true,"readme":null,"fomodStatus":null,"fomod":null,)"
                     R"("warnings":["w"]})");

  report.readme = ReadmeExcerpt{"Mod/README.txt", "Read me", false};
  report.fomod_status = "ready";
  // Raw JSON goes into the output as it stands, without quotes or escaping, so it has to be valid
  // JSON by itself.
  report.fomod = json::RawJson{R"({"steps":[]})"};
  const std::string with = json::write(report);
  // Searches for one joined fragment, which also proves that the three parts stay next to each
  // other and in this order.
  EXPECT_NE(with.find(R"("readme":{"path":"Mod/README.txt","text":"Read me","truncated":false},)"
                      R"("fomodStatus":"ready","fomod":{"steps":[]})"),
            std::string::npos);
}

// Unlike the match report, the listing uses snake case keys such as total_size and is_dir. An
// empty archive still writes an empty entries array, and a stripped root that is absent becomes
// null.
TEST(ArchiveListingText, EmptyArchiveWithoutStrippedRoot) {
  EXPECT_EQ(json::write(ArchiveListing{"7z", {}, 0, std::nullopt}),
            R"({"format":"7z","entries":[],"total_size":0,"stripped_root":null})");
  EXPECT_EQ(
      json::write(ArchiveListing{"zip", {ArchiveEntry{"Data", true, 0, 0}, ArchiveEntry{"Data/a", false, 9, 4}}, 9, "Top"}),
      R"({"format":"zip","entries":[{"path":"Data","is_dir":true,"size":0,"compressed_size":0},)"
      R"({"path":"Data/a","is_dir":false,"size":9,"compressed_size":4}],"total_size":9,"stripped_root":"Top"})");
}

// The stored form is what the records hold; the shown form is the same path without the Windows
// verbatim prefix, where dropping it is possible.
struct PlainCase {
  std::string name;
  std::string stored;
  std::string shown;
};

void PrintTo(const PlainCase& c, std::ostream* out) { *out << c.name; }

class PresentInstallPaths : public ::testing::TestWithParam<PlainCase> {};

// present_install_paths() changes its three arguments in place, so each case builds fresh copies
// from the stored path.
TEST_P(PresentInstallPaths, ShowsRootFilesAndArtifactPathInPlainForm) {
  std::string root = GetParam().stored;
  std::vector<InstalledFile> files{{GetParam().stored + "\\a.pak", "aa", 1, std::nullopt}};
  // The second key holds the same path under another name, to show that only artifactPath is
  // rewritten and other metadata is left alone.
  nlohmann::json metadata = {{"artifactPath", GetParam().stored}, {"other", GetParam().stored}};
  present_install_paths(root, files, metadata);
  EXPECT_EQ(root, GetParam().shown);
  EXPECT_EQ(files.at(0).path, GetParam().shown + "\\a.pak");
  EXPECT_EQ(metadata.at("artifactPath"), GetParam().shown);
  EXPECT_EQ(metadata.at("other"), GetParam().stored);
  DownloadArtifact artifact;
  artifact.path = GetParam().stored;
  // This one hands back the changed artifact, so the result is checked and not the variable passed
  // in.
  EXPECT_EQ(present_artifact_path(artifact).path, GetParam().shown);
}

// A verbatim drive path loses its prefix, and a verbatim share turns into the ordinary form with
// two leading backslashes. CON is a reserved device name on Windows and would mean something else
// without the prefix, so it is kept, also for the file below that folder. A POSIX path has no
// prefix and stays as it is.
INSTANTIATE_TEST_SUITE_P(Cases, PresentInstallPaths,
                         ::testing::Values(PlainCase{"VerbatimDrive", R"(\\?\C:\Games\Mods)", R"(C:\Games\Mods)"},
                                           PlainCase{"VerbatimShare", R"(\\?\UNC\nas\games\Mods)", R"(\\nas\games\Mods)"},
                                           PlainCase{"ReservedNameKeepsPrefix", R"(\\?\C:\Games\CON)",
                                                     R"(\\?\C:\Games\CON)"},
                                           PlainCase{"PosixPath", "/home/u/Games/Mods", "/home/u/Games/Mods"}),
                         [](const ::testing::TestParamInfo<PlainCase>& info) { return info.param.name; });

// A value of the wrong type is skipped without an error and without stopping the work: the root
// still loses its prefix, and the number 7 stays a number.
TEST(PresentInstallPaths, LeavesANonTextArtifactPathAlone) {
  std::string root = R"(\\?\D:\G)";
  std::vector<InstalledFile> files;
  nlohmann::json metadata = {{"artifactPath", 7}};
  present_install_paths(root, files, metadata);
  EXPECT_EQ(root, R"(D:\G)");
  EXPECT_EQ(metadata.at("artifactPath"), 7);
}

TEST(InstallHelpers, SpaceOverflowErrorAndExactDownloadRef) {
  // Compares the whole error, kind and text. The message says that the install space budget
  // overflowed.
  EXPECT_EQ(install_space_error(), AppError::invalid("安装空间预算溢出"));
  // All four arguments are strings, so the compiler would not notice two of them swapped; the
  // distinct values here would.
  EXPECT_EQ(new_exact_download_ref("art", "modrinth", "P", "V"), (ExactDownloadRef{"art", "modrinth", "P", "V"}));
}

}  // namespace
}  // namespace vlm::records
