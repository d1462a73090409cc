/*
 * Reads a prompt origin from JSON and writes one as compact text, adding the message content under
 * "originalContent" for a mod request and for no other kind.
 */
#include "agent/store/origins.hpp"

#include "core/json/value.hpp"

namespace vlm::agent {

std::expected<PromptOrigin, json::ReadError> deserialize_prompt_origin(const nlohmann::json& value) {
  return json::from_value<PromptOrigin>(value);
}

std::string build_origin_json(const PromptOrigin& origin, std::string_view content) {
  nlohmann::json object = json::to_value(origin);
  if (std::holds_alternative<ModRequestOrigin>(origin)) object["originalContent"] = std::string(content);
  std::string out;
  json::write_compact(object, out);
  return out;
}

}  // namespace vlm::agent
