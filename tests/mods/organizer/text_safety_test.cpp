// What may be shown to the model and which display names are trusted.
#include "mods/organizer/text_safety.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vlm::mod_organizer {
namespace {

// Runs tables of short strings through the text checks and compares one yes-or-no answer per row,
// with plain tests where the returned text itself matters. A row holds a test name, an input and
// the expected answer; one row type feeds four parameterized suites, and each suite's body decides
// which function its rows go to. The last test works on whole JSON documents instead: it starts
// from one that is refused and makes a single field meaningful at a time.
struct TextCase {
  const char* name;
  std::string text;
  bool expected;
};

// GoogleTest appends this to the test's name, so names must be unique within a suite and hold only
// letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

class ModelSafeText : public ::testing::TestWithParam<TextCase> {};
TEST_P(ModelSafeText, DecidesWhatTheModelMaySee) {
  // Compares only whether a text came back, not which one; the trim test below covers the content.
  // The limit of 200 is fixed here, and the two length rows depend on it.
  EXPECT_EQ(model_safe_text(GetParam().text, 200).has_value(), GetParam().expected);
}
// The last two rows show that the limit is inclusive: 200 characters pass and 201 do not. The tab
// row has its tab between two letters, where trimming the ends cannot remove it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelSafeText,
    ::testing::Values(TextCase{"PlainName", "  Better Trees  ", true}, TextCase{"WebAddress", "https://x.example/a", false},
                      TextCase{"Slash", "a/b", false}, TextCase{"EqualsSign", "a=b", false},
                      TextCase{"EndsWithColon", "Name:", false}, TextCase{"PasswordLabel", "Password: hunter2", false},
                      TextCase{"ApiKeyLabel", "API KEY:abc", false}, TextCase{"BearerToken", "Bearer abc", false},
                      TextCase{"SecretKeyPrefix", "sk-abc123", false}, TextCase{"CodeHostToken", "ghp_abc", false},
                      TextCase{"CloudKeyId", "AKIAABCDEF", false}, TextCase{"ControlCharacter", "a\tb", false},
                      TextCase{"Chars200", std::string(200, 'a'), true}, TextCase{"Chars201", std::string(201, 'a'), false}),
    case_name);

// Comparing the optional with a plain text also fails when nothing is returned. Of the 16
// characters given, the 12 between the outer spaces remain, including the inner space.
TEST(ModelSafeTextTrim, ReturnsTheTrimmedText) { EXPECT_EQ(model_safe_text("  Better Trees  ", 200), "Better Trees"); }

class TrustedDisplayName : public ::testing::TestWithParam<TextCase> {};
TEST_P(TrustedDisplayName, JudgesTheName) { EXPECT_EQ(is_trusted_display_name(GetParam().text), GetParam().expected); }
// Several rows mark a border by their neighbours: `2v` passes while `vv` does not, and a version
// after real words (`Lush Forests 5.2`) passes while a year after a generic word (`Mod 2024`) does
// not. The Chinese row keeps names without any ASCII letter acceptable.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedDisplayName,
    ::testing::Values(TextCase{"BetterTrees", "Better Trees", true}, TextCase{"ArchiveName", "Better_Trees.zip", false},
                      TextCase{"GenericWords", "mod_v2", false}, TextCase{"DownloadCopy", "download (3)", false},
                      TextCase{"HexWord", "0a1b2c3d", false}, TextCase{"ModAndYear", "Mod 2024", false},
                      TextCase{"NameWithVersion", "Lush Forests 5.2", true},
                      TextCase{"HyphenatedUuid", "3f2a9c1e-0b7d-4c55-9e1a-2b3c4d5e6f70", false},
                      TextCase{"BracedUuid", "{3f2a9c1e-0b7d-4c55-9e1a-2b3c4d5e6f70}", false},
                      TextCase{"TexturePackHd", "Texture Pack HD", true}, TextCase{"DigitThenV", "2v", true},
                      TextCase{"OnlyVs", "vv", false}, TextCase{"PrefixWithDigits", "file10 version3", false},
                      TextCase{"LongIdentifier", "abcdefghijklmnopqrstuvw1", false},
                      TextCase{"ChineseName", "自动收集", true}),
    case_name);

class MeaningfulNameWords : public ::testing::TestWithParam<TextCase> {};
TEST_P(MeaningfulNameWords, DropsFolderWords) { EXPECT_EQ(has_meaningful_name_words(GetParam().text), GetParam().expected); }
// The rows vary separator and letter case, so underscore, hyphen, dot and space must all leave the
// folder words recognisable.
INSTANTIATE_TEST_SUITE_P(Cases, MeaningfulNameWords,
                         ::testing::Values(TextCase{"FolderWordsOnly", "Data_Main-Core", false},
                                           TextCase{"DottedFolders", "assets.textures", false},
                                           TextCase{"RealName", "Realistic-Water.mod", true},
                                           TextCase{"PluginsConfig", "Plugins Config", false}),
                         case_name);

TEST(FileNameOfPath, TakesTheLastComponent) {
  EXPECT_EQ(file_name_of_path("C:\\Games\\X\\Better Trees.7z"), "Better Trees.7z");
  // A path that ends in a separator has no file name; the folder `b` is not returned in its place.
  EXPECT_EQ(file_name_of_path("a/b/"), std::nullopt);
  // A web address is refused as a whole, although its last part looks like a file name.
  EXPECT_EQ(file_name_of_path("https://example.com/a.zip"), std::nullopt);
}

class PathMeaningfulPart : public ::testing::TestWithParam<TextCase> {};
TEST_P(PathMeaningfulPart, LooksAtStemThenFolders) {
  EXPECT_EQ(path_has_meaningful_part(GetParam().text), GetParam().expected);
}
// `data/main.pak` fails alone and passes below `LushForest`, so a folder can supply the meaning
// that the stem lacks. As `data` adds nothing there, the dot file's pass must come from `.hidden`
// itself.
INSTANTIATE_TEST_SUITE_P(Cases, PathMeaningfulPart,
                         ::testing::Values(TextCase{"MeaningfulStem", "Data/Textures/BetterTrees.dds", true},
                                           TextCase{"NumberedStem", "Data/Textures/tree01.dds", true},
                                           TextCase{"GenericOnly", "data/main.pak", false},
                                           TextCase{"MeaningfulFolder", "LushForest/data/main.pak", true},
                                           TextCase{"DotFile", "data/.hidden", true}),
                         case_name);

TEST(OrganizerInputEvidence, NeedsOneMeaningfulText) {
  using nlohmann::json;
  // The outer list becomes an object because each element is a pair that starts with a string. The
  // real game name is deliberate: it must not count as evidence. The number 3 stands where a text
  // is expected and must not count either.
  json empty = {{"gameName", "Skyrim"},          {"originalTitle", "mod.zip"},
                {"currentDisplayName", nullptr}, {"suggestedDisplayName", 3},
                {"fileName", "download.7z"},     {"relativeFilePaths", {"data/main.pak"}},
                {"libraryEntry", nullptr},       {"downloadReceipt", {{"title", nullptr}}}};
  EXPECT_FALSE(organizer_input_has_evidence(empty));
  // The copy is deep, so `empty` stays unchanged for the path case below.
  json titled = empty;
  titled["libraryEntry"] = {{"title", "Lush Forests"}, {"fileName", nullptr}, {"provider", nullptr}};
  EXPECT_TRUE(organizer_input_has_evidence(titled));
  json with_path = empty;
  // A list of two plain strings becomes an array here, not a key with its value. The generic first
  // path stays in, so one meaningful path among others must be enough.
  with_path["relativeFilePaths"] = {"data/main.pak", "Data/Textures/BetterTrees.dds"};
  EXPECT_TRUE(organizer_input_has_evidence(with_path));
}

}  // namespace
}  // namespace vlm::mod_organizer
