/*
 * Turns the tool calls of a model reply into the form that is stored and later shown to the model.
 * One function builds the chat-wire list; the other, independent of it, rewrites download
 * arguments to a fixed set of keys. That rewrite is all or nothing: a single unknown key or
 * refused value makes the whole result "{}".
 */
#include "agent/store/reply_tool_calls.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "web/download_tasks/classification.hpp"

namespace vlm::agent {
namespace {

constexpr std::array kClassificationKeys = {std::string_view("gameId"), std::string_view("gameName"),
                                            std::string_view("author"), std::string_view("projectPage")};

// Expects 32 lower-case hex digits with hyphens at offsets 8, 13, 18 and 23, 36 characters in all;
// upper-case digits are refused.
bool lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

nlohmann::json tool_calls_wire_list(const std::vector<ReplyToolCall>& calls) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& call : calls) {
    list.push_back(
        {{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
  }
  return list;
}

std::string canonical_download_mod_arguments(std::string_view arguments) {
  auto parsed = json::read_json_value(arguments);
  if (!parsed || !parsed->is_object()) return "{}";
  nlohmann::json canonical = nlohmann::json::object();
  records::ClassificationInput classification;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "resolution_id") {
      if (!value.is_string() || !lower_uuid(value.get_ref<const std::string&>())) return "{}";
      canonical[key] = value;
    } else if (std::ranges::find(kClassificationKeys, key) != kClassificationKeys.end()) {
      // A null classification value counts as absent, so an "author" of null is dropped and the
      // rest is kept.
      if (value.is_null()) continue;
      if (!value.is_string()) return "{}";
      auto& slot = key == "gameId"     ? classification.game_id
                   : key == "gameName" ? classification.game_name
                   : key == "author"   ? classification.author
                                       : classification.project_page;
      slot = value.get<std::string>();
      canonical[key] = value;
    } else {
      return "{}";
    }
  }
  // The id is required, so an empty object or one with only classification keys ends here.
  if (!canonical.contains("resolution_id")) return "{}";
  // The same classification rules the download itself applies, so that what is stored and shown
  // to the model later is never a call the tool would refuse for its game or author.
  if (!download_tasks::validate_classification_input(classification)) return "{}";
  // nlohmann::json keeps object keys sorted, so the same arguments in another order give the same
  // text.
  std::string out;
  json::write_compact(canonical, out);
  return out;
}

}  // namespace vlm::agent
