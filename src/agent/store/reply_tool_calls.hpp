// The tool calls of a finished model reply as the turn loop stores and runs them, and their
// chat-wire form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vlm::agent {

struct ReplyToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// {"function":{"arguments","name"},"id","type":"function"} per call, in list order.
nlohmann::json tool_calls_wire_list(const std::vector<ReplyToolCall>& calls);

// The canonical arguments of a download_mod call: the classification strings that were given
// and the lower-case hyphenated resolution id, keys in byte order; "{}" when they are not valid.
std::string canonical_download_mod_arguments(std::string_view arguments);

}  // namespace vlm::agent
