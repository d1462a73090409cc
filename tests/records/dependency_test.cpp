// Dependency check and graph records: the requests' reading rules and the results' written forms.
#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "records/dependency.hpp"

namespace vlm::records {
namespace {

// A null list and an empty list must not be merged on reading: null leaves the optional empty,
// while [] gives a list with nothing in it. The key itself is still required, as the
// NoDependenciesKey case below shows, so leaving it out is not a third way to say "unknown".
TEST(CheckRequestRead, TellsUnknownDependenciesFromNone) {
  const auto unknown = json::from_value<CheckRequest>(nlohmann::json::parse(R"({"gameId":"g","dependencies":null})"));
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_FALSE(unknown->dependencies);
  EXPECT_FALSE(unknown->replace_install_id);

  const auto none = json::from_value<CheckRequest>(nlohmann::json::parse(R"({"gameId":"g","dependencies":[]})"));
  ASSERT_TRUE(none) << none.error().display();
  // Stops the test if the optional is empty, because the next line looks inside it.
  ASSERT_TRUE(none->dependencies);
  EXPECT_TRUE(none->dependencies->empty());

  // A declared dependency skips keys it does not declare.
  const auto args = json::from_value<DependencyCheckArgs>(nlohmann::json::parse(
      R"({"request":{"gameId":"g","replaceInstallId":"i","dependencies":[{"dependency_type":"optional","project_id":"P","x":1}]}})"));
  ASSERT_TRUE(args) << args.error().display();
  // An optional compared with a plain text is equal only when it holds that text, so this also
  // checks that the key was read at all.
  EXPECT_EQ(args->request.replace_install_id, "i");
  // The undeclared key "x" is dropped here, although an undeclared key in the request itself is
  // refused (see CapitalisedKey). The two empty values are the version id and the file name, which
  // the text leaves out.
  EXPECT_EQ(args->request.dependencies->at(0), (ModDependency{DependencyType::Optional, "P", std::nullopt, std::nullopt}));
}

// The two requests spell their keys differently: the review takes gameVersion and projectPins, the
// graph request game_version and project_pins.
TEST(PinsRead, AbsentIsEmptyAndValuesAreTexts) {
  const auto review = json::from_value<GraphReviewRequest>(
      nlohmann::json::parse(R"({"artifactId":"a","gameId":"g","gameVersion":"1.20.1","loader":"fabric"})"));
  ASSERT_TRUE(review) << review.error().display();
  // Leaving the pins out gives an empty map, but an explicit null is refused in the NullPins case
  // below.
  EXPECT_TRUE(review->project_pins.empty());

  const auto graph = json::from_value<DependencyGraphRequest>(nlohmann::json::parse(
      R"({"version_id":"v","game_version":"1.20.1","loader":"fabric","project_pins":{"P":"v2","A":"v1"}})"));
  ASSERT_TRUE(graph) << graph.error().display();
  EXPECT_FALSE(graph->project_id);
  // The text names P before A. nlohmann::json sorts object keys while parsing, so the order in the
  // text has no effect on the pins read.
  EXPECT_EQ(graph->project_pins, (ProjectPins{{"A", "v1"}, {"P", "v2"}}));
}

struct Refusal {
  // Becomes part of the GoogleTest case name, so it may hold only letters, digits and underscores
  // and must be unique within its suite.
  std::string name;
  std::string text;
  std::string message;
};

// GoogleTest finds this overload through the parameter's namespace and prints the short name in
// place of a dump of the struct.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

// TEST_P needs a plain class name and cannot be a template itself. The shared check therefore sits
// in this base, and an alias for each request type gives the macro a name to use.
template <class T>
class RequestRefusal : public ::testing::TestWithParam<Refusal> {
 protected:
  // The text is parsed to a JSON value first, and malformed JSON would throw there, so each case
  // must be valid JSON that only the record's rules refuse. The value carries no text positions,
  // which is why the expected messages end without a line and column.
  void check() const {
    const auto request = json::from_value<T>(nlohmann::json::parse(GetParam().text));
    // Has to stop the test when the request is accepted, since there would be no error to show on
    // the next line.
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().display(), GetParam().message);
  }
};

using CheckRequestRefusal = RequestRefusal<CheckRequest>;
TEST_P(CheckRequestRefusal, GivesTheReadersText) { check(); }
// Key names are matched with their case: replaceInstallID differs from the declared
// replaceInstallId only in its last letter and is still refused. The message must list the
// accepted keys or variants in the order given here, so adding or reordering one changes these
// texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckRequestRefusal,
    ::testing::Values(Refusal{"NoDependenciesKey", R"({"gameId":"g"})", "missing field `dependencies`"},
                      Refusal{
                          "CapitalisedKey", R"({"gameId":"g","dependencies":[],"replaceInstallID":"i"})",
                          "unknown field `replaceInstallID`, expected one of `gameId`, `dependencies`, `replaceInstallId`"},
                      Refusal{"DependencyWithoutType", R"({"gameId":"g","dependencies":[{"project_id":"P"}]})",
                              "missing field `dependency_type`"},
                      Refusal{"UnknownDependencyType", R"({"gameId":"g","dependencies":[{"dependency_type":"soft"}]})",
                              "unknown variant `soft`, expected one of `required`, `optional`, `incompatible`, `embedded`"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

using GraphReviewRequestRefusal = RequestRefusal<GraphReviewRequest>;
TEST_P(GraphReviewRequestRefusal, GivesTheReadersText) { check(); }
// Pin values are not converted: the number 3 is refused rather than read as the text "3".
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphReviewRequestRefusal,
    ::testing::Values(Refusal{"NullPins",
                              R"({"artifactId":"a","gameId":"g","gameVersion":"1","loader":"l","projectPins":null})",
                              "invalid type: null, expected a map"},
                      Refusal{"NumberAsPin",
                              R"({"artifactId":"a","gameId":"g","gameVersion":"1","loader":"l","projectPins":{"P":3}})",
                              "invalid type: integer `3`, expected a string"},
                      Refusal{"NoLoader", R"({"artifactId":"a","gameId":"g","gameVersion":"1"})", "missing field `loader`"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

using DependencyGraphRequestRefusal = RequestRefusal<DependencyGraphRequest>;
TEST_P(DependencyGraphRequestRefusal, GivesTheReadersText) { check(); }
// A record may also be given as an array of its values. That form needs a value for every field:
// three values are refused against five fields, although the object form may leave out project_id.
INSTANTIATE_TEST_SUITE_P(Cases, DependencyGraphRequestRefusal,
                         ::testing::Values(Refusal{"CamelCaseKey", R"({"versionId":"v","game_version":"1","loader":"l"})",
                                                   "unknown field `versionId`, expected one of `project_id`, `version_id`, "
                                                   "`game_version`, `loader`, `project_pins`"},
                                           Refusal{
                                               "ShortArray", R"(["p","v","1"])",
                                               "invalid length 3, expected struct DependencyGraphRequest with 5 elements"}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The reason is not set here, and the result test expects it to be written as null.
DependencyCheck sample_check() {
  DependencyCheck check;
  check.dependency = ModDependency{DependencyType::Required, "P", std::nullopt, "lib.jar"};
  check.status = DependencyStatus::RecordedProject;
  check.matches = {DependencyMatch{"inst_1", "P", "v1", "installed"}};
  check.match_count = 5;  // more records matched than are listed
  return check;
}

TEST(DependencyCheckResultText, WritesEveryKeyWithNullsAndKeepsTheMatchCount) {
  // The checks are passed as an explicit vector so that there is a list for the push_back below to
  // reach.
  DependencyCheckResult result{"g", std::nullopt, std::vector<DependencyCheck>{sample_check()}};
  // Only the dependency's type is given, so its three other keys must come out as null. The empty
  // matches are written as [] and not as null.
  result.checks->push_back(DependencyCheck{
      ModDependency{DependencyType::Embedded}, DependencyStatus::Embedded, CheckReason::InconsistentIds, {}, 0});
  // The whole text is compared, so key order counts as well as content. The dependency keeps
  // snake_case keys inside a result whose own keys are camelCase.
  EXPECT_EQ(json::write(result),
            R"({"gameId":"g","excludedInstallId":null,"checks":[)"
            R"({"dependency":{"dependency_type":"required","project_id":"P","version_id":null,"file_name":"lib.jar"},)"
            R"("status":"recorded_project","reason":null,"matches":[{"installId":"inst_1","projectId":"P",)"
            R"("versionId":"v1","status":"installed"}],"matchCount":5},)"
            R"({"dependency":{"dependency_type":"embedded","project_id":null,"version_id":null,"file_name":null},)"
            R"("status":"embedded","reason":"inconsistent_ids","matches":[],"matchCount":0}]})");
}

TEST(GraphReviewResultText, WritesTheGraphIssuesTaggedByKindAndEvidenceByKey) {
  DependencyGraph graph;
  graph.root_version_id = "v1";
  graph.complete = false;
  graph.truncated = true;
  graph.nodes = {GraphNode{"P", "v1", true}};
  // An edge still waiting for a choice has no selected version, which is written as null, and
  // lists its candidates q1 and q2 instead.
  graph.edges = {GraphEdge{"v1",
                           ModDependency{DependencyType::Required, "Q", std::nullopt, std::nullopt},
                           EdgeState::ChoiceRequired,
                           std::nullopt,
                           {"q1", "q2"}}};
  // Three different issue types share one list. Each is written with a leading "kind" that tells a
  // reader which keys follow.
  graph.issues = {CycleIssue{{"v1", "v2"}}, ConflictingVersionsIssue{"Q", {"q1", "q2"}},
                  DeclaredIncompatibleIssue{"v1", {"r1"}, 2}};
  GraphReviewResult review{"art", "g", "inst_9", "1.20.1", "fabric", graph, {}, {}};
  // "b" is added before "a", yet "a" is expected first in the text, so the order of insertion must
  // not show.
  review.file_evidence["b"] = FileEvidence{EvidenceStatus::Matched, 1, 0, 0, 0, false, {}};
  // The four numbers are matched, modified, missing and unverified in that order, so the 3 must
  // appear under "unverified" and the true under "limitReached".
  review.file_evidence["a"] = FileEvidence{EvidenceStatus::Unverified, 0, 0, 0, 3, true, {}};
  EXPECT_EQ(
      json::write(review),
      R"({"artifactId":"art","gameId":"g","excludedInstallId":"inst_9","gameVersion":"1.20.1","loader":"fabric",)"
      R"("graph":{"root_version_id":"v1","complete":false,"truncated":true,)"
      R"("nodes":[{"project_id":"P","version_id":"v1","declarations_known":true}],)"
      R"("edges":[{"from_version_id":"v1","declaration":{"dependency_type":"required","project_id":"Q",)"
      R"("version_id":null,"file_name":null},"state":"choice_required","selected_version_id":null,)"
      R"("candidates":["q1","q2"]}],)"
      R"("issues":[{"kind":"cycle","version_ids":["v1","v2"]},)"
      R"({"kind":"conflicting_versions","project_id":"Q","version_ids":["q1","q2"]},)"
      R"({"kind":"declared_incompatible","from_version_id":"v1","version_ids":["r1"],"match_count":2}]},)"
      R"("checks":[],"fileEvidence":{)"
      R"("a":{"status":"unverified","matched":0,"modified":0,"missing":0,"unverified":3,"limitReached":true,"issues":[]},)"
      R"("b":{"status":"matched","matched":1,"modified":0,"missing":0,"unverified":0,"limitReached":false,"issues":[]}}})");
}

}  // namespace
}  // namespace vlm::records
