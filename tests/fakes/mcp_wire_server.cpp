/*
 * Answers each MCP request from its HTTP method and JSON-RPC body alone, keeping no state between
 * requests. mcp_wire_answer wraps its own results with mcp_wire_result and leaves tools/call to
 * the caller's callback. mcp_wire_calls parses recorded requests the same way to pick those calls
 * out afterwards.
 */
#include "fakes/mcp_wire_server.hpp"

namespace vlm::testing {

WireAnswer mcp_wire_result(const nlohmann::json& id, nlohmann::json result, const std::vector<std::string>& extra_headers) {
  const nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  return WireAnswer::reply(200, "application/json", reply.dump(), extra_headers);
}

WireAnswer mcp_wire_answer(const WireRequest& request, std::string_view tool, const McpWireCall& on_call) {
  if (request.method == "GET") return WireAnswer::reply(405, "", "");
  if (request.method == "DELETE") return WireAnswer::reply(200, "", "");
  // With exceptions off, a malformed body becomes a discarded value, which is no object; method
  // stays empty and the request gets the 202 below.
  const auto message = nlohmann::json::parse(request.body, nullptr, false);
  const std::string method = message.is_object() ? message.value("method", "") : "";
  if (method == "initialize") {
    // Echoes the protocol version the client asked for, so negotiation agrees on any version it
    // offers.
    return mcp_wire_result(message["id"],
                           {{"protocolVersion", message["params"]["protocolVersion"]},
                            {"capabilities", {{"tools", nlohmann::json::object()}}},
                            {"serverInfo", {{"name", "wire"}, {"version", "1"}}}},
                           {"Mcp-Session-Id: " + std::string(kMcpWireSessionId)});
  }
  // Also keeps the lookups below valid, since operator[] on a const object needs the key to exist.
  if (!message.is_object() || !message.contains("id")) return WireAnswer::reply(202, "", "");
  if (method == "tools/list") {
    return mcp_wire_result(message["id"], {{"tools", {{{"name", tool}, {"inputSchema", {{"type", "object"}}}}}}});
  }
  if (method == "tools/call") return on_call(request, message);
  return WireAnswer::reply(404, "", "");
}

std::vector<WireRequest> mcp_wire_calls(const std::vector<WireRequest>& requests) {
  std::vector<WireRequest> calls;
  for (const auto& r : requests) {
    if (r.method != "POST") continue;
    const auto message = nlohmann::json::parse(r.body, nullptr, false);
    if (message.is_object() && message.value("method", "") == "tools/call") calls.push_back(r);
  }
  return calls;
}

}  // namespace vlm::testing
