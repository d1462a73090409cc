// The catalog fixture of the tests: the games list of tests/fixtures/catalog with the demo
// package as the release of its one plug-in, and helpers to vary the list.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"

namespace vlm::manager_catalog::testing {

inline const std::filesystem::path kFixtures = std::filesystem::path(VLM_FIXTURES_DIR);

inline nlohmann::json fixture_games() {
  return nlohmann::json::parse(vlm::testing::read_file(kFixtures / "catalog" / "games.json"));
}
inline nlohmann::json& first_plugin(nlohmann::json& games) { return games["data"][0]["plugins"][0]; }
inline std::string demo_adapter() { return vlm::testing::read_file(kFixtures / "plugins" / "demo-game" / "adapter.json"); }
inline std::string demo_skill() { return vlm::testing::read_file(kFixtures / "plugins" / "demo-game" / "SKILL.md"); }

// The games list whose one plug-in is at `version` (release id unchanged).
inline std::string games_at(const std::string& version) {
  auto games = fixture_games();
  first_plugin(games)["version"] = version;
  return games.dump();
}

// The demo adapter.json at `version`.
inline std::string adapter_at(const std::string& version) {
  auto adapter = nlohmann::json::parse(demo_adapter());
  adapter["version"] = version;
  return adapter.dump(2);
}

}  // namespace vlm::manager_catalog::testing
