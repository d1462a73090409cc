/*
 * Walks the dependencies of one Modrinth version breadth first and reports the result as a graph
 * of nodes, edges and issues. The root is fetched first; the walk then follows required
 * declarations, fetching each version or project list at most once through tables kept in the walk
 * object. Request, node and memory limits end the walk early with a truncated graph instead of an
 * error, while cancellation and a failed root give an error. After the walk the nodes and edges
 * are numbered, searched for conflicts and one cycle, and handed over.
 */
#include "web/sources/dependency_graph.hpp"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <variant>

#include "core/json/record.hpp"
#include "core/platform/memory_status.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/test_pin.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"
#include "web/sources/field_rules.hpp"
#include "web/sources/mod_source.hpp"
#include "web/sources/source_sites.hpp"
#include "web/sources/source_url.hpp"

namespace vlm::sources {
namespace {

using records::DependencyGraph;
using records::DependencyGraphRequest;
using records::DependencyType;
using records::EdgeState;
using records::GraphEdge;
using records::ModDependency;

constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::size_t kMaxCandidates = 5;
constexpr std::size_t kCheckpointEvery = 256;
constexpr std::size_t kMaxIncompatibleIds = 5;
// Charged for a version and again for each of its declarations, on top of their text lengths.
constexpr std::uint64_t kRecordOverhead = 80;
constexpr std::uint64_t kBudgetDivisor = 32;
constexpr auto kGraphConnectTimeout = std::chrono::seconds(15);
constexpr auto kGraphReadTimeout = std::chrono::seconds(30);

// Stands in for the usual read timeout when a test has set it.
util::TestPin<std::chrono::milliseconds> g_test_read_timeout;

std::chrono::milliseconds read_timeout_of_graph() { return g_test_read_timeout.value_or(kGraphReadTimeout); }

AppError cancelled() { return AppError::cancelled(); }

// Accepts a bare name only: no separators, no colon, no control characters, and neither "." nor
// "..". The limit counts bytes, not characters.
bool plain_file_name(std::string_view name) {
  if (util::trim_white_space(name).empty() || name.size() > kMaxFileNameBytes || name == "." || name == "..") {
    return false;
  }
  return name.find_first_of("/:\\") == std::string_view::npos && !util::contains_control_character(name);
}

// Keeps long loops responsive without asking for the stop at each step. Positions 0, 256, 512 and
// so on yield and test it, so a loop that starts at 0 tests on its first pass.
Status graph_checkpoint(const std::stop_token& stop, std::size_t position) {
  if (position % kCheckpointEvery != 0) return {};
  std::this_thread::yield();
  if (util::job_stopping(stop)) return fail(cancelled());
  return {};
}

// The compatible versions of a project in reply order, at most kMaxCandidates of them. automatic
// tells that the first may be taken without asking the user.
struct ProjectCandidates {
  std::vector<std::string> candidates;
  bool automatic = false;
};

// A version table entry: the record, or the state of a failure.
using VersionEntry = std::variant<std::shared_ptr<const VersionRecord>, EdgeState>;

// State of one walk, meant for a single run(): assemble() moves the edges out at the end. A
// version's position in frontier_ is also its number in node_index_, in the graph's nodes and in
// the cycle search, so nodes are only appended.
class GraphWalk {
 public:
  GraphWalk(const SourceProvider& provider, const SourceHttpClient& client, const DependencyGraphRequest& request,
            std::stop_token stop, std::uint64_t budget, GraphLimits limits)
      : provider_(provider),
        client_(client),
        request_(request),
        stop_(std::move(stop)),
        remaining_(budget),
        limits_(limits) {}

  Result<DependencyGraph> run() {
    ++requests_;
    auto root = fetch_version_record(provider_, client_, request_, request_.version_id, stop_);
    if (!root) return fail(std::move(root.error()));
    // The user chose the root, so an unsuitable one is an error here; an unsuitable dependency
    // merely marks its edge.
    if (!root->compatible || (request_.project_id && root->project_id != *request_.project_id)) {
      return fail(AppError::conflict(std::string(kRootMismatchText)));
    }
    // A root too big for the budget stays in the graph as a node with unknown declarations. Since
    // truncated_ is set, walk() then follows nothing.
    const auto estimate = estimate_version_size(*root);
    if (estimate > remaining_) {
      root->dependencies.reset();
      truncated_ = true;
      remaining_ = 0;
    } else {
      remaining_ -= estimate;
    }
    auto shared = std::make_shared<const VersionRecord>(std::move(*root));
    frontier_.push_back(shared);
    // Registering the root in both tables lets a dependency that points back to it reuse the
    // record and its number 0.
    versions_.emplace(shared->version_id, shared);
    node_index_.emplace(shared->version_id, 0);

    if (auto walked = walk(); !walked) return fail(std::move(walked.error()));
    return assemble();
  }

 private:
  // Processes frontier_ as a queue that follow() extends while it is read, which is why the loop
  // uses an index and asks for the size anew. A truncated walk still counts as success, and the
  // edge that hit the limit is kept.
  Status walk() {
    for (std::size_t p = 0; p < frontier_.size() && !truncated_; ++p) {
      // Copies the shared pointer: follow() may grow frontier_ and move its elements, which would
      // leave a reference dangling.
      const auto version = frontier_[p];
      if (!version->dependencies) continue;
      // Pointers into the current record, used to drop repeated declarations; the copy of the
      // shared pointer keeps them valid.
      std::vector<const ModDependency*> seen;
      for (const auto& declaration : *version->dependencies) {
        std::this_thread::yield();
        if (util::job_stopping(stop_)) return fail(cancelled());
        if (std::ranges::any_of(seen, [&](const ModDependency* d) { return *d == declaration; })) continue;
        seen.push_back(&declaration);
        GraphEdge edge{version->version_id, declaration, EdgeState::NotFollowed, std::nullopt, {}};
        if (declaration.dependency_type == DependencyType::Required) follow(declaration, edge);
        // A request broken off by the cancellation looks like unavailable metadata. Returning here
        // keeps that false state out of the graph.
        if (edge.state != EdgeState::Selected && util::job_stopping(stop_)) return fail(cancelled());
        edges_.push_back(std::move(edge));
        if (truncated_) return {};
      }
    }
    if (util::job_stopping(stop_)) return fail(cancelled());
    return {};
  }

  // Settles the state of one required edge. An exact version wins over the user's pin for the
  // project, and a pin wins over the candidate list; a declaration with neither id is only a
  // reference. The chosen version is then loaded and checked before it can become a node.
  void follow(const ModDependency& declaration, GraphEdge& edge) {
    std::optional<std::string> chosen;
    if (declaration.version_id) {
      chosen = *declaration.version_id;
    } else if (declaration.project_id) {
      if (auto pin = request_.project_pins.find(*declaration.project_id); pin != request_.project_pins.end()) {
        chosen = pin->second;
      } else {
        const auto* candidates = project_candidates(*declaration.project_id);
        if (!candidates) {
          // A null answer has two causes, and truncated_ tells the limit from a failed read.
          edge.state = truncated_ ? EdgeState::LimitReached : EdgeState::MetadataUnavailable;
          return;
        }
        // Set even when one is chosen automatically, so the edge shows what the choice was made
        // from.
        edge.candidates = candidates->candidates;
        if (candidates->candidates.empty()) {
          edge.state = EdgeState::NoCompatibleVersion;
        } else if (candidates->automatic) {
          chosen = candidates->candidates.front();
        } else {
          edge.state = EdgeState::ChoiceRequired;
        }
      }
    } else {
      edge.state = EdgeState::ReferenceOnly;
    }
    if (!chosen) return;

    // The reference stays valid because std::map does not move its elements when others are added.
    const VersionEntry& entry = version_entry(*chosen);
    if (const auto* failure = std::get_if<EdgeState>(&entry)) {
      edge.state = *failure;
      return;
    }
    const auto& record = std::get<std::shared_ptr<const VersionRecord>>(entry);
    // Pins and exact versions come from outside the candidate list, so the project and
    // compatibility have to be tested on the fetched record.
    if (declaration.project_id && *declaration.project_id != record->project_id) {
      edge.state = EdgeState::ProjectMismatch;
    } else if (!record->compatible) {
      edge.state = EdgeState::IncompatibleVersion;
    } else {
      edge.state = EdgeState::Selected;
      edge.selected_version_id = *chosen;
      // A version reached by several edges becomes one node. This also makes the walk end when
      // dependencies form a cycle.
      if (!node_index_.contains(*chosen)) {
        node_index_.emplace(*chosen, frontier_.size());
        frontier_.push_back(record);
      }
    }
  }

  // Whether one more request or node fits the walk's caps; past them the walk is truncated.
  bool within_caps(bool adds_node) {
    if (requests_ >= limits_.requests || (adds_node && frontier_.size() >= limits_.nodes)) {
      truncated_ = true;
      return false;
    }
    return true;
  }

  // Gives the record of a version or the reason why there is none. Failures are stored as well, so
  // a later edge to the same version gets the same state without a new request.
  const VersionEntry& version_entry(const std::string& version_id) {
    if (auto it = versions_.find(version_id); it != versions_.end()) return it->second;
    // Known versions were answered above, so the limits apply to new ones only. With a limit of 3
    // nodes and 3 in frontier_, the version is not even requested.
    if (!within_caps(true)) return versions_.emplace(version_id, EdgeState::LimitReached).first->second;
    ++requests_;
    auto fetched = fetch_version_record(provider_, client_, request_, version_id, stop_);
    if (!fetched) return versions_.emplace(version_id, EdgeState::MetadataUnavailable).first->second;
    const auto estimate = estimate_version_size(*fetched);
    // The size is known only after the fetch, so the request counts although the record is
    // dropped. Records that fit are charged once, including those that turn out incompatible.
    if (estimate > remaining_) {
      truncated_ = true;
      return versions_.emplace(version_id, EdgeState::LimitReached).first->second;
    }
    remaining_ -= estimate;
    return versions_.emplace(version_id, std::make_shared<const VersionRecord>(std::move(*fetched))).first->second;
  }

  // Null for a failure (also when the request cap stops it; the walk is then truncated).
  const ProjectCandidates* project_candidates(const std::string& project_id) {
    if (auto it = projects_.find(project_id); it != projects_.end()) return it->second ? &*it->second : nullptr;
    if (!within_caps(false)) return nullptr;
    ++requests_;
    auto read = read_candidates(project_id);
    // Creates an empty slot that stays empty after a failure, so the project is not asked for
    // again.
    auto& slot = projects_[project_id];
    if (read) slot = std::move(*read);
    return slot ? &*slot : nullptr;
  }

  // Reads the project's versions for the requested game version and loader. One malformed entry
  // discards the whole list, since a choice made from the rest could miss a candidate.
  std::optional<ProjectCandidates> read_candidates(const std::string& project_id) {
    auto url = SourceUrl(kModrinthApiHost)
                   .fixed("/v2/project")
                   .segment(project_id)
                   .fixed("/version")
                   .query("game_versions", nlohmann::json::array({request_.game_version}).dump())
                   .query("loaders", nlohmann::json::array({request_.loader}).dump())
                   .text();
    auto request = apply_source_request_headers(client_, provider_.id(), provider_.key(), std::move(url));
    auto reply = send_source_request(request, stop_);
    if (!reply || !reply->is_array() || util::job_stopping(stop_)) return std::nullopt;
    ProjectCandidates out;
    std::map<std::string, std::pair<bool, bool>> met;
    bool first_is_release = false;
    for (const auto& element : *reply) {
      const auto* project = member(element, "project_id");
      if (!project || !project->is_string() || project->get_ref<const std::string&>() != project_id) {
        return std::nullopt;
      }
      const auto* id = member(element, "id");
      if (!id || !id->is_string() || !is_modrinth_id(id->get_ref<const std::string&>())) return std::nullopt;
      auto compatible = read_version_compatibility(element, request_);
      // An error means unreadable lists and rejects the reply; a readable but unsuitable version
      // has the value false and is merely left out of the candidates.
      if (!compatible) return std::nullopt;
      const auto* type = member(element, "version_type");
      if (!type || !type->is_string()) return std::nullopt;
      const auto& type_text = type->get_ref<const std::string&>();
      if (type_text != "release" && type_text != "beta" && type_text != "alpha") return std::nullopt;
      const std::pair pair{*compatible, type_text == "release"};
      const auto& version_id = id->get_ref<const std::string&>();
      // An exact repeat of an id is skipped and so cannot turn one candidate into two. A repeat
      // with a different compatibility or release state contradicts itself and discards the list.
      if (auto it = met.find(version_id); it != met.end()) {
        if (it->second != pair) return std::nullopt;
        continue;
      }
      met.emplace(version_id, pair);
      if (pair.first && out.candidates.size() < kMaxCandidates) {
        if (out.candidates.empty()) first_is_release = pair.second;
        out.candidates.push_back(version_id);
      }
    }
    // A single compatible release is taken without asking. A lone beta, or two releases, leave the
    // choice to the user.
    out.automatic = out.candidates.size() == 1 && first_is_release;
    return out;
  }

  // Builds the graph in steps that depend on each other: nodes, nodes by project, links between
  // node numbers, issues, and last the verdict on completeness.
  Result<DependencyGraph> assemble() {
    DependencyGraph graph;
    graph.root_version_id = request_.version_id;
    graph.truncated = truncated_;
    for (std::size_t i = 0; i < frontier_.size(); ++i) {
      if (auto ok = graph_checkpoint(stop_, i); !ok) return fail(std::move(ok.error()));
      const auto& v = *frontier_[i];
      graph.nodes.push_back({v.project_id, v.version_id, v.dependencies.has_value()});
    }
    std::map<std::string, std::vector<std::string>> by_project;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
      if (auto ok = graph_checkpoint(stop_, i); !ok) return fail(std::move(ok.error()));
      by_project[graph.nodes[i].project_id].push_back(graph.nodes[i].version_id);
    }
    std::size_t position = 0;
    for (const auto& [project, versions] : by_project) {
      if (auto ok = graph_checkpoint(stop_, position++); !ok) return fail(std::move(ok.error()));
      // Nodes have distinct version ids, so two entries under one project are two different
      // versions of it.
      if (versions.size() >= 2) graph.issues.push_back(records::ConflictingVersionsIssue{project, versions});
    }
    std::vector<std::vector<std::size_t>> links(frontier_.size());
    std::set<std::pair<std::size_t, std::size_t>> linked;
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      if (auto ok = graph_checkpoint(stop_, i); !ok) return fail(std::move(ok.error()));
      const auto& edge = edges_[i];
      const auto& d = edge.declaration;
      if (edge.state == EdgeState::Selected && edge.selected_version_id) {
        const auto from = node_index_.at(edge.from_version_id);
        const auto to = node_index_.at(*edge.selected_version_id);
        // Parallel edges between the same two nodes give one link; the edges themselves are all
        // kept in the graph.
        if (linked.emplace(from, to).second) links[from].push_back(to);
      } else if (d.dependency_type == DependencyType::Incompatible) {
        if (d.version_id) {
          auto it = node_index_.find(*d.version_id);
          // An issue arises only if the excluded version is a node and the declaration's project,
          // when given, is that node's project.
          if (it != node_index_.end() && !(d.project_id && *d.project_id != graph.nodes[it->second].project_id)) {
            graph.issues.push_back(records::DeclaredIncompatibleIssue{edge.from_version_id, {*d.version_id}, 1});
          }
        } else if (d.project_id) {
          if (auto it = by_project.find(*d.project_id); it != by_project.end()) {
            const auto& ids = it->second;
            // The issue lists a few ids but carries the full number: seven versions of the project
            // give five ids and the count 7.
            std::vector<std::string> first(ids.begin(), ids.begin() + std::min(ids.size(), kMaxIncompatibleIds));
            graph.issues.push_back(records::DeclaredIncompatibleIssue{edge.from_version_id, std::move(first), ids.size()});
          }
        }
      }
    }
    auto cycle = find_cycle(links, graph);
    if (!cycle) return fail(std::move(cycle.error()));
    if (*cycle) graph.issues.push_back(records::CycleIssue{std::move(**cycle)});
    if (util::job_stopping(stop_)) return fail(cancelled());
    // Complete means nothing was cut off, no issue was found, the declarations of each node are
    // known and each required edge has a selected version.
    graph.complete = !truncated_ && graph.issues.empty() &&
                     std::ranges::all_of(graph.nodes, [](const auto& n) { return n.declarations_known; }) &&
                     std::ranges::all_of(edges_, [](const GraphEdge& e) {
                       return e.declaration.dependency_type != DependencyType::Required || e.state == EdgeState::Selected;
                     });
    // Moved last, because the test above still reads edges_.
    graph.edges = std::move(edges_);
    return graph;
  }

  // Depth first without recursion; the first link back onto the stack is the cycle.
  Result<std::optional<std::vector<std::string>>> find_cycle(const std::vector<std::vector<std::size_t>>& links,
                                                             const DependencyGraph& graph) {
    std::vector<bool> visited(links.size(), false);
    // The position of a node on the current path, or nothing when it is off the path; the cycle is
    // cut out of the stack from that position.
    std::vector<std::optional<std::size_t>> on_stack(links.size());
    std::size_t steps = 0;
    for (std::size_t start = 0; start < links.size(); ++start) {
      if (auto ok = graph_checkpoint(stop_, start); !ok) return fail(std::move(ok.error()));
      if (visited[start]) continue;
      std::vector<std::pair<std::size_t, std::size_t>> stack{{start, 0}};
      visited[start] = true;
      on_stack[start] = 0;
      while (!stack.empty()) {
        if (auto ok = graph_checkpoint(stop_, steps++); !ok) return fail(std::move(ok.error()));
        // References into the top of the stack. The emplace_back below may invalidate them, so
        // target is a copy and they are not used after it.
        auto& [node, next] = stack.back();
        if (next == links[node].size()) {
          on_stack[node].reset();
          stack.pop_back();
          continue;
        }
        const auto target = links[node][next++];
        if (on_stack[target]) {
          std::vector<std::string> ids;
          for (std::size_t i = *on_stack[target]; i < stack.size(); ++i)
            ids.push_back(graph.nodes[stack[i].first].version_id);
          ids.push_back(graph.nodes[target].version_id);
          return std::optional(std::move(ids));
        }
        // A visited node that is off the stack has had its links searched to the end without a
        // cycle and need not be entered again.
        if (!visited[target]) {
          visited[target] = true;
          on_stack[target] = stack.size();
          stack.emplace_back(target, 0);
        }
      }
    }
    return std::optional<std::vector<std::string>>();
  }

  // The three references are not owned; what they refer to must outlive the walk.
  const SourceProvider& provider_;
  const SourceHttpClient& client_;
  const DependencyGraphRequest& request_;
  std::stop_token stop_;
  // Bytes of the memory budget still free, by estimate.
  std::uint64_t remaining_;
  GraphLimits limits_;
  bool truncated_ = false;
  std::size_t requests_ = 0;
  std::vector<std::shared_ptr<const VersionRecord>> frontier_;
  std::vector<GraphEdge> edges_;
  std::map<std::string, VersionEntry, std::less<>> versions_;
  std::map<std::string, std::optional<ProjectCandidates>, std::less<>> projects_;
  std::map<std::string, std::size_t, std::less<>> node_index_;
};

}  // namespace

bool validate_dependency_list(const std::vector<ModDependency>& list) {
  if (list.size() > kMaxDependencyEntries) return false;
  for (const auto& d : list) {
    if (!d.project_id && !d.version_id && !d.file_name) return false;
    if (d.project_id && !is_modrinth_id(*d.project_id)) return false;
    if (d.version_id && !is_modrinth_id(*d.version_id)) return false;
    if (d.file_name && !plain_file_name(*d.file_name)) return false;
  }
  return true;
}

// Reads the declarations, or nothing when the list is missing or an entry is bad. Nothing means
// unknown, which differs from an empty list that declares no dependencies.
std::optional<std::vector<ModDependency>> read_dependency_declarations(const nlohmann::json& version, std::size_t run) {
  const auto* list = member(version, "dependencies");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<ModDependency> out;
  for (const auto& entry : *list) {
    auto read = json::from_value<ModDependency>(entry);
    if (!read) return std::nullopt;
    out.push_back(std::move(*read));
  }
  // Validates in slices of run entries: 5 entries with run 2 give slices of 2, 2 and 1. run must
  // be greater than zero, or the loop would not advance.
  for (std::size_t at = 0; at < out.size(); at += run) {
    const std::vector<ModDependency> slice(out.begin() + at, out.begin() + std::min(out.size(), at + run));
    if (!validate_dependency_list(slice)) return std::nullopt;
  }
  return out;
}

// An estimate for the budget, not a measured size. Ids of 8 bytes each and one declaration with an
// 8-byte project id give 80+16+80+8 = 184.
std::uint64_t estimate_version_size(const VersionRecord& record) {
  std::uint64_t size = kRecordOverhead + record.project_id.size() + record.version_id.size();
  if (record.dependencies) {
    for (const auto& d : *record.dependencies) {
      size += kRecordOverhead + (d.project_id ? d.project_id->size() : 0) + (d.version_id ? d.version_id->size() : 0) +
              (d.file_name ? d.file_name->size() : 0);
    }
  }
  return size;
}

std::uint64_t graph_memory_budget() {
  const auto status = platform::read_memory_status();
  if (!status) return kFallbackGraphBudget;
  // The scarcest of the three kinds of memory sets the budget: if the smallest is 8 GiB, the walk
  // gets 256 MiB.
  return std::min({status->available_physical, status->available_page_file, status->available_virtual}) / kBudgetDivisor;
}

Result<SourceHttpClient> build_graph_client() {
  auto client = build_source_http_client();
  if (!client) return fail(AppError::other(std::string(kGraphClientText)));
  // A slow but live reply is waited for: only a read that stalls ends it, and the walk's own
  // cancellation.
  client->options.connect_timeout = kGraphConnectTimeout;
  client->options.total_timeout.reset();
  client->options.read_timeout = read_timeout_of_graph();
  return client;
}

#ifdef VLM_TEST_BUILD
void set_graph_read_timeout_for_tests(std::optional<std::chrono::milliseconds> limit) { g_test_read_timeout.set(limit); }
#endif

// Tells whether a version lists both the requested game version and loader. Unreadable lists are
// an error, not a false.
Result<bool> read_version_compatibility(const nlohmann::json& version, const DependencyGraphRequest& request) {
  const auto* game_versions = member(version, "game_versions");
  const auto* loaders = member(version, "loaders");
  // Checking the entries first lets the search below read them as strings without a type error
  // being thrown.
  for (const auto* list : {game_versions, loaders}) {
    if (list && list->is_array()) {
      for (const auto& entry : *list) {
        if (!entry.is_string()) return fail(AppError::other(std::string(kCompatibilityText)));
      }
    }
  }
  if (!game_versions || !game_versions->is_array() || !loaders || !loaders->is_array()) {
    return fail(AppError::other(std::string(kListFormatText)));
  }
  const auto holds = [](const nlohmann::json& list, const std::string& wanted) {
    return std::ranges::any_of(list, [&](const nlohmann::json& e) { return e.get_ref<const std::string&>() == wanted; });
  };
  return holds(*game_versions, request.game_version) && holds(*loaders, request.loader);
}

// Fetches one version and checks that the reply belongs to it. Unreadable dependencies do not fail
// the fetch; the record then carries none, and the graph cannot be complete.
Result<VersionRecord> fetch_version_record(const SourceProvider& provider, const SourceHttpClient& client,
                                           const DependencyGraphRequest& request, const std::string& version_id,
                                           std::stop_token stop) {
  if (util::job_stopping(stop)) return fail(cancelled());
  if (!is_modrinth_id(version_id)) return fail(AppError::invalid(std::string(kModrinthIdText)));
  auto url = SourceUrl(kModrinthApiHost).fixed("/v2/version").segment(version_id).text();
  auto request_out = apply_source_request_headers(client, provider.id(), provider.key(), std::move(url));
  auto reply = send_source_request(request_out, stop);
  // A reply that arrives after the cancellation is not used.
  if (util::job_stopping(stop)) return fail(cancelled());
  if (!reply) return fail(std::move(reply.error()));
  const auto* id = member(*reply, "id");
  // Records are stored under the requested id, so a reply for another version must not get in.
  if (!id || !id->is_string() || id->get_ref<const std::string&>() != version_id) {
    return fail(AppError::other(std::string(kVersionIdMismatchText)));
  }
  const auto* project = member(*reply, "project_id");
  if (!project || !project->is_string() || !is_modrinth_id(project->get_ref<const std::string&>())) {
    return fail(AppError::invalid(std::string(kModrinthIdText)));
  }
  auto compatible = read_version_compatibility(*reply, request);
  if (!compatible) return fail(std::move(compatible.error()));
  return VersionRecord{project->get<std::string>(), version_id, read_dependency_declarations(*reply, kMaxDependencyEntries),
                       *compatible};
}

Result<DependencyGraph> resolve_modrinth_graph(const SourceProvider& provider, const DependencyGraphRequest& request,
                                               std::stop_token stop, std::uint64_t budget, GraphLimits limits) {
  auto client = build_graph_client();
  if (!client) return fail(std::move(client.error()));
  // The walk keeps a reference to the client, which lives in this function until run() has
  // returned.
  GraphWalk walk(provider, *client, request, std::move(stop), budget, limits);
  return walk.run();
}

ModrinthGraphResolver modrinth_graph_resolver() {
  // Captures nothing and builds a new source registry for each call, so no state passes from one
  // resolution to the next.
  return [](const DependencyGraphRequest& request, std::stop_token stop) -> Result<DependencyGraph> {
    auto registry = build_mod_source_registry(std::nullopt, std::nullopt, std::nullopt);
    if (!registry) return fail(std::move(registry.error()));
    return run_modrinth_dependency_graph(*registry, request, std::move(stop));
  };
}

}  // namespace vlm::sources
