#include "agent/tool_helpers/tool_helpers.hpp"

#include <nlohmann/json.hpp>

namespace vlm::agent {

std::optional<std::string_view> single_text_content(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->size() != 1) return std::nullopt;
  const auto& element = (*content)[0];
  if (!element.is_object()) return std::nullopt;
  const auto type = element.find("type");
  if (type == element.end() || *type != "text") return std::nullopt;
  const auto text = element.find("text");
  if (text == element.end() || !text->is_string()) return std::nullopt;
  return std::string_view(text->get_ref<const std::string&>());
}

}  // namespace vlm::agent
