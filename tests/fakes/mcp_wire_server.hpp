// A streamable HTTP MCP server on the wire-level fake (fakes/wire_fake.hpp): initialize with a
// session of its own, notifications answered 202, tools/list of one tool, tools/call answered as
// the caller says, 405 to the standing GET and 200 to the session's DELETE. Used by the tests and
// the bench of the client's HTTP road.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/wire_fake.hpp"

namespace vlm::testing {

inline constexpr std::string_view kMcpWireSessionId = "wire-session-1";

// A JSON-RPC result for `id`, as one JSON reply.
WireAnswer mcp_wire_result(const nlohmann::json& id, nlohmann::json result,
                           const std::vector<std::string>& extra_headers = {});

// Answers one request of a session; `on_call` answers each tools/call, given its message.
using McpWireCall = std::function<WireAnswer(const WireRequest&, const nlohmann::json& message)>;
WireAnswer mcp_wire_answer(const WireRequest& request, std::string_view tool, const McpWireCall& on_call);

// The tools/call requests among the requests (POSTs whose method is "tools/call").
std::vector<WireRequest> mcp_wire_calls(const std::vector<WireRequest>& requests);

}  // namespace vlm::testing
