// The adapter binding's approval record: what its writer leaves out, and what its reader passes
// over or refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mods/game_changes/game_changes.hpp"

namespace vlm::game_changes {
namespace {

using nlohmann::json;

// The base record of these tests. It leaves the target game name, its flag, the current adapter
// and both marker lists at their defaults, which is what the first test then looks for in the
// JSON.
GameAdapterBinding keeping_the_name() {
  GameAdapterBinding binding;
  binding.game_id = "g1";
  binding.game_name = "Sample";
  binding.root_path = "/games/sample";
  binding.target_adapter_slug = "sample-game";
  binding.target_adapter_name = "Sample Game Adapter";
  binding.target_adapter_version = "1.2.0";
  binding.state_sha256 = std::string(64, 'c');
  return binding;
}

TEST(GameAdapterBindingRecord, AKeptNameWritesNeitherTargetNameNorFlag) {
  const json value = write_game_adapter_binding(keeping_the_name());
  EXPECT_FALSE(value.contains("targetGameName"));
  EXPECT_FALSE(value.contains("usesAdapterGameName"));
  // Absent values are written in two ways: the target name and its flag lose their keys, while the
  // current adapter's slug and version stay as null. `value` is const, so operator[] can't add a
  // missing key and the keys must really be there.
  EXPECT_EQ(value["currentAdapterSlug"], nullptr);
  EXPECT_EQ(value["currentAdapterVersion"], nullptr);
  EXPECT_EQ(value["matchedMarkers"], json::array());
  EXPECT_EQ(value["missingRequiredMarkers"], json::array());
  const auto read = read_game_adapter_binding(value);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(*read, keeping_the_name());
}

TEST(GameAdapterBindingRecord, AnAdoptedNameIsWrittenWithItsFlagAndReadsBack) {
  GameAdapterBinding binding = keeping_the_name();
  binding.target_game_name = "Sample Game";
  binding.uses_adapter_game_name = true;
  binding.matched_markers = {"Game.exe", "Data"};
  const json value = write_game_adapter_binding(binding);
  EXPECT_EQ(value["usesAdapterGameName"], true);
  // Whole records are compared, so the markers and their order have to survive the round trip too.
  EXPECT_EQ(read_game_adapter_binding(value).value(), binding);
}

TEST(GameAdapterBindingRecord, UnknownKeysArePassedOverAndMissingOnesRefused) {
  json value = write_game_adapter_binding(keeping_the_name());
  value["addedByHand"] = 1;
  EXPECT_EQ(read_game_adapter_binding(value).value(), keeping_the_name());
  // The record was just accepted with its extra key, so erasing this one key is the only cause of
  // the refusal, and the error text must name it.
  value.erase("targetAdapterSlug");
  const auto refused = read_game_adapter_binding(value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Json);
  EXPECT_EQ(refused.error().text(), "missing field `targetAdapterSlug`");
}

}  // namespace
}  // namespace vlm::game_changes
