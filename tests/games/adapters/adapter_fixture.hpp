// The sample adapter manifest of the fixtures, as text and as a JSON value to vary.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace vlm::adapters::testing {

inline std::string sample_adapter_text() {
  std::ifstream in(std::string(VLM_FIXTURES_DIR) + "/adapters/sample-game.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline nlohmann::json sample_adapter() { return nlohmann::json::parse(sample_adapter_text()); }

}  // namespace vlm::adapters::testing
