#include "mcp/local_server/guard.hpp"

#include <nlohmann/json.hpp>

namespace vlm::local_mcp {

std::optional<int> check_request_head(const LocalAuth& auth, std::string_view own_origin, const RequestHead& head) {
  if (head.shutting_down) return 503;
  // Hosts that are programs send no Origin; a browser always does, and only our own is allowed.
  if (!head.origin.empty() && (head.origin.size() != 1 || head.origin.front() != own_origin)) return 403;
  if (head.authorization.size() != 1 || !auth.header_matches(head.authorization.front())) return 401;
  if (head.target.find('?') != std::string_view::npos) return 400;
  return std::nullopt;
}

std::optional<int> check_request_body(const LocalAuth& auth, std::string_view body) {
  if (body.empty()) return std::nullopt;
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return 400;
  // The compact form resolves escapes, so a token spelled with \u sequences is caught too.
  if (parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).find(auth.token) != std::string::npos) {
    return 400;
  }
  return std::nullopt;
}

}  // namespace vlm::local_mcp
