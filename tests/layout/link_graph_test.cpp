// The project's libraries link in one direction: no library reaches itself through the libraries
// it links, publicly or privately. A cycle makes the link order depend on the order the linker
// happens to visit them in, and lets a lower layer call up into a higher one unnoticed. The graph is
// the build's own, written by the generator from every library target's link libraries.
#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Library -> the project's libraries it links.
using LinkGraph = std::map<std::string, std::set<std::string>>;

// Reads the generated form: per line a library, a tab and its link items as a CMake list. Items that
// are no library of the project (imported targets, system libraries, CMake's directory markers) are
// dropped.
LinkGraph read_link_graph(std::istream& in) {
  std::map<std::string, std::vector<std::string>> items;
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    auto& linked = items[line.substr(0, tab)];
    std::istringstream list(line.substr(tab + 1));
    for (std::string item; std::getline(list, item, ';');) {
      if (!item.empty()) linked.push_back(item);
    }
  }
  LinkGraph graph;
  for (const auto& [library, linked] : items) {
    auto& edges = graph[library];
    for (const auto& item : linked) {
      if (items.contains(item)) edges.insert(item);
    }
  }
  return graph;
}

// The groups of libraries that reach each other (Tarjan's strongly connected components), each
// sorted; a library on its own counts only when it links itself.
std::vector<std::vector<std::string>> linked_groups(const LinkGraph& graph) {
  std::map<std::string, int> index;
  std::map<std::string, int> low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> groups;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& library) {
    index[library] = low[library] = next++;
    stack.push_back(library);
    on_stack.insert(library);
    for (const auto& linked : graph.at(library)) {
      if (!index.contains(linked)) {
        visit(linked);
        low[library] = std::min(low[library], low[linked]);
      } else if (on_stack.contains(linked)) {
        low[library] = std::min(low[library], index[linked]);
      }
    }
    if (low[library] != index[library]) return;
    std::vector<std::string> group;
    std::string member;
    do {
      member = stack.back();
      stack.pop_back();
      on_stack.erase(member);
      group.push_back(member);
    } while (member != library);
    std::sort(group.begin(), group.end());
    if (group.size() > 1 || graph.at(library).contains(library)) groups.push_back(std::move(group));
  };
  for (const auto& [library, edges] : graph) {
    if (!index.contains(library)) visit(library);
  }
  std::sort(groups.begin(), groups.end());
  return groups;
}

// The shortest way from `from` back to itself inside `group` (breadth first, neighbours in name
// order), as the libraries passed, `from` first.
std::vector<std::string> shortest_cycle(const LinkGraph& graph, const std::set<std::string>& group,
                                        const std::string& from) {
  std::map<std::string, std::string> reached_from;
  std::deque<std::string> queue{from};
  while (!queue.empty()) {
    const auto library = queue.front();
    queue.pop_front();
    for (const auto& linked : graph.at(library)) {
      if (!group.contains(linked)) continue;
      if (linked == from) {
        std::vector<std::string> path{library};
        while (path.back() != from) path.push_back(reached_from.at(path.back()));
        std::reverse(path.begin(), path.end());
        return path;
      }
      if (reached_from.emplace(linked, library).second) queue.push_back(linked);
    }
  }
  return {};
}

// Every cycle that names the loops of the graph: for each library of a linked group the shortest
// cycle through it, written from its first library in name order, "a -> b -> a", without repeats.
std::vector<std::string> link_cycles(const LinkGraph& graph) {
  std::set<std::string> cycles;
  for (const auto& members : linked_groups(graph)) {
    const std::set<std::string> group(members.begin(), members.end());
    for (const auto& library : members) {
      auto path = shortest_cycle(graph, group, library);
      std::rotate(path.begin(), std::min_element(path.begin(), path.end()), path.end());
      std::string text;
      for (const auto& step : path) text += step + " -> ";
      cycles.insert(text + path.front());
    }
  }
  return {cycles.begin(), cycles.end()};
}

struct GraphCase {
  std::string name;
  std::string generated;  // as the build writes it
  std::vector<std::string> cycles;
};

class LinkCycles : public ::testing::TestWithParam<GraphCase> {};

TEST_P(LinkCycles, AreNamedLibraryByLibrary) {
  std::istringstream in(GetParam().generated);
  EXPECT_EQ(link_cycles(read_link_graph(in)), GetParam().cycles);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, LinkCycles,
    ::testing::Values(GraphCase{"LayersLinkingDownward", "app\tmods;db\nmods\tdb;fmt::fmt\ndb\tPkgConfig::SQLITE3\n", {}},
                      GraphCase{"ALibraryLinkingItself", "db\tdb\n", {"db -> db"}},
                      GraphCase{"TwoLibrariesLinkingEachOther", "db\tpresets\npresets\tdb\n", {"db -> presets -> db"}},
                      // The longer loops through the same libraries are named beside the short one.
                      GraphCase{
                          "ALongerLoopBesideAShortOne",
                          "db\terror;presets\npresets\tdb;servers\nservers\tdb;credentials\ncredentials\tdb\nerror\t\n",
                          {"credentials -> db -> presets -> servers -> credentials", "db -> presets -> db",
                           "db -> presets -> servers -> db"}},
                      GraphCase{"TwoSeparateLoops", "a\tb;c\nb\ta\nc\td\nd\tc\n", {"a -> b -> a", "c -> d -> c"}},
                      // Names that are no library of the project are no edges, whatever they look like.
                      GraphCase{"MarkersAndImportedTargetsAreNoLibraries",
                                "db\t::@(0x55d0);presets;::@\npresets\tdb::db;Threads::Threads\n",
                                {}}),
    [](const auto& info) { return info.param.name; });

TEST(LinkGraph, TheProjectsLibrariesLinkInNoCycle) {
  std::ifstream in(VLM_LINK_GRAPH);
  ASSERT_TRUE(in) << "the build wrote no link graph at " << VLM_LINK_GRAPH;
  const auto graph = read_link_graph(in);
  // The graph is the whole project's: the modules of every area and the test support.
  ASSERT_GT(graph.size(), 100u);
  ASSERT_TRUE(graph.contains("vlm_testsupport"));
  EXPECT_TRUE(graph.at("vlm_app").contains("vlm_agent_runtime"));
  // A private link is in it too: the cycle this check was made for came through one.
  ASSERT_TRUE(graph.contains("vlm_schema"));
  EXPECT_TRUE(graph.at("vlm_schema").contains("vlm_mcp_presets"));
  EXPECT_EQ(link_cycles(graph), std::vector<std::string>{});
}

}  // namespace
