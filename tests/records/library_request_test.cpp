// The library install request: its second key name, the two modes chosen by "mode", and what the
// reader refuses.
#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/library_request.hpp"

namespace vlm::records {
namespace {

// The text is parsed first and the reader sees only the parsed value. Malformed JSON would throw
// from the parser instead of giving an error result, so each case must be valid JSON. Parsing also
// drops the key order of the text, since nlohmann::json keeps object keys sorted by default.
Result<LibraryInstallRequest> read(std::string_view text) {
  return read_library_install_request(nlohmann::json::parse(text));
}

// The mode decides which other keys are allowed and needed, wherever it stands in the object.
// libraryEntryId fills the same member as artifactId.
TEST(LibraryInstallRequestRead, AdapterModeWithTheEntryIdUnderItsSecondName) {
  const auto request = read(R"({"mode":"adapter","gameId":"g","libraryEntryId":"lib_1","modType":"pak"})");
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->game_id, "g");
  EXPECT_EQ(request->artifact_id, "lib_1");
  // The inner parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside them would split the macro's arguments.
  EXPECT_EQ(request->mode, LibraryInstallMode{(AdapterInstallMode{"pak", std::nullopt, std::nullopt})});

  const auto automatic = read(
      R"({"gameId":"g","artifactId":"a","mode":"adapter","modType":"pak","folderName":"MyMod","fomodSelection":"automatic"})");
  ASSERT_TRUE(automatic) << automatic.error().text();
  EXPECT_EQ(automatic->mode, LibraryInstallMode{(AdapterInstallMode{"pak", "MyMod", FomodSelection::Automatic})});
  // A null selection is accepted like an absent one.
  EXPECT_TRUE(read(R"({"gameId":"g","artifactId":"a","mode":"adapter","modType":"pak","fomodSelection":null})"));
}

// In this mode modType is optional and reads as none, while the adapter mode refuses a request
// without it.
TEST(LibraryInstallRequestRead, ApprovedMappingsModeWithoutModType) {
  const auto request = read(R"({"gameId":"g","artifactId":"a","mode":"approvedMappings","sourceKind":"archive",)"
                            R"("mappings":[{"source":"Data/a.esp","destination":"a.esp"}]})");
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->mode, LibraryInstallMode{(ApprovedMappingsMode{
                               std::nullopt, LibrarySourceKind::Archive, {ManualMapping{"Data/a.esp", "a.esp"}}})});
}

// The mode may be given by its position.
TEST(LibraryInstallRequestRead, ModeByItsPosition) {
  // The modes count from zero in the order adapter, approvedMappings, so 0 gives the same value as
  // the name adapter.
  const auto adapter = read(R"({"gameId":"g","artifactId":"a","mode":0,"modType":"pak"})");
  ASSERT_TRUE(adapter) << adapter.error().text();
  EXPECT_EQ(adapter->mode, LibraryInstallMode{(AdapterInstallMode{"pak", std::nullopt, std::nullopt})});
  const auto mappings = read(R"({"gameId":"g","artifactId":"a","mode":1,"sourceKind":"singleFile","mappings":[]})");
  ASSERT_TRUE(mappings) << mappings.error().text();
  // An empty list of mappings is no error for the reader; it only has to be present as a list
  // here.
  EXPECT_EQ(mappings->mode, LibraryInstallMode{(ApprovedMappingsMode{std::nullopt, LibrarySourceKind::SingleFile, {}})});
  // A value built in memory carries a signed integer.
  nlohmann::json built = {
      {"gameId", "g"}, {"artifactId", "a"}, {"mode", 1}, {"sourceKind", "archive"}, {"mappings", nlohmann::json::array()}};
  // The parser stores a literal such as 1 as an unsigned number, while the C++ int above is stored
  // as a signed one. The position must be recognised in both kinds, or requests built in memory
  // would be refused.
  EXPECT_TRUE(read_library_install_request(built));
}

// The message is the full error text, compared for equality, so a change in the reader's wording
// has to be made here too.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;
};

// GoogleTest finds this by argument lookup and prints a failing case by its name instead of a dump
// of its bytes.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class LibraryInstallRequestRefusal : public ::testing::TestWithParam<Refusal> {};

// The error's kind is checked apart from its text, because callers can tell errors apart by kind
// without reading the message.
TEST_P(LibraryInstallRequestRefusal, GivesTheReadersText) {
  const auto request = read(GetParam().text);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().kind(), ErrorKind::Json);
  EXPECT_EQ(request.error().text(), GetParam().message);
}

// Both entry names are refused even with equal values. The mappings mode turns down folderName,
// yet lists modType among its keys. With two modes the last position is 1, so 2 fails, as do -1,
// 0.5 and true, and names must match in case. Only the mode may be given by position: sourceKind 1
// is refused. When the game and the artifact are both absent, the game is the one reported, which
// fixes the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryInstallRequestRefusal,
    ::testing::Values(
        Refusal{"BothEntryNames", R"({"gameId":"g","artifactId":"a","libraryEntryId":"a","mode":"adapter","modType":"p"})",
                "duplicate field `artifactId`"},
        Refusal{"FolderNameInMappingsMode",
                R"({"gameId":"g","artifactId":"a","mode":"approvedMappings","sourceKind":"archive","mappings":[],)"
                R"("folderName":"x"})",
                "unknown field `folderName`, expected one of `modType`, `sourceKind`, `mappings`"},
        Refusal{"AdapterModeWithoutModType", R"({"gameId":"g","artifactId":"a","mode":"adapter"})",
                "missing field `modType`"},
        Refusal{"OtherFomodSelection",
                R"({"gameId":"g","artifactId":"a","mode":"adapter","modType":"p","fomodSelection":"manual"})",
                "unknown variant `manual`, expected `automatic`"},
        Refusal{"NoMode", R"({"gameId":"g","artifactId":"a","modType":"p"})", "missing field `mode`"},
        Refusal{"UnknownMode", R"({"gameId":"g","artifactId":"a","mode":"manual"})",
                "unknown variant `manual`, expected `adapter` or `approvedMappings`"},
        Refusal{"ModePastTheLastPosition", R"({"gameId":"g","artifactId":"a","mode":2,"modType":"p"})",
                "invalid type: integer `2`, expected variant identifier"},
        Refusal{"NegativeMode", R"({"gameId":"g","artifactId":"a","mode":-1,"modType":"p"})",
                "invalid type: integer `-1`, expected variant identifier"},
        Refusal{"FractionalMode", R"({"gameId":"g","artifactId":"a","mode":0.5,"modType":"p"})",
                "invalid type: floating point `0.5`, expected variant identifier"},
        Refusal{"BooleanMode", R"({"gameId":"g","artifactId":"a","mode":true,"modType":"p"})",
                "invalid type: boolean `true`, expected variant identifier"},
        Refusal{"ModeInAnotherCase", R"({"gameId":"g","artifactId":"a","mode":"Adapter","modType":"p"})",
                "unknown variant `Adapter`, expected `adapter` or `approvedMappings`"},
        Refusal{"SourceKindByPosition",
                R"({"gameId":"g","artifactId":"a","mode":"approvedMappings","sourceKind":1,"mappings":[]})",
                "invalid type: integer `1`, expected string or map"},
        Refusal{"NoGameIdBeforeNoArtifact", R"({"mode":"adapter","modType":"p"})", "missing field `gameId`"},
        Refusal{"NullGameId", R"({"gameId":null,"artifactId":"a","mode":"adapter","modType":"p"})",
                "invalid type: null, expected a string"},
        Refusal{"ArrayInPlaceOfTheObject", R"(["g","a"])", "invalid type: sequence, expected struct LibraryInstallRequest"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::records
