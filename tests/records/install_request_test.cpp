// The install request of the plan and install commands and tools: its defaults, what its strict
// reader refuses in either form, the download origin inside install metadata, and the two small
// steps over archive entries and reviewed dependency graphs.
#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/install_request.hpp"

namespace vlm::records {
namespace {

// Held without the outer braces so that a case can add its own keys; with_required() closes the
// object.
constexpr std::string_view kRequired =
    R"("gameId":"game_1","artifactPath":"/d/a.zip","filename":"a.zip","name":"A","modType":"pak")";

// The parse itself throws on malformed JSON, so every text used here has to be valid JSON. The
// refusals under test come from reading the parsed value, and so carry no line or column.
Result<InstallRequest> read(std::string_view text) { return read_install_request(nlohmann::json::parse(text)); }

// The comma is added only when something follows, because JSON does not allow a trailing one. An
// empty argument gives just the five required keys.
std::string with_required(std::string_view more) {
  return "{" + std::string(kRequired) + (more.empty() ? "" : ",") + std::string(more) + "}";
}

TEST(InstallRequestRead, FiveRequiredKeysLeaveEveryOtherFieldAtItsDefault) {
  const auto request = read(with_required(""));
  ASSERT_TRUE(request) << request.error().display();
  // Sets the five required fields by position and leaves the others to their default initialisers,
  // so the comparison below covers every default at once. Reordering the struct's fields would
  // break this line.
  InstallRequest expected{"game_1", "/d/a.zip", "a.zip", "A", "pak"};
  EXPECT_EQ(*request, expected);
  EXPECT_EQ(request->source, "local");
  EXPECT_TRUE(request->mappings.empty());
  EXPECT_FALSE(request->fomod_selection);
}

// The automatic choice can be written as a bare string or as an object with that key and a null
// value. Both give the same selection, whereas null for the whole field means no selection.
TEST(InstallRequestRead, NullOptionalsAreNoneAndBothSelectionFormsRead) {
  const auto request = read(with_required(R"("version":null,"sourceModId":null,"fomodSelection":"automatic")"));
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_FALSE(request->version);
  EXPECT_EQ(request->fomod_selection, FomodSelection::Automatic);
  const auto object_form = read(with_required(R"("fomodSelection":{"automatic":null})"));
  ASSERT_TRUE(object_form) << object_form.error().display();
  EXPECT_EQ(object_form->fomod_selection, FomodSelection::Automatic);
  const auto none = read(with_required(R"("fomodSelection":null)"));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(none->fomod_selection);
}

// In array form the position names the field, so a value that is none still needs its null. Here
// expectedSha256 is the seventh value and replaceInstallId the last. The mapping is itself in
// array form, a source and destination pair.
TEST(InstallRequestRead, ArrayOfAllThirteenValuesInFieldOrder) {
  const auto request = read(
      R"(["g","/d/a.7z","a.7z","A","fomod","1.0",null,"Folder",[["Data/a.esp","a.esp"]],"automatic","nexus","42",null])");
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(request->version, "1.0");
  EXPECT_EQ(request->folder_name, "Folder");
  EXPECT_EQ(request->mappings, (std::vector<ManualMapping>{{"Data/a.esp", "a.esp"}}));
  EXPECT_EQ(request->source, "nexus");
  EXPECT_EQ(request->source_mod_id, "42");
  EXPECT_FALSE(request->replace_install_id);
}

struct Refusal {
  std::string name;
  std::string text;
  std::string message;
};

// Keeps failure output to the case name; the texts and messages of a refusal would be long and
// hard to read.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class InstallRequestRefusal : public ::testing::TestWithParam<Refusal> {};

// The full message is compared, not just the error kind, so a change of wording in the reader
// shows up here.
TEST_P(InstallRequestRefusal, GivesTheReadersText) {
  const auto request = read(GetParam().text);
  // Has to stop the test, since error() is only meaningful when the read failed.
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().kind(), ErrorKind::Json);
  EXPECT_EQ(request.error().text(), GetParam().message);
}

// The same order as the values of the array form. The reader lists all keys in its unknown-field
// message, so adding a field to the request means adding it here too.
const std::string kAllKeys =
    "`gameId`, `artifactPath`, `filename`, `name`, `modType`, `version`, `expectedSha256`, `folderName`, "
    "`mappings`, `fomodSelection`, `source`, `sourceModId`, `replaceInstallId`";

// Source and mappings have defaults but do not take null, unlike version. An unknown key is
// reported ahead of a missing one: the text with extra also lacks gameId, yet extra is named. When
// filename and modType are both missing, filename comes first in field order. In array form 12
// values is too short, even though the absent last one could have been null, and 14 is too long
// with a different message.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRequestRefusal,
    ::testing::Values(
        Refusal{"SourceNull", with_required(R"("source":null)"), "invalid type: null, expected a string"},
        Refusal{"MappingsNull", with_required(R"("mappings":null)"), "invalid type: null, expected a sequence"},
        Refusal{"KeyOfTheToolArguments", with_required(R"("game_id":"g")"),
                "unknown field `game_id`, expected one of " + kAllKeys},
        Refusal{"UndeclaredKeyBeforeMissingField",
                R"({"artifactPath":"p","filename":"f","name":"n","modType":"m","extra":1})",
                "unknown field `extra`, expected one of " + kAllKeys},
        Refusal{"MissingFieldsNamedInFieldOrder", R"({"gameId":"g","artifactPath":"p","name":"n"})",
                "missing field `filename`"},
        Refusal{"MappingWithAThirdKey", with_required(R"("mappings":[{"source":"a","destination":"b","x":1}])"),
                "unknown field `x`, expected `source` or `destination`"},
        Refusal{"MappingWithoutDestination", with_required(R"("mappings":[{"source":"a"}])"), "missing field `destination`"},
        Refusal{"SelectionIsCaseSensitive", with_required(R"("fomodSelection":"Automatic")"),
                "unknown variant `Automatic`, expected `automatic`"},
        Refusal{"TwelveValues", R"(["g","p","f","n","m",null,null,null,[],null,"local",null])",
                "invalid length 12, expected struct InstallRequest with 13 elements"},
        Refusal{"FourteenValues", R"(["g","p","f","n","m",null,null,null,[],null,"local",null,null,null])",
                "invalid length 14, expected fewer elements in array"},
        Refusal{"NotAnObjectOrArray", R"("request")", "invalid type: string \"request\", expected struct InstallRequest"}),
    [](const auto& info) { return info.param.name; });

// Looser than the install request, which refuses unknown keys. The array form still needs all four
// values, and three are refused with the count in the message.
TEST(DownloadOriginRead, SkipsExtraKeysAndNeedsFourTextsInArrayForm) {
  const auto origin = read_download_origin(
      nlohmann::json::parse(R"({"artifactId":"a","sourceId":"s","projectId":"p","versionId":"v","extra":1})"));
  ASSERT_TRUE(origin) << origin.error().display();
  EXPECT_EQ(*origin, (DownloadOrigin{"a", "s", "p", "v"}));
  const auto short_array = read_download_origin(nlohmann::json::parse(R"(["a","s","p"])"));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().text(), "invalid length 3, expected struct DownloadOrigin with 4 elements");
}

// Returns an optional instead of an error, so a caller cannot tell an absent origin from a faulty
// one. Metadata that is an array, or an origin without versionId, gives none; the four-value array
// form is accepted.
TEST(MetadataDownloadOrigin, AFaultyMemberIsNone) {
  EXPECT_FALSE(metadata_download_origin(nlohmann::json::parse("{}")));
  EXPECT_FALSE(metadata_download_origin(nlohmann::json::parse("[]")));
  EXPECT_FALSE(metadata_download_origin(
      nlohmann::json::parse(R"({"downloadOrigin":{"artifactId":"a","sourceId":"s","projectId":"p"}})")));
  EXPECT_EQ(metadata_download_origin(nlohmann::json::parse(R"({"downloadOrigin":["a","s","p","v"]})")),
            (DownloadOrigin{"a", "s", "p", "v"}));
}

// The last path component must equal the name, ignoring ASCII case, with either slash as
// separator. The .bak and .xm names are therefore out, and so is the path ending in a slash. The b
// entry is given first but comes back second, which shows the result is sorted by path.
TEST(ModuleConfigEntries, MatchesTheWholeNameUnderAsciiFoldingInPathOrder) {
  std::vector<ArchiveEntry> entries{{"b/fomod/MODULECONFIG.XML"}, {"a/fomod/ModuleConfig.xml"},   {"c/ModuleConfig.xml.bak"},
                                    {"d/ModuleConfig.xm"},        {"e\\fomod\\moduleconfig.xml"}, {"f/ModuleConfig.xml/"}};
  const auto found = module_config_entries(entries);
  std::vector<std::string> paths;
  for (const auto& entry : found) paths.push_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/fomod/ModuleConfig.xml", "b/fomod/MODULECONFIG.XML",
                                             "e\\fomod\\moduleconfig.xml"}));
}

TEST(GraphEdgeDependencies, TakesTheSelectedVersionAndItsProjectWhenKnown) {
  // Version v1 is in the map under P1, so the result names P1 and v1 in place of the declared P0.
  // The file name is carried over from the declaration.
  GraphEdge known;
  known.declaration = ModDependency{DependencyType::Required, "P0", std::nullopt, "f.jar"};
  known.selected_version_id = "v1";
  // Version v9 has no entry in the map. The declared P9 is dropped instead of being paired with a
  // version that may belong to another project.
  GraphEdge unknown;
  unknown.declaration = ModDependency{DependencyType::Optional, "P9", std::nullopt, std::nullopt};
  unknown.selected_version_id = "v9";
  // With no version selected, the declaration passes through unchanged, including its own v2.
  GraphEdge unselected;
  unselected.declaration = ModDependency{DependencyType::Incompatible, "P2", "v2", std::nullopt};
  const auto dependencies = graph_edge_dependencies({known, unknown, unselected}, {{"v1", "P1"}});
  EXPECT_EQ(dependencies, (std::vector<ModDependency>{{DependencyType::Required, "P1", "v1", "f.jar"},
                                                      {DependencyType::Optional, std::nullopt, "v9", std::nullopt},
                                                      {DependencyType::Incompatible, "P2", "v2", std::nullopt}}));
}

}  // namespace
}  // namespace vlm::records
