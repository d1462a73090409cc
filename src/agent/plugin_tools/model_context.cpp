/*
 * Shortens plugin tool traffic in two steps that meet in the receipt of write_plugin_draft.
 * summarize_plugin_tool_result picks a few nested fields out of a full result, and
 * compact_plugin_draft_calls later finds that receipt among the messages and replaces the long
 * arguments of the call it answers. The second step relies on the receipt's status, draftPath and
 * slug keys, so these must be changed in both places together. Missing fields or fields of the
 * wrong type are treated as absent and do not throw.
 */
#include "agent/plugin_tools/model_context.hpp"

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

// The value at `path` inside nested objects, or null when any step is missing.
json value_at(const json& value, std::initializer_list<std::string_view> path) {
  // Walks by pointer and copies only the value it ends on. An empty path returns the whole value.
  const json* current = &value;
  for (std::string_view key : path) {
    if (!current->is_object()) return json();
    const auto found = current->find(key);
    if (found == current->end()) return json();
    current = &*found;
  }
  return *current;
}

// Points into value itself, so the pointer holds only while value lives and is not changed. A key
// whose value is JSON null still gives a non-null pointer; only an absent key or a non-object
// gives nullptr.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Accepts nullptr so that the result of member can be passed straight in.
bool is_text(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The receipt of a committed draft in a tool message's content, when it is one.
std::optional<json> committed_draft_receipt(const json& tool_message) {
  const json* content = member(tool_message, "content");
  if (content == nullptr || !content->is_string()) return std::nullopt;
  // The false argument turns a parse error into a discarded value instead of an exception, so a
  // tool message with plain error text simply counts as no receipt.
  json parsed = json::parse(content->get_ref<const std::string&>(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  if (!is_text(member(parsed, "status"), "committed")) return std::nullopt;
  // A full result keeps the path under preview.draft.path, so only the shortened receipt has this
  // key at the top level.
  const json* path = member(parsed, "draftPath");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<json> summarize_plugin_tool_result(std::string_view tool_name, const json& result) {
  if (tool_name == "write_plugin_draft") {
    // The paths follow the object that PluginTool returns after applying a plan, with the draft
    // nested under "preview". If that shape changes, the receipt fills with nulls and no error is
    // raised.
    return json{{"status", value_at(result, {"status"})},
                {"draftId", value_at(result, {"preview", "draft", "id"})},
                {"slug", value_at(result, {"preview", "draft", "slug"})},
                {"draftPath", value_at(result, {"preview", "draft", "path"})},
                {"transactionId", value_at(result, {"plan", "id"})},
                {"reconciliation", value_at(result, {"reconciliation"})}};
  }
  if (tool_name == "validate_plugin") {
    return json{
        {"draftId", value_at(result, {"draft", "id"})}, {"slug", value_at(result, {"draft", "slug"})},
        {"valid", value_at(result, {"valid"})},         {"transactionStatus", value_at(result, {"transactionStatus"})},
        {"hashes", value_at(result, {"hashes"})},       {"issues", value_at(result, {"issues"})},
        {"warnings", value_at(result, {"warnings"})}};
  }
  if (tool_name == "install_plugin") {
    return json{{"status", value_at(result, {"status"})},
                {"draftId", value_at(result, {"preview", "deployment", "draftId"})},
                {"slug", value_at(result, {"preview", "deployment", "slug"})},
                {"version", value_at(result, {"preview", "deployment", "version"})},
                {"transactionId", value_at(result, {"plan", "id"})},
                {"warnings", value_at(result, {"preview", "warnings"})},
                {"reconciliation", value_at(result, {"reconciliation"})}};
  }
  return std::nullopt;
}

bool compact_plugin_draft_calls(std::vector<json>& messages) {
  bool changed = false;
  std::size_t start = 0;
  while (start < messages.size()) {
    // A group: one message and the tool messages that directly follow it.
    std::size_t end = start + 1;
    while (end < messages.size() && is_text(member(messages[end], "role"), "tool")) ++end;
    // The key is tested first because operator[] on a mutable object would insert a null
    // tool_calls into the message.
    json* calls = messages[start].is_object() && messages[start].contains("tool_calls") ? &messages[start]["tool_calls"]
                                                                                        : nullptr;
    if (calls != nullptr && calls->is_array()) {
      for (json& call : *calls) {
        if (!call.is_object()) continue;
        json* function = call.contains("function") ? &call["function"] : nullptr;
        if (function == nullptr || !is_text(member(*function, "name"), "write_plugin_draft")) continue;
        const json id = value_at(call, {"id"});
        const json* answer = nullptr;
        // The search stays inside the group, so an equal call id used elsewhere in the
        // conversation cannot be taken for this call's answer.
        for (std::size_t i = start + 1; i < end; ++i) {
          const json* answered_id = member(messages[i], "tool_call_id");
          if (answered_id != nullptr && *answered_id == id) {
            answer = &messages[i];
            break;
          }
        }
        if (answer == nullptr) continue;
        const auto receipt = committed_draft_receipt(*answer);
        if (!receipt) continue;
        // Call arguments are stored as a string of JSON text, so the replacement is serialized
        // too. The slug comes from the receipt, which avoids parsing the long original.
        const std::string replacement = vlm::json::compact_text(json{{"adapter_json", kAdapterJsonPlaceholder},
                                                                     {"skill_markdown", kSkillMarkdownPlaceholder},
                                                                     {"slug", value_at(*receipt, {"slug"})}});
        // Makes the pass repeatable: a second run over the same messages finds this text already
        // in place and reports no change.
        if (is_text(member(*function, "arguments"), replacement)) continue;
        (*function)["arguments"] = replacement;
        changed = true;
      }
    }
    // With the roles assistant, tool, tool, user, the first group covers indexes 0 to 2 and the
    // next starts at 3. The end is at least one past the start, so the loop always advances.
    start = end;
  }
  return changed;
}

}  // namespace vlm::agent
