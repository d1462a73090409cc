/*
 * Pins down how stored paths are rewritten when the data root moves, first for one path text and
 * then for the string values of a JSON document. Text that is not a plain path under the old root
 * is left alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/location/data_root_copy.hpp"

namespace vlm::storage_location {
namespace {

// One input and its expected result; no value in moved means the path is to be left as it is.
struct RelocationCase {
  std::string path;
  std::optional<std::string> moved;
};

TEST(RelocatePathText, MovesOnlyPlainPathsUnderTheOldRoot) {
  // Matching goes by whole components and letter case, so "/old/rootless" and "/old/Root" do not
  // match. Doubled slashes, "." and a trailing slash vanish from the result, ".." prevents a move,
  // and "private" is held back only directly under the root.
  const std::vector<RelocationCase> cases = {
      {"/old/root", "/new/Velmora"},
      {"/old/root/Mods/a.txt", "/new/Velmora/Mods/a.txt"},
      {"/old/root//Mods/./a.txt/", "/new/Velmora/Mods/a.txt"},
      {"/old/root/backups/private/x", "/new/Velmora/backups/private/x"},
      {"/old/root/private/credentials.json", std::nullopt},
      {"/old/root/Mods/../../elsewhere", std::nullopt},
      {"/old/rootless/a", std::nullopt},
      {"/old/Root/a", std::nullopt},
      {"old/root/a", std::nullopt},
      {"not a path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto moved = relocate_path_text(c.path, "/old/root", "/new/Velmora");
    ASSERT_TRUE(moved) << c.path;
    EXPECT_EQ(*moved, c.moved) << c.path;
  }
  // The byte 0xff never occurs in UTF-8, so the new path cannot be stored as text; that is an
  // error, not an unmoved path.
  auto not_unicode = relocate_path_text("/old/root/a", "/old/root", "/new/\xff/Velmora");
  ASSERT_FALSE(not_unicode);
  EXPECT_EQ(not_unicode.error().display(), "无效输入: 存储路径必须为有效的 Unicode 文本");
}

TEST(RewriteJsonPaths, ReplacesStringValuesAnywhereButNeverNames) {
  auto doc = nlohmann::json::parse(R"({"/old/root/k":["/old/root/a",{"x":"/old/root/b","n":1,"t":true}],"o":"/other"})");
  EXPECT_TRUE(rewrite_json_paths(doc, "/old/root", "/new/V").value());
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"/old/root/k":["/new/V/a",{"x":"/new/V/b","n":1,"t":true}],"o":"/other"})"));
  // The result tells whether anything changed. The second pass finds the old root only in a member
  // name, so it reports false.
  EXPECT_FALSE(rewrite_json_paths(doc, "/old/root", "/new/V").value());
}

}  // namespace
}  // namespace vlm::storage_location
