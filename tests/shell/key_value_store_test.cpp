/*
 * Drives a store through real files in a temporary folder: JSON text is set, saved, and read back
 * by a second open of the same path, which shares nothing with the first but the file.
 */
#include "shell/key_value_store.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace vlm::shell {
namespace {

using vlm::testing::TempDir;

TEST(KeyValueStore, KeepsValuesAcrossSaveAndOpen) {
  TempDir dir;
  const auto path = dir / "nested" / "settings.json";
  {
    auto store = KeyValueStore::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set("theme", "\"dark\""));
    ASSERT_TRUE((*store)->set("count", "3"));
    ASSERT_TRUE((*store)->set("gone", "true"));
    EXPECT_TRUE((*store)->remove("gone"));
    ASSERT_TRUE((*store)->save());
  }
  auto reopened = KeyValueStore::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->get("theme"), "\"dark\"");
  EXPECT_EQ((*reopened)->get("count"), "3");
  EXPECT_FALSE((*reopened)->get("gone"));
  // Keys come back sorted: theme was set before count.
  EXPECT_EQ((*reopened)->keys(), (std::vector<std::string>{"count", "theme"}));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(KeyValueStore, RefusesNonJsonValuesAndDamagedFiles) {
  TempDir dir;
  auto store = KeyValueStore::open(dir / "a.json");
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->set("k", "{oops"));
  // An array is valid JSON but holds no keys, so open refuses it as well.
  vlm::testing::write_file(dir / "bad.json", "[1,2]");
  EXPECT_FALSE(KeyValueStore::open(dir / "bad.json"));
}

}  // namespace
}  // namespace vlm::shell
