// Dependency check and dependency graph records: the declared dependency of a mod version
// (`ModDependency`), the three requests that arrive as tool or command arguments, and the results
// that go back to the agent and the front end. Deciding statuses, reasons and edge states is the
// check's and the graph walk's work; these are their records. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/json/describe.hpp"
#include "records/evidence.hpp"

namespace vlm::records {

// Values pair by position with the names in Enum<DependencyType> below, so a new value needs its
// name at the same place in that list.
enum class DependencyType : std::uint8_t { Required, Optional, Incompatible, Embedded };

// Snake_case keys, dependency_type first; undeclared keys are skipped; none is written as null.
struct ModDependency {
  DependencyType dependency_type = DependencyType::Required;
  // Any of the three identifiers may be none, so code that uses a declaration must test each one
  // before relying on it.
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::optional<std::string> file_name;

  // Compares member by member; a project id of none differs from one holding an empty text.
  bool operator==(const ModDependency&) const = default;
};

// Project id -> chosen version id.
using ProjectPins = std::map<std::string, std::string>;

// Undeclared keys are refused at this level, although the ModDependency entries inside the list
// skip theirs.
struct CheckRequest {
  std::string game_id;
  // Must be given: null means the source does not know the dependencies, unlike an empty list.
  std::optional<std::vector<ModDependency>> dependencies;
  std::optional<std::string> replace_install_id;

  bool operator==(const CheckRequest&) const = default;
};

// The agent tool's arguments: the request under "request".
struct DependencyCheckArgs {
  CheckRequest request;

  bool operator==(const DependencyCheckArgs&) const = default;
};

// Starts from an artifact id, where DependencyGraphRequest starts from a version id. The keys here
// are camelCase and those of the other request are snake_case, so the two forms are not
// interchangeable.
struct GraphReviewRequest {
  std::string artifact_id;
  std::string game_id;
  std::optional<std::string> replace_install_id;
  std::string game_version;
  std::string loader;
  // Holds at most one version for a project, because the project id is the map key.
  ProjectPins project_pins;

  bool operator==(const GraphReviewRequest&) const = default;
};

// The version id is plain text and must be given, while the project id may be none.
struct DependencyGraphRequest {
  std::optional<std::string> project_id;
  std::string version_id;
  std::string game_version;
  std::string loader;
  ProjectPins project_pins;

  bool operator==(const DependencyGraphRequest&) const = default;
};

// Separate from DependencyType even where a name recurs: Embedded is 5 here but 3 there, and
// casting that 3 to this type would give NotRecorded. Translate by name, not by number.
enum class DependencyStatus : std::uint8_t {
  RecordedExact,
  RecordedProject,
  DifferentVersion,
  NotRecorded,
  Unconfirmed,
  Embedded
};
enum class CheckReason : std::uint8_t { FileReference, AmbiguousRecords, PartialInstall, InconsistentIds };
// Nine values paired by position with nine names below, from Selected at 0 to LimitReached at 8.
// Inserting a value in the middle without its name would shift the text of every later state.
enum class EdgeState : std::uint8_t {
  Selected,
  NotFollowed,
  ReferenceOnly,
  ChoiceRequired,
  NoCompatibleVersion,
  MetadataUnavailable,
  ProjectMismatch,
  IncompatibleVersion,
  LimitReached
};

struct DependencyMatch {
  std::string install_id;
  std::string project_id;
  std::string version_id;
  // Plain text, not a DependencyStatus, so reading does not hold it to that enumeration's names.
  std::string status;

  bool operator==(const DependencyMatch&) const = default;
};

// Carries the whole declaration along with its outcome, so an entry can be understood without
// looking up its place in the request.
struct DependencyCheck {
  ModDependency dependency;
  // Starts as NotRecorded instead of the zero value RecordedExact, so a check whose status was not
  // set does not report an exact match.
  DependencyStatus status = DependencyStatus::NotRecorded;
  std::optional<CheckReason> reason;
  // Compare the size with match_count before treating the list as whole: 3 entries with a count of
  // 8 mean that 5 matches are not listed.
  std::vector<DependencyMatch> matches;
  // May exceed the length of `matches`, which lists only the first few.
  std::uint64_t match_count = 0;

  bool operator==(const DependencyCheck&) const = default;
};

struct DependencyCheckResult {
  std::string game_id;
  std::optional<std::string> excluded_install_id;
  // Null when the request's dependencies were null: nothing was declared to check.
  std::optional<std::vector<DependencyCheck>> checks;

  bool operator==(const DependencyCheckResult&) const = default;
};

struct GraphNode {
  std::string project_id;
  std::string version_id;
  // False until set, so a node without outgoing edges is not taken for a version that declares no
  // dependencies.
  bool declarations_known = false;

  bool operator==(const GraphNode&) const = default;
};

// Only the starting version is certain to be named. The other end may be none, so an edge does not
// always lead to a node, and the declaration is kept to tell what was asked for.
struct GraphEdge {
  std::string from_version_id;
  ModDependency declaration;
  // The initial state is Selected while selected_version_id starts as none, and the types do not
  // tie the two together; code that builds an edge must set them to agree.
  EdgeState state = EdgeState::Selected;
  std::optional<std::string> selected_version_id;
  std::vector<std::string> candidates;

  bool operator==(const GraphEdge&) const = default;
};

struct CycleIssue {
  std::vector<std::string> version_ids;
  bool operator==(const CycleIssue&) const = default;
};
// One issue covers one project and lists its versions together, for example project "p" with
// versions "v1" and "v2".
struct ConflictingVersionsIssue {
  std::string project_id;
  std::vector<std::string> version_ids;
  bool operator==(const ConflictingVersionsIssue&) const = default;
};
struct DeclaredIncompatibleIssue {
  std::string from_version_id;
  std::vector<std::string> version_ids;
  // Carried as its own number, as in DependencyCheck, so it is not to be worked out from the
  // length of version_ids.
  std::uint64_t match_count = 0;
  bool operator==(const DeclaredIncompatibleIssue&) const = default;
};
// Tagged by "kind", written first.
using GraphIssue = std::variant<CycleIssue, ConflictingVersionsIssue, DeclaredIncompatibleIssue>;

// Nodes and edges are flat lists joined by version id text, not by pointers. A graph with a cycle
// can therefore be copied, compared and written as JSON without endless recursion.
struct DependencyGraph {
  std::string root_version_id;
  // Starts false, so completeness must be stated by whoever fills the graph. It is separate from
  // truncated, and setting one does not change the other.
  bool complete = false;
  bool truncated = false;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<GraphIssue> issues;

  bool operator==(const DependencyGraph&) const = default;
};

struct GraphReviewResult {
  std::string artifact_id;
  std::string game_id;
  std::optional<std::string> excluded_install_id;
  std::string game_version;
  std::string loader;
  DependencyGraph graph;
  // Not optional, unlike the checks of DependencyCheckResult, so an empty list here cannot tell
  // unknown dependencies from an empty declaration.
  std::vector<DependencyCheck> checks;
  // The ordered map keeps install ids sorted, so entries come out in the same order whatever the
  // order of insertion.
  std::map<std::string, FileEvidence> file_evidence;  // keyed by install id

  bool operator==(const GraphReviewResult&) const = default;
};

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::DependencyType> {
  // Position decides the text: Optional has value 1 and takes names[1], "optional".
  static constexpr std::string_view names[] = {"required", "optional", "incompatible", "embedded"};
};
template <>
struct vlm::json::Enum<vlm::records::DependencyStatus> {
  // Must keep the order of DependencyStatus: DifferentVersion is 2, and names[2] is
  // "different_version".
  static constexpr std::string_view names[] = {"recorded_exact", "recorded_project", "different_version",
                                               "not_recorded",   "unconfirmed",      "embedded"};
};
template <>
struct vlm::json::Enum<vlm::records::CheckReason> {
  static constexpr std::string_view names[] = {"file_reference", "ambiguous_records", "partial_install", "inconsistent_ids"};
};
template <>
struct vlm::json::Enum<vlm::records::EdgeState> {
  static constexpr std::string_view names[] = {"selected",         "not_followed",          "reference_only",
                                               "choice_required",  "no_compatible_version", "metadata_unavailable",
                                               "project_mismatch", "incompatible_version",  "limit_reached"};
};

template <>
struct vlm::json::Record<vlm::records::ModDependency> {
  using T = vlm::records::ModDependency;
  static constexpr std::string_view name = "ModDependency";
  static constexpr auto fields = std::tuple{field("dependency_type", &T::dependency_type),
                                            field("project_id", &T::project_id), field("version_id", &T::version_id),
                                            field("file_name", &T::file_name)};
  // Covers this record's own keys only. A declaration with an extra member still reads, while the
  // same member placed directly in the surrounding request is refused.
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::CheckRequest> {
  using T = vlm::records::CheckRequest;
  static constexpr std::string_view name = "CheckRequest";
  // The mark makes a missing key an error although the member is optional: {"gameId":"g1"} is
  // refused, while adding "dependencies":null is accepted and reads as none.
  static constexpr auto fields = std::tuple{field("gameId", &T::game_id),
                                            field("dependencies", &T::dependencies).must_be_present(),
                                            field("replaceInstallId", &T::replace_install_id)};
};

template <>
struct vlm::json::Record<vlm::records::DependencyCheckArgs> {
  using T = vlm::records::DependencyCheckArgs;
  static constexpr std::string_view name = "DependencyCheckArgs";
  // The request sits one level down, for example
  // {"request":{"gameId":"g1","dependencies":[],"replaceInstallId":null}}.
  static constexpr auto fields = std::tuple{field("request", &T::request)};
};

template <>
struct vlm::json::Record<vlm::records::GraphReviewRequest> {
  using T = vlm::records::GraphReviewRequest;
  static constexpr std::string_view name = "GraphReviewRequest";
  // A missing projectPins reads as an empty map. It has no omit_if_empty mark, so an empty map is
  // still written as a key.
  static constexpr auto fields = std::tuple{field("artifactId", &T::artifact_id),
                                            field("gameId", &T::game_id),
                                            field("replaceInstallId", &T::replace_install_id),
                                            field("gameVersion", &T::game_version),
                                            field("loader", &T::loader),
                                            field("projectPins", &T::project_pins).default_if_absent()};
};

template <>
struct vlm::json::Record<vlm::records::DependencyGraphRequest> {
  using T = vlm::records::DependencyGraphRequest;
  static constexpr std::string_view name = "DependencyGraphRequest";
  static constexpr auto fields = std::tuple{field("project_id", &T::project_id), field("version_id", &T::version_id),
                                            field("game_version", &T::game_version), field("loader", &T::loader),
                                            field("project_pins", &T::project_pins).default_if_absent()};
};

template <>
struct vlm::json::Record<vlm::records::DependencyMatch> {
  using T = vlm::records::DependencyMatch;
  static constexpr std::string_view name = "DependencyMatch";
  static constexpr auto fields = std::tuple{field("installId", &T::install_id), field("projectId", &T::project_id),
                                            field("versionId", &T::version_id), field("status", &T::status)};
};

template <>
struct vlm::json::Record<vlm::records::DependencyCheck> {
  using T = vlm::records::DependencyCheck;
  static constexpr std::string_view name = "DependencyCheck";
  // The keys are camelCase, but the object under "dependency" keeps the snake_case keys of
  // ModDependency; a reader of the result must expect both styles.
  static constexpr auto fields = std::tuple{field("dependency", &T::dependency), field("status", &T::status),
                                            field("reason", &T::reason), field("matches", &T::matches),
                                            field("matchCount", &T::match_count)};
};

template <>
struct vlm::json::Record<vlm::records::DependencyCheckResult> {
  using T = vlm::records::DependencyCheckResult;
  static constexpr std::string_view name = "DependencyCheckResult";
  // Neither optional field is marked omit_if_none, so both keys are written even for none, with
  // null as the value. That keeps null checks visible beside an empty list.
  static constexpr auto fields = std::tuple{
      field("gameId", &T::game_id), field("excludedInstallId", &T::excluded_install_id), field("checks", &T::checks)};
};

template <>
struct vlm::json::Record<vlm::records::GraphNode> {
  using T = vlm::records::GraphNode;
  static constexpr std::string_view name = "GraphNode";
  static constexpr auto fields = std::tuple{field("project_id", &T::project_id), field("version_id", &T::version_id),
                                            field("declarations_known", &T::declarations_known)};
};

template <>
struct vlm::json::Record<vlm::records::GraphEdge> {
  using T = vlm::records::GraphEdge;
  static constexpr std::string_view name = "GraphEdge";
  // The declaration is nested as an object of its own, so its project_id and version_id do not mix
  // with the version ids of the edge.
  static constexpr auto fields = std::tuple{
      field("from_version_id", &T::from_version_id), field("declaration", &T::declaration), field("state", &T::state),
      field("selected_version_id", &T::selected_version_id), field("candidates", &T::candidates)};
};

template <>
struct vlm::json::Record<vlm::records::CycleIssue> {
  using T = vlm::records::CycleIssue;
  static constexpr std::string_view name = "CycleIssue";
  static constexpr auto fields = std::tuple{field("version_ids", &T::version_ids)};
};
template <>
struct vlm::json::Record<vlm::records::ConflictingVersionsIssue> {
  using T = vlm::records::ConflictingVersionsIssue;
  static constexpr std::string_view name = "ConflictingVersionsIssue";
  static constexpr auto fields = std::tuple{field("project_id", &T::project_id), field("version_ids", &T::version_ids)};
};
template <>
struct vlm::json::Record<vlm::records::DeclaredIncompatibleIssue> {
  using T = vlm::records::DeclaredIncompatibleIssue;
  static constexpr std::string_view name = "DeclaredIncompatibleIssue";
  static constexpr auto fields = std::tuple{field("from_version_id", &T::from_version_id),
                                            field("version_ids", &T::version_ids), field("match_count", &T::match_count)};
};
template <>
struct vlm::json::TaggedUnion<vlm::records::GraphIssue> {
  static constexpr std::string_view name = "GraphIssue";
  // The tag shares one object with the fields of the issue, so no issue record may declare a field
  // called "kind".
  static constexpr std::string_view tag = "kind";
  // The order follows the alternatives of the GraphIssue variant: index 0 is CycleIssue, written
  // for example as {"kind":"cycle","version_ids":["a","b"]}. Reordering one list without the other
  // would label issues wrongly.
  static constexpr std::string_view names[] = {"cycle", "conflicting_versions", "declared_incompatible"};
};

template <>
struct vlm::json::Record<vlm::records::DependencyGraph> {
  using T = vlm::records::DependencyGraph;
  static constexpr std::string_view name = "DependencyGraph";
  // The tuple order is the order of keys in the written text, so moving a field changes the output
  // even though the struct stays the same.
  static constexpr auto fields = std::tuple{field("root_version_id", &T::root_version_id),
                                            field("complete", &T::complete),
                                            field("truncated", &T::truncated),
                                            field("nodes", &T::nodes),
                                            field("edges", &T::edges),
                                            field("issues", &T::issues)};
};

template <>
struct vlm::json::Record<vlm::records::GraphReviewResult> {
  using T = vlm::records::GraphReviewResult;
  static constexpr std::string_view name = "GraphReviewResult";
  // Only this outer level is sure to be camelCase: the object under "graph" keeps the snake_case
  // keys of DependencyGraph.
  static constexpr auto fields = std::tuple{field("artifactId", &T::artifact_id),
                                            field("gameId", &T::game_id),
                                            field("excludedInstallId", &T::excluded_install_id),
                                            field("gameVersion", &T::game_version),
                                            field("loader", &T::loader),
                                            field("graph", &T::graph),
                                            field("checks", &T::checks),
                                            field("fileEvidence", &T::file_evidence)};
};
