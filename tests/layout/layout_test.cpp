// The areas of src/ form layers: a file includes headers of its own area and of the areas below
// it, never of one above. The order is the build's own list (src/CMakeLists.txt), so a new area or
// a new include is checked against the same table a reader finds in the areas' READMEs.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> areas_in_order() {
  std::vector<std::string> areas;
  std::string list = VLM_AREAS;
  for (std::size_t start = 0; start <= list.size();) {
    const auto end = std::min(list.find(',', start), list.size());
    areas.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return areas;
}

// Includes that may run up a layer: none. A file that needs something of a higher area moves
// that piece down instead.
const std::set<std::pair<std::string, std::string>> kAllowedUpward = {};

struct Include {
  std::string file;    // relative to src/
  std::string target;  // as written between the quotes
};

std::vector<Include> project_includes() {
  std::vector<Include> found;
  const fs::path root = VLM_SOURCE_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // Only the plain form the code uses: #include "area/module/header.hpp"
      constexpr std::string_view kDirective = "#include \"";
      if (!line.starts_with(kDirective)) continue;
      const auto end = line.find('"', kDirective.size());
      if (end == std::string::npos) continue;
      found.push_back(
          {entry.path().lexically_relative(root).generic_string(), line.substr(kDirective.size(), end - kDirective.size())});
    }
  }
  return found;
}

std::string first_component(const std::string& path) { return path.substr(0, path.find('/')); }

TEST(SourceLayout, EveryFolderOfSrcIsAnAreaWithAReadme) {
  const auto areas = areas_in_order();
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(VLM_SOURCE_DIR)) {
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  }
  EXPECT_EQ(folders, std::set<std::string>(areas.begin(), areas.end()));
  for (const auto& area : areas) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(VLM_SOURCE_DIR) / area / "README.md")) << area;
  }
}

// A reader finds every module of an area in the area's README, named as its folder is: a module
// added without a word there fails here.
TEST(SourceLayout, EveryModuleIsNamedInItsAreasReadme) {
  std::vector<std::string> unnamed;
  std::size_t modules = 0;
  for (const auto& area : areas_in_order()) {
    const fs::path folder = fs::path(VLM_SOURCE_DIR) / area;
    std::ifstream in(folder / "README.md");
    const std::string readme{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_directory() || !fs::is_regular_file(entry.path() / "CMakeLists.txt")) continue;
      ++modules;
      const std::string name = entry.path().filename().string();
      if (!readme.contains("`" + name + "`")) unnamed.push_back(area + "/" + name);
    }
  }
  EXPECT_GT(modules, 50u) << "the source tree was not found at " << VLM_SOURCE_DIR;
  std::ranges::sort(unnamed);
  EXPECT_EQ(unnamed, std::vector<std::string>{});
}

TEST(SourceLayout, NoIncludeRunsUpBetweenAreas) {
  const auto areas = areas_in_order();
  const auto rank = [&](const std::string& area) {
    return static_cast<std::size_t>(std::find(areas.begin(), areas.end(), area) - areas.begin());
  };
  const auto includes = project_includes();
  ASSERT_GT(includes.size(), 1000u) << "the source tree was not found at " << VLM_SOURCE_DIR;
  std::vector<std::string> upward;
  std::set<std::pair<std::string, std::string>> allowed_seen;
  for (const auto& include : includes) {
    const auto from = rank(first_component(include.file));
    const auto to = rank(first_component(include.target));
    if (to == areas.size() || to <= from) continue;  // a local header, or a header of this area or below
    if (kAllowedUpward.contains({include.file, include.target})) {
      allowed_seen.insert({include.file, include.target});
      continue;
    }
    upward.push_back(include.file + " includes " + include.target);
  }
  EXPECT_EQ(upward, std::vector<std::string>{});
  // An exception that no longer exists should leave the table too.
  EXPECT_EQ(allowed_seen, kAllowedUpward);
}

}  // namespace
